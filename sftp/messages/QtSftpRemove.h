// QtSftpRemove: REMOVE: the file to delete.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpRemove : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpRemove, 40,
                        (m_fileName, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRemove* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRemove*>(q.Get()); }
};
