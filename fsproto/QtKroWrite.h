// QtKroWrite: writes m_data at m_offset of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroWrite : public QuantumS {
  KRO_QUANTUM(QtKroWrite, 72,
              (m_handle, Member<QtBytes>),
              (m_offset, Word64),
              (m_data, Member<QtBytes>))

 public:
  QtKroWrite() = default;
  QtKroWrite(RefPtr<QtBytes> handle, uint64_t offset, RefPtr<QtBytes> data)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)),
        m_offset(offset),
        m_data(static_cast<RefPtr<QtBytes>&&>(data)) {}
};
