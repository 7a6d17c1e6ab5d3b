/*
 * Checks the unit and progress of the platform's clocks, and the epoch of the system time. The
 * counter tests sleep for a known time and compare two readings; the system time test takes its
 * readings between two of the real-time clock.
 */
#include "platform/LastError.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

TEST(PlatformTime, PerformanceCounterInNanoseconds) {
  LARGE_INTEGER freq, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // One count is one nanosecond, so the sleep of 10 ms must show as at least 10,000,000 counts.
  EXPECT_EQ(freq.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 10000000);
  // Five seconds leaves room for a busy machine.
  EXPECT_LT(b.QuadPart - a.QuadPart, 5000000000);

  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST(PlatformTime, TickCountInMilliseconds) {
  const ULONGLONG a = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const ULONGLONG b = GetTickCount64();
  EXPECT_GE(b - a, 20u);
  EXPECT_LT(b - a, 5000u);
}

TEST(PlatformTime, SystemTimeIsUtcSince1601) {
  // The bounds come from the same clock the platform reads: time() reads a
  // coarser clock that can be a moment ahead of it at a second's boundary.
  const auto seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  FILETIME coarse, precise;
  const time_t before = seconds();
  GetSystemTimeAsFileTime(&coarse);
  GetSystemTimePreciseAsFileTime(&precise);
  const time_t after = seconds();
  const ULONGLONG c = FileTimeToU64(coarse), p = FileTimeToU64(precise);
  EXPECT_GE(c, static_cast<ULONGLONG>(before) * 10000000 + kFileTimeUnixEpoch);
  // Seconds are rounded down: a reading at 100.7 has an upper bound of 100, so one more is added.
  // The lower bound needs no such change.
  EXPECT_LE(p, static_cast<ULONGLONG>(after + 1) * 10000000 + kFileTimeUnixEpoch);
  // The coarse time is read first and cut to milliseconds, so it should not exceed the precise
  // one.
  EXPECT_LE(c, p);
  EXPECT_EQ(c % 10000, 0u);  // the plain form is whole milliseconds
  // All digits differ, so swapped or truncated halves would show.
  EXPECT_EQ(FileTimeToU64(U64ToFileTime(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);
  EXPECT_EQ(U64ToFileTime(0x0123456789ABCDEFull).dwHighDateTime, 0x01234567u);
}

}  // namespace
