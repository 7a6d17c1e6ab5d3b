// QtSubsysPasswdReply: the SSH server's answer to a password change: the id
// of the request and its outcome as a file-system status.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/QtKroStatus.h"

class QtSubsysPasswdReply : public QuantumS {
  KRO_QUANTUM(QtSubsysPasswdReply, 64,
              (m_id, Word32, 0),
              (m_status, Member<QtKroStatus>))

 public:
  QtSubsysPasswdReply() = default;
};
