// QtSftpSymlink: SYMLINK as a client builds it: the path of the new link and the path it
// refers to. The decoder reads SYMLINK packets into a QtSftpLink.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpSymlink : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpSymlink, 48,
                        (m_newLinkPath, Member<QtStr>),
                        (m_existingPath, Member<QtStr>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpSymlink* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpSymlink*>(q.Get()); }
};
