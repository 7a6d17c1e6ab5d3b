// QtKroFStat: asks for the attributes (KroAttrFlag bits) of an open handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroFStat, 64,
                        (m_handle, ConstMember<QtBytes>),
                        (m_flags, Word32))
};
