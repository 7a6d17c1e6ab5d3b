/*
 * Returns the precise system time when kernel32 exports that function. Otherwise GetTime advances
 * its previous result by counter time, steered by the coarse clock. The constructor chooses the
 * path once and starts m_last and m_timer for the fallback alone.
 */
#include "base/PerfTimeSource.h"

#include "base/LazySingleton.h"
#include "platform/ModuleLoader.h"
#include "platform/Time.h"

namespace {
constexpr uint64_t kTenthSecond = 1000000;  // in 100 ns units
constexpr uint64_t kClockSetBack = 2000000;  // 0.2 s

uint64_t SystemTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return FileTimeToU64(ft);
}
}  // namespace

PerfTimeSource::PerfTimeSource() : m_precise(nullptr) {
  LazySingleton<PerfTimeSource>::CheckInstantiation();
  if (HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll"))
    m_precise = reinterpret_cast<void (*)(FILETIME*)>(GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime"));
  if (!m_precise) {
    m_last = SystemTime();
    m_timer.Restart();
  }
}

uint64_t PerfTimeSource::FallbackTime(uint64_t now, uint64_t elapsedNs, uint64_t last) {
  // Testing now >= last first keeps the unsigned subtraction from wrapping.
  if (now >= last || last - now < kClockSetBack) {
    const uint64_t d = now - now % kTenthSecond;
    // With last 11200000, now 12300000 and 110000000 ns elapsed, d is 12000000, base 12200000 and
    // the result 12300000.
    const uint64_t base = d > last ? d + last % kTenthSecond : last;
    return base + (elapsedNs / 100) % kTenthSecond;
  }
  return now;
}

uint64_t PerfTimeSource::GetTime() {
  if (m_precise) {
    FILETIME ft;
    m_precise(&ft);
    return FileTimeToU64(ft);
  }
  CritSecLock lock(m_lock);
  const uint64_t now = SystemTime();
  const uint64_t e = m_timer.Elapsed(PerfTimer::Nanoseconds, PerfTimer::WithRestart);
  m_last = FallbackTime(now, e, m_last);
  return m_last;
}
