// QtSftpExtendedReply: EXTENDED_REPLY: the raw reply data of an extension.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpExtendedReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpExtendedReply, 40,
                        (m_data, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpExtendedReply* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpExtendedReply*>(q.Get()); }
};
