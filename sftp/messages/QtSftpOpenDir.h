// QtSftpOpenDir: OPENDIR: the directory to list.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpOpenDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpOpenDir, 40,
                        (m_path, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpOpenDir* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpOpenDir*>(q.Get()); }
};
