// QtKroRead: reads at most m_length bytes from m_offset of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroRead : public QuantumS {
  KRO_QUANTUM(QtKroRead, 72,
              (m_handle, Member<QtBytes>),
              (m_offset, Word64),
              (m_length, Word32))

 public:
  QtKroRead() = default;
  QtKroRead(RefPtr<QtBytes> handle, uint64_t offset, uint32_t length)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_offset(offset), m_length(length) {}
};
