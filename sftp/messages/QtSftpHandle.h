// QtSftpHandle: HANDLE: the opaque handle an OPEN or OPENDIR yields.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpHandle : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpHandle, 40,
                        (m_handle, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpHandle* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpHandle*>(q.Get()); }
};
