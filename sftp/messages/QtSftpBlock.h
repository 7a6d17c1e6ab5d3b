// QtSftpBlock: BLOCK (version 6): a byte-range lock with its lock mask.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpBlock : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpBlock, 64,
                        (m_handle, Member<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word64),
                        (m_flags, Word32))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpBlock* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpBlock*>(q.Get()); }
};
