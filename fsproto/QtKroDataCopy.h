// QtKroDataCopy: copies a byte range from one open handle to another.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroDataCopy : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroDataCopy, 88,
                        (m_readHandle, ConstMember<QtBytes>),
                        (m_readOffset, Word64),
                        (m_readLength, Word64),
                        (m_writeHandle, ConstMember<QtBytes>),
                        (m_writeOffset, Word64))
};
