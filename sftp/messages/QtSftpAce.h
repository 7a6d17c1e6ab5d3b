// QtSftpAce: One access-control entry of an ACL.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/SftpEnums.h"

class QtSftpAce : public QuantumS {
  KRO_QUANTUM(QtSftpAce, 56,
              (m_type, Enum<SftpAceTypeWire>),
              (m_flags, Word32),
              (m_mask, Word32),
              (m_who, Member<QtStr>))
 public:
  QtSftpAce() = default;
  QtSftpAce(uint32_t type, uint32_t flags, uint32_t mask, const RefPtr<QtStr>& who)
      : m_type(type), m_flags(flags), m_mask(mask), m_who(who) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpAce* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpAce*>(q.Get()); }
};
