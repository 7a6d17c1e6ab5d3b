// QtSftpRmDir: RMDIR: the directory to remove.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpRmDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpRmDir, 40,
                        (m_path, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRmDir* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRmDir*>(q.Get()); }
};
