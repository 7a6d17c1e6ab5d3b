/*
 * Gives each StrellTime a cached tick, read from the one StrellDrivenClock registered in g_driven
 * while it lives, or from the system tick count when none exists.
 */
#include "framework/StrellTime.h"

#include <atomic>

#include "base/Ensure.h"
#include "base/ThreadObject.h"
#include "framework/StrellDrivenClock.h"

namespace {
std::atomic<StrellDrivenClock*> g_driven{nullptr};
}  // namespace

StrellDrivenClock::StrellDrivenClock(uint64_t start) : m_tick(start) {
  StrellDrivenClock* none = nullptr;
  // The exchange succeeds only while the slot is null, so a second clock fails this check instead
  // of replacing the first.
  KRO_ENSURE_TEXT(g_driven.compare_exchange_strong(none, this), "no other StrellDrivenClock in use",
                  "StrellDrivenClock::StrellDrivenClock");
}
StrellDrivenClock::~StrellDrivenClock() { g_driven.store(nullptr); }
uint64_t StrellDrivenClock::Now() const { return m_tick.load(std::memory_order_relaxed); }
void StrellDrivenClock::Pass(uint64_t ms) { m_tick.fetch_add(ms, std::memory_order_relaxed); }
StrellDrivenClock* StrellDrivenClock::Current() { return g_driven.load(std::memory_order_relaxed); }

uint64_t StrellTime::Now() {
  if (m_tick == 0) {
    const StrellDrivenClock* driven = StrellDrivenClock::Current();
    m_tick = driven ? driven->Now() : GetTickCount64Compat();
  }
  return m_tick;
}
