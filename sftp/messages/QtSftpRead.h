// QtSftpRead: READ: handle, offset and the number of bytes to read.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpRead : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpRead, 56,
                        (m_handle, Member<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word32))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRead* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRead*>(q.Get()); }
};
