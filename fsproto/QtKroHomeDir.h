// QtKroHomeDir: asks for a user's home directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroHomeDir : public QuantumS {
  KRO_QUANTUM(QtKroHomeDir, 56,
              (m_userName, Member<QtStr>))

 public:
  QtKroHomeDir() = default;
  explicit QtKroHomeDir(RefPtr<QtStr> userName)
      : m_userName(static_cast<RefPtr<QtStr>&&>(userName)) {}
};
