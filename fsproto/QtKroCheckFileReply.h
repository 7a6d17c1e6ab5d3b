// QtKroCheckFileReply: the hashes of a check-file request. m_bytesHashed
// defaults to 0xFFFFFFFF.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileReply : public QuantumS {
  KRO_QUANTUM(QtKroCheckFileReply, 72,
              (m_hashAlgUsed, Member<QtStr>),
              (m_hashData, Member<QtBytes>),
              (m_bytesHashed, Word64, 0xFFFFFFFFull))

 public:
  QtKroCheckFileReply() = default;
  QtKroCheckFileReply(RefPtr<QtStr> hashAlgUsed, RefPtr<QtBytes> hashData, uint64_t bytesHashed)
      : m_hashAlgUsed(static_cast<RefPtr<QtStr>&&>(hashAlgUsed)),
        m_hashData(static_cast<RefPtr<QtBytes>&&>(hashData)),
        m_bytesHashed(bytesHashed) {}
};
