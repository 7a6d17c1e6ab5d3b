// QtKroBlock: locks a byte range of an open file (the block bits of
// KroOpenFlag).
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroBlock : public QuantumS {
  KRO_QUANTUM(QtKroBlock, 80,
              (m_handle, Member<QtBytes>),
              (m_offset, Word64),
              (m_length, Word64),
              (m_flags, Word32))

 public:
  QtKroBlock() = default;
  QtKroBlock(RefPtr<QtBytes> handle, uint64_t offset, uint64_t length, uint32_t flags)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_offset(offset), m_length(length), m_flags(flags) {}
};
