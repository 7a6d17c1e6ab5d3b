// QtSftpFStat: FSTAT: the handle and the attribute bits asked for.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpFStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpFStat, 48,
                        (m_handle, Member<QtBytes>),
                        (m_flags, Word32))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpFStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpFStat*>(q.Get()); }
};
