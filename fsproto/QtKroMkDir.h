// QtKroMkDir: creates a directory, with attributes or none.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroMkDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroMkDir, 64,
                        (m_path, ConstMember<QtStr>),
                        (m_attrs, ConstMember<QtKroAttrs>))
};
