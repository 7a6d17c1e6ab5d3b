// QtKroRemove: removes a file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroRemove : public QuantumS {
  KRO_QUANTUM(QtKroRemove, 56,
              (m_fileName, Member<QtStr>))

 public:
  QtKroRemove() = default;
  explicit QtKroRemove(RefPtr<QtStr> fileName)
      : m_fileName(static_cast<RefPtr<QtStr>&&>(fileName)) {}
};
