// QtSftpReadLink: READLINK: the symbolic link whose target is asked for.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpReadLink : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpReadLink, 40,
                        (m_path, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpReadLink* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpReadLink*>(q.Get()); }
};
