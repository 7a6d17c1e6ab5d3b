// QtSftpReadDir: READDIR: the handle of an open directory.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpReadDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpReadDir, 40,
                        (m_handle, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpReadDir* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpReadDir*>(q.Get()); }
};
