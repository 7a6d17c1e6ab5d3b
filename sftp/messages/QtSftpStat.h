// QtSftpStat: STAT: the path (a final symbolic link is followed) and the attribute bits
// asked for.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpStat, 48,
                        (m_path, Member<QtStr>),
                        (m_flags, Word32))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpStat*>(q.Get()); }
};
