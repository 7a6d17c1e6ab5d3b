// QtSftpBlock: BLOCK (version 6): a byte-range lock with its lock mask.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpBlock : public QuantumS {
  KRO_QUANTUM(QtSftpBlock, 64,
              (m_handle, Member<QtBytes>),
              (m_offset, Word64),
              (m_length, Word64),
              (m_flags, Word32))
 public:
  QtSftpBlock() = default;
  QtSftpBlock(const RefPtr<QtBytes>& handle, uint64_t offset, uint64_t length, uint32_t flags)
      : m_handle(handle), m_offset(offset), m_length(length), m_flags(flags) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpBlock* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpBlock*>(q.Get()); }
};
