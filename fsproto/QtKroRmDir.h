// QtKroRmDir: removes a directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroRmDir : public QuantumS {
  KRO_QUANTUM(QtKroRmDir, 56,
              (m_path, Member<QtStr>))

 public:
  QtKroRmDir() = default;
  explicit QtKroRmDir(RefPtr<QtStr> path)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};
