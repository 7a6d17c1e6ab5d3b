// QtKroCheckFileReply: the hashes of a check-file request. m_bytesHashed
// defaults to 0xFFFFFFFF.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroCheckFileReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroCheckFileReply, 72,
                        (m_hashAlgUsed, ConstMember<QtStr>),
                        (m_hashData, ConstMember<QtBytes>),
                        (m_bytesHashed, Word64, 0xFFFFFFFFull))
};
