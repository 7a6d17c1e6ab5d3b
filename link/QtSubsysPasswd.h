// QtSubsysPasswd: asks the SSH server to change a password: a request id of
// the sender's choosing and the current and new passwords. Sent on standard
// error; the reply carries the same id. Dumps show the passwords' lengths
// only (QtKroChangePassword).
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/QtKroChangePassword.h"

class QtSubsysPasswd : public QuantumS {
  KRO_QUANTUM(QtSubsysPasswd, 64,
              (m_id, Word32, 0),
              (m_changePassword, Member<QtKroChangePassword>))

 public:
  QtSubsysPasswd() = default;
};
