// QtKroData: the bytes a read returned, and whether it reached the end of the
// file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroData : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroData, 64,
                        (m_data, ConstMember<QtBytes>),
                        (m_endOfFile, Bool, false))
};
