// QtKroCheckFileHandle: asks for the hashes of a range of an open file, block
// by block.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileHandle : public QuantumS {
  KRO_QUANTUM(QtKroCheckFileHandle, 88,
              (m_handle, Member<QtBytes>),
              (m_hashAlgList, Member<QtStr>),
              (m_startOffset, Word64),
              (m_length, Word64),
              (m_blockSize, Word32))

 public:
  QtKroCheckFileHandle() = default;
  QtKroCheckFileHandle(RefPtr<QtBytes> handle, RefPtr<QtStr> hashAlgList, uint64_t startOffset, uint64_t length,
                       uint32_t blockSize)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)),
        m_hashAlgList(static_cast<RefPtr<QtStr>&&>(hashAlgList)),
        m_startOffset(startOffset),
        m_length(length),
        m_blockSize(blockSize) {}
};
