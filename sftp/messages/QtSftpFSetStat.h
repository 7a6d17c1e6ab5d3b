// QtSftpFSetStat: FSETSTAT: the handle and the attributes to apply.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpFSetStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpFSetStat, 48,
                        (m_handle, Member<QtBytes>),
                        (m_attrs, Member<QtSftpAttrs>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpFSetStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpFSetStat*>(q.Get()); }
};
