// QtSftpStatus: STATUS: the status code, the message and its language tag exactly as sent
// or received (nothing cleaned them), and error-specific data.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/SftpEnums.h"

class QtSftpStatus : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpStatus, 64,
                        (m_statusCode, sftp::StatusCode),
                        (m_errMsgUnsanitized, Member<QtStr>),
                        (m_langTagUnsanitized, Member<QtStr>),
                        (m_errorSpecific, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpStatus* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpStatus*>(q.Get()); }
};
