// QtKroRead: reads at most m_length bytes from m_offset of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroRead : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRead, 72,
                        (m_handle, ConstMember<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word32))
};
