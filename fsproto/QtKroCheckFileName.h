// QtKroCheckFileName: asks for the hashes of a range of a file named by path,
// block by block.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileName : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroCheckFileName, 88,
                        (m_fileName, ConstMember<QtStr>),
                        (m_hashAlgList, ConstMember<QtStr>),
                        (m_startOffset, Word64),
                        (m_length, Word64),
                        (m_blockSize, Word32))
};
