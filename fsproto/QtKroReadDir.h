// QtKroReadDir: asks for the next entries of an open directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroReadDir : public QuantumS {
  KRO_QUANTUM(QtKroReadDir, 56,
              (m_handle, Member<QtBytes>))

 public:
  QtKroReadDir() = default;
  explicit QtKroReadDir(RefPtr<QtBytes> handle)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)) {}
};
