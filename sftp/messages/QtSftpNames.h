// QtSftpNames: NAME: directory entries (or the one entry of REALPATH and READLINK) and the
// end-of-list flag of version 6.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/QtVect.h"
#include "sftp/messages/QtSftpName.h"

class QtSftpNames : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpNames, 48,
                        (m_names, Member<QtVectS<QtSftpName>>),
                        (m_endOfList, Bool))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpNames* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpNames*>(q.Get()); }
};
