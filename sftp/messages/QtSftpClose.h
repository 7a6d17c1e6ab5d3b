// QtSftpClose: CLOSE: the handle to close.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpClose : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpClose, 40,
                        (m_handle, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpClose* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpClose*>(q.Get()); }
};
