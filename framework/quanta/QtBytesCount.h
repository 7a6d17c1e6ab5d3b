// QtBytesCount: the bytes a reader or writer has moved since it started.
#pragma once

#include "framework/QuantumDecl.h"

class QtBytesCount : public QuantumS {
  KRO_QUANTUM(QtBytesCount, 64,
              (m_bytesCount, Word64, 0))

 public:
  QtBytesCount() = default;
  explicit QtBytesCount(uint64_t bytesCount) : m_bytesCount(bytesCount) {}
};
