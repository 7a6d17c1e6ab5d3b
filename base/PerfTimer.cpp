/*
 * Measures intervals as raw counter differences and turns them into a unit at the end, using the
 * frequency read once by PerfTimerFreq.
 */
#include "base/PerfTimer.h"

#include "base/LazySingleton.h"
#include "base/WException.h"
#include "platform/LastError.h"
#include "platform/Time.h"

namespace {
int64_t ReadCounter() {
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) throw WinApiError(u"QueryPerformanceCounter()", GetLastError());
  return now.QuadPart;
}
}  // namespace

PerfTimerFreq::PerfTimerFreq() {
  LazySingleton<PerfTimerFreq>::CheckInstantiation();
  LARGE_INTEGER freq;
  if (!QueryPerformanceFrequency(&freq)) throw WinApiError(u"QueryPerformanceFrequency()", GetLastError());
  m_countsPerMs = static_cast<double>(freq.QuadPart) / 1000.0;
}

void PerfTimer::Restart() {
  CritSecLock lock(m_cs);
  m_start = ReadCounter();
  m_highest = m_start;
}

uint64_t PerfTimer::Elapsed(int unit, int mode) {
  CritSecLock lock(m_cs);
  // An m_start of 0 marks a timer never started: now and m_highest are 0 too, so the result is 0
  // and WithRestart leaves it unstarted.
  int64_t now = m_start != 0 ? ReadCounter() : 0;
  if (now > m_highest)
    m_highest = now;
  else
    now = m_highest;
  const double d = static_cast<double>(static_cast<uint64_t>(now - m_start));
  // This precedes the unit check, so an unknown unit returns 0 yet still restarts the interval.
  if (mode == WithRestart) m_start = now;

  double result;
  switch (unit) {
    case Milliseconds:
      result = d / LazySingleton<PerfTimerFreq>::Get()->CountsPerMs();
      break;
    case Microseconds:
      result = d * 1000.0 / LazySingleton<PerfTimerFreq>::Get()->CountsPerMs();
      break;
    case Nanoseconds:
      // At 10 MHz CountsPerMs is 10000, so 25 counts give 25 * 1000000 / 10000 = 2500 ns.
      result = d * 1000000.0 / LazySingleton<PerfTimerFreq>::Get()->CountsPerMs();
      break;
    default:
      return 0;
  }
  return static_cast<uint64_t>(result);
}
