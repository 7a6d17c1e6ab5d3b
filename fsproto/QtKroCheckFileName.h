// QtKroCheckFileName: asks for the hashes of a range of a file named by path,
// block by block.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileName : public QuantumS {
  KRO_QUANTUM(QtKroCheckFileName, 88,
              (m_fileName, Member<QtStr>),
              (m_hashAlgList, Member<QtStr>),
              (m_startOffset, Word64),
              (m_length, Word64),
              (m_blockSize, Word32))

 public:
  QtKroCheckFileName() = default;
  QtKroCheckFileName(RefPtr<QtStr> fileName, RefPtr<QtStr> hashAlgList, uint64_t startOffset, uint64_t length,
                     uint32_t blockSize)
      : m_fileName(static_cast<RefPtr<QtStr>&&>(fileName)),
        m_hashAlgList(static_cast<RefPtr<QtStr>&&>(hashAlgList)),
        m_startOffset(startOffset),
        m_length(length),
        m_blockSize(blockSize) {}
};
