// QtKroDataCopy: copies a byte range from one open handle to another.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroDataCopy : public QuantumS {
  KRO_QUANTUM(QtKroDataCopy, 88,
              (m_readHandle, Member<QtBytes>),
              (m_readOffset, Word64),
              (m_readLength, Word64),
              (m_writeHandle, Member<QtBytes>),
              (m_writeOffset, Word64))

 public:
  QtKroDataCopy() = default;
  QtKroDataCopy(RefPtr<QtBytes> readHandle, uint64_t readOffset, uint64_t readLength, RefPtr<QtBytes> writeHandle,
                uint64_t writeOffset)
      : m_readHandle(static_cast<RefPtr<QtBytes>&&>(readHandle)),
        m_readOffset(readOffset),
        m_readLength(readLength),
        m_writeHandle(static_cast<RefPtr<QtBytes>&&>(writeHandle)),
        m_writeOffset(writeOffset) {}
};
