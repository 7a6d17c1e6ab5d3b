// QtKroHandle: the handle an open request returned, and whether the open
// created the file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroHandle : public QuantumS {
  KRO_QUANTUM(QtKroHandle, 64,
              (m_handle, Member<QtBytes>),
              (m_createdNewFile, Bool, false))

 public:
  QtKroHandle() = default;
  QtKroHandle(RefPtr<QtBytes> handle, bool createdNewFile)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_createdNewFile(createdNewFile) {}
};
