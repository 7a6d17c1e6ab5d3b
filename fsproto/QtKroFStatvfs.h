// QtKroFStatvfs: asks for the statistics of the file system of an open handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFStatvfs : public QuantumS {
  KRO_QUANTUM(QtKroFStatvfs, 56,
              (m_handle, Member<QtBytes>))

 public:
  QtKroFStatvfs() = default;
  explicit QtKroFStatvfs(RefPtr<QtBytes> handle)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)) {}
};
