// QtKroBlock: locks a byte range of an open file (the block bits of
// KroOpenFlag).
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroBlock : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroBlock, 80,
                        (m_handle, ConstMember<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word64),
                        (m_flags, Word32))
};
