// QtSftpLink: LINK: the path of the new link, the existing path it refers to or shares,
// and whether the link is symbolic (a SYMLINK packet arrives as one).
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpLink : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpLink, 56,
                        (m_newLinkPath, Member<QtStr>),
                        (m_existingPath, Member<QtStr>),
                        (m_symlink, Bool))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpLink* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpLink*>(q.Get()); }
};
