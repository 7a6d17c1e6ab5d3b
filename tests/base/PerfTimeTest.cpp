/*
 * Checks the interval timer and the time source built on the system clock. The timer tests sleep
 * for a known time and compare readings taken in different units, relying on later readings not
 * being smaller. The source is checked between two system time readings, and its fallback
 * calculation is checked separately with fixed inputs, so no real clock affects those results.
 */
#include "base/LazySingleton.h"
#include "base/PerfTimeSource.h"
#include "base/PerfTimer.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(PerfTimer, NeverStartedAndUnknownUnitReadZero) {
  PerfTimer never;
  EXPECT_EQ(never.Elapsed(PerfTimer::Milliseconds), 0u);
  EXPECT_EQ(never.Elapsed(PerfTimer::Nanoseconds), 0u);
  PerfTimer started;
  started.Restart();
  // The sleep makes sure time has passed, so the 0 for unit 7 comes from the unknown unit and not
  // from a short interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(started.Elapsed(7), 0u);
  EXPECT_GT(started.Elapsed(PerfTimer::Nanoseconds), 0u);
}

TEST(PerfTimer, MeasuresInEachUnitAndRestarts) {
  PerfTimer t;
  t.Restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The order matters: each finer reading is taken later, so it is at least the coarser,
  // rounded-down one times 1000.
  const uint64_t ms = t.Elapsed(PerfTimer::Milliseconds);
  const uint64_t us = t.Elapsed(PerfTimer::Microseconds);
  const uint64_t ns = t.Elapsed(PerfTimer::Nanoseconds, PerfTimer::WithRestart);
  EXPECT_GE(ms, 30u);
  EXPECT_GE(us, ms * 1000);
  EXPECT_GE(ns, us * 1000);
  EXPECT_LT(ms, 5000u);
  // Restarted: the next interval starts where the last reading ended.
  EXPECT_LT(t.Elapsed(PerfTimer::Milliseconds), ms);
  // Readings never go back.
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = t.Elapsed(PerfTimer::Nanoseconds);
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(PerfTimeSource, PreciseTimeIsTheSystemTime) {
  PerfTimeSource* source = LazySingleton<PerfTimeSource>::Get();
  FILETIME before, after;
  GetSystemTimePreciseAsFileTime(&before);
  const uint64_t t = source->GetTime();
  GetSystemTimePreciseAsFileTime(&after);
  EXPECT_GE(t, FileTimeToU64(before));
  EXPECT_LE(t, FileTimeToU64(after));
  uint64_t last = t;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = source->GetTime();
    ASSERT_GE(now, last);  // equal values are allowed
    last = now;
  }
}

TEST(PerfTimeSource, FallbackStep) {
  // Times are in 100 ns units, so 0.1 s is 1000000 of them, while the counter is in nanoseconds.
  // In the first case 2300 ns adds 23 to the previous fine part 123, on top of T + 5000000. In the
  // last, 1234567800 ns is 12345678 units, of which 345678 lie below 0.1 s.
  constexpr uint64_t T = 130000000000000000ull;  // a multiple of 0.1 s
  struct Case {
    const char* what;
    uint64_t now, elapsedNs, last, expected;
  } cases[] = {
      {"clock moved on: its 0.1 s part, the previous fine part, the counter's fine part",
       T + 5000000 + 4567, 2300, T + 1000123, T + 5000000 + 123 + 23},
      {"clock still in the same 0.1 s: the previous result plus the counter", T + 1000456, 50000, T + 1000123,
       T + 1000123 + 500},
      {"clock slightly behind: never below the previous result", T + 1000000, 1000, T + 2500000, T + 2500000 + 10},
      {"clock just under 0.2 s behind", T + 500001, 0, T + 2500000, T + 2500000},
      {"clock set back 0.2 s: the system time as it is", T + 500000, 7000, T + 2500000, T + 500000},
      {"only the counter's part below 0.1 s counts", T, 1234567800, T, T + 345678},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PerfTimeSource::FallbackTime(c.now, c.elapsedNs, c.last), c.expected) << c.what;
}

}  // namespace
