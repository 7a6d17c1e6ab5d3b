// QtSftpSetStat: SETSTAT: the path and the attributes to apply.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpSetStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpSetStat, 48,
                        (m_path, Member<QtStr>),
                        (m_attrs, Member<QtSftpAttrs>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpSetStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpSetStat*>(q.Get()); }
};
