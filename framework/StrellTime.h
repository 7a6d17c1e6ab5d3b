// StrellTime: a cached millisecond tick. Components and the controller read
// the time through Now(); the controller clears a component's cache before
// each activation, so within one activation the component sees one constant
// time and never pays for more than one clock read.
#pragma once

#include <cstdint>

class StrellTime {
 public:
  // The cached tick; on first use after a clear, reads the tick source.
  uint64_t Now();

  // Forgets the cached tick (the next Now() reads the clock again).
  void ClearTick() { m_tick = 0; }

  uint64_t m_tick = 0;  // 0 while not read
};
