// QtSftpAcl: An access-control list: the SFTP version 6 ACL flags word and the entries in order.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/QtVect.h"
#include "sftp/messages/QtSftpAce.h"

class QtSftpAcl : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpAcl, 48,
                        (m_flags, Word32),
                        (m_aces, Member<QtVectS<QtSftpAce>>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpAcl* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpAcl*>(q.Get()); }
};
