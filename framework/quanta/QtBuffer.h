// QtBuffer: a maximum buffer size and the minimum and maximum chunk sizes.
#pragma once

#include "framework/QuantumDecl.h"

class QtBuffer : public QuantumS {
  KRO_QUANTUM(QtBuffer, 72,
              (m_maxSize, Word32, 0),
              (m_minChunkSize, Word32, 0),
              (m_maxChunkSize, Word32, 0))

 public:
  QtBuffer() = default;
};
