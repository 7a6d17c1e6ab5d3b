// QtDataRate: the throughput a writer measured over its recent writes, in
// bytes per second. On the wire the 64 bits of the IEEE 754 double, so every
// value (infinities, NaN payloads, -0) comes back bit for bit.
#pragma once

#include "framework/QuantumDecl.h"

class QtDataRate : public QuantumS {
  KRO_QUANTUM(QtDataRate, 64,
              (m_bytesPerSec, Float64, 0.0))

 public:
  QtDataRate() = default;
  explicit QtDataRate(double bytesPerSec) : m_bytesPerSec(bytesPerSec) {}
};
