// QtKroCheckFileHandle: asks for the hashes of a range of an open file, block
// by block.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileHandle : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroCheckFileHandle, 88,
                        (m_handle, ConstMember<QtBytes>),
                        (m_hashAlgList, ConstMember<QtStr>),
                        (m_startOffset, Word64),
                        (m_length, Word64),
                        (m_blockSize, Word32))
};
