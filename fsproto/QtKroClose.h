// QtKroClose: closes an open file or directory handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroClose : public QuantumS {
  KRO_QUANTUM(QtKroClose, 56,
              (m_handle, Member<QtBytes>))

 public:
  QtKroClose() = default;
  explicit QtKroClose(RefPtr<QtBytes> handle)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)) {}
};
