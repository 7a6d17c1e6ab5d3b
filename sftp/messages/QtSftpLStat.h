// QtSftpLStat: LSTAT: the path (a final symbolic link is not followed) and the attribute
// bits asked for.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpLStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpLStat, 48,
                        (m_path, Member<QtStr>),
                        (m_flags, Word32))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpLStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpLStat*>(q.Get()); }
};
