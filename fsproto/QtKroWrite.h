// QtKroWrite: writes m_data at m_offset of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroWrite : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroWrite, 72,
                        (m_handle, ConstMember<QtBytes>),
                        (m_offset, Word64),
                        (m_data, ConstMember<QtBytes>))
};
