/*
 * Answers Windows clock queries from two POSIX clocks. Tick and performance counts read
 * CLOCK_MONOTONIC and so suit measuring intervals, while the file-time and local-time calls read
 * CLOCK_REALTIME and follow changes to the wall clock. Both file-time calls share one conversion
 * and differ only in the final rounding.
 */
#include "platform/Time.h"
#include "platform/LocalTime.h"

#include "platform/LastError.h"

#include <ctime>

namespace {
struct timespec ReadClock(clockid_t id) {
  struct timespec ts;
  // clock_gettime cannot fail for these clocks and a valid pointer.
  clock_gettime(id, &ts);
  return ts;
}

ULONGLONG RealTimeIn100ns() {
  const struct timespec ts = ReadClock(CLOCK_REALTIME);
  // Before 1970 the seconds are negative; FILETIME still counts from 1601.
  const LONGLONG units = static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  // The sum is made signed so that times before 1970 subtract: one second before it, units is
  // -10000000 and the result 116444735990000000.
  return static_cast<ULONGLONG>(static_cast<LONGLONG>(kFileTimeUnixEpoch) + units);
}
}  // namespace

ULONGLONG GetTickCount64() {
  const struct timespec ts = ReadClock(CLOCK_MONOTONIC);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const struct timespec ts = ReadClock(CLOCK_MONOTONIC);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  const ULONGLONG t = RealTimeIn100ns();
  *time = U64ToFileTime(t - t % 10000ULL);
}

void GetSystemTimePreciseAsFileTime(FILETIME* time) {
  *time = U64ToFileTime(RealTimeIn100ns());
}

void GetLocalTime(LPSYSTEMTIME time) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // One clock reading supplies both the seconds and the milliseconds, so the two cannot come from
  // different seconds.
  const time_t seconds = ts.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1; weekdays start at
  // Sunday as 0 in both structures.
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  // A leap second shows as second 59, as the system's clock never shows 60.
  time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}
