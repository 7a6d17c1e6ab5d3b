#include "framework/StrellTime.h"

#include "base/ThreadObject.h"

uint64_t StrellTime::Now() {
  if (m_tick == 0) m_tick = GetTickCount64Compat();
  return m_tick;
}
