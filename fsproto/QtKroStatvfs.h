// QtKroStatvfs: asks for the statistics of the file system that holds a path.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroStatvfs : public QuantumS {
  KRO_QUANTUM(QtKroStatvfs, 56,
              (m_path, Member<QtStr>))

 public:
  QtKroStatvfs() = default;
  explicit QtKroStatvfs(RefPtr<QtStr> path)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};
