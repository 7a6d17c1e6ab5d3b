// The text trace with the SSH events, as a connection thread attaches it,
// over a file the test opened and closes itself.
#pragma once

#include <cstdint>

#include "ssh/client/StrellSshTextDebugger.h"

namespace transporttest {

class TestSshTrace : public StrellSshTextDebugger {
 public:
  TestSshTrace(uint32_t level, HANDLE file) : StrellDebugger(level), StrellSshTextDebugger(level, file, false) {}
};

}  // namespace transporttest
