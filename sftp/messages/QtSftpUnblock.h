// QtSftpUnblock: UNBLOCK (version 6): releases a byte-range lock.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpUnblock : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpUnblock, 56,
                        (m_handle, Member<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word64))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpUnblock* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpUnblock*>(q.Get()); }
};
