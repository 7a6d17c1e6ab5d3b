// QtSftpAce: One access-control entry of an ACL.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/SftpEnums.h"

class QtSftpAce : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpAce, 56,
                        (m_type, sftp::AceType),
                        (m_flags, Word32),
                        (m_mask, Word32),
                        (m_who, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpAce* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpAce*>(q.Get()); }
};
