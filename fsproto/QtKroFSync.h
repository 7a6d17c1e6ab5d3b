// QtKroFSync: flushes an open file's data to storage.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFSync : public QuantumS {
  KRO_QUANTUM(QtKroFSync, 56,
              (m_handle, Member<QtBytes>))

 public:
  QtKroFSync() = default;
  explicit QtKroFSync(RefPtr<QtBytes> handle)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)) {}
};
