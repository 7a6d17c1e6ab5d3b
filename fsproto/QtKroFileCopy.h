// QtKroFileCopy: copies a file, replacing an existing destination only with
// m_overwrite.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroFileCopy : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroFileCopy, 72,
                        (m_srcFileName, ConstMember<QtStr>),
                        (m_dstFileName, ConstMember<QtStr>),
                        (m_overwrite, Bool, false))
};
