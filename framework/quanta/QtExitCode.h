// QtExitCode: carries an exit code (the front end sends its own to the SSH
// server; the SCP engine records the one it ends with).
#pragma once

#include "framework/QuantumDecl.h"

class QtExitCode : public QuantumS {
  KRO_QUANTUM(QtExitCode, 64,
              (m_exitCode, Word32, 0))

 public:
  QtExitCode() = default;
  explicit QtExitCode(uint32_t exitCode) : m_exitCode(exitCode) {}
};
