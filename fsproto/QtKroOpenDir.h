// QtKroOpenDir: opens a directory for listing.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroOpenDir : public QuantumS {
  KRO_QUANTUM(QtKroOpenDir, 56,
              (m_path, Member<QtStr>))

 public:
  QtKroOpenDir() = default;
  explicit QtKroOpenDir(RefPtr<QtStr> path)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};
