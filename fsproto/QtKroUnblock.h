// QtKroUnblock: releases a locked byte range of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroUnblock : public QuantumS {
  KRO_QUANTUM(QtKroUnblock, 72,
              (m_handle, Member<QtBytes>),
              (m_offset, Word64),
              (m_length, Word64))

 public:
  QtKroUnblock() = default;
  QtKroUnblock(RefPtr<QtBytes> handle, uint64_t offset, uint64_t length)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_offset(offset), m_length(length) {}
};
