/*
 * Converts between 100 ns ticks and calendar fields in integer arithmetic, splitting a time into
 * whole days since 1601 and the ticks within the day. Because 1601 opens a 400-year Gregorian
 * cycle, the leap day of each 4-year group falls in its last year, which keeps the divisions
 * simple. Arguments are checked before any output is written.
 */
#include "platform/SystemTime.h"

#include "platform/LastError.h"
#include "platform/Time.h"
#include "platform/WinError.h"

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerDay = 86400ULL * kTicksPerSecond;

bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysInMonth(uint32_t y, uint32_t m) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1601-01-01 to the start of the given year.
ULONGLONG DaysBeforeYear(uint32_t y) {
  // The quotients count the leap years already past: for 1605, n is 4 and the result 4 * 365 + 1 =
  // 1461, which includes 29 February 1604.
  const ULONGLONG n = y - 1601;
  return n * 365 + n / 4 - n / 100 + n / 400;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const ULONGLONG t = FileTimeToU64(*fileTime);
  if (t >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG days = t / kTicksPerDay;
  const ULONGLONG rest = t % kTicksPerDay;
  // 1601-01-01 was a Monday.
  systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  // 400 years hold 146097 days, 100 years 36524, 4 years 1461.
  uint32_t year = 1601 + static_cast<uint32_t>(days / 146097) * 400;
  days %= 146097;
  ULONGLONG c = days / 36524;
  // The last day of a 400-year cycle is day 146096, and 146096 / 36524 is 4, though centuries run
  // from 0 to 3. The cap keeps 31 December 2000 in its own year.
  if (c == 4) c = 3;
  year += static_cast<uint32_t>(c) * 100;
  days -= c * 36524;
  year += static_cast<uint32_t>(days / 1461) * 4;
  days %= 1461;
  ULONGLONG y = days / 365;
  // Likewise day 1460 of a 4-year group, the last of its leap year, divides to 4 but belongs to
  // year 3.
  if (y == 4) y = 3;
  year += static_cast<uint32_t>(y);
  days -= y * 365;
  // Here days counts from 0 within the year: 59 in a common year loses 31 and 28, leaving 0 in
  // month 3, which is 1 March.
  uint32_t month = 1;
  while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(days + 1);
  const ULONGLONG secs = rest / kTicksPerSecond;
  systemTime->wHour = static_cast<WORD>(secs / 3600);
  systemTime->wMinute = static_cast<WORD>(secs / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(secs % 60);
  // Ticks below a millisecond are dropped, so converting back can give a slightly earlier time.
  systemTime->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (!systemTime || !fileTime) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const SYSTEMTIME& s = *systemTime;
  // The month must be tested before the day, since DaysInMonth indexes its table with m - 1.
  if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 ||
      s.wDay > DaysInMonth(s.wYear, s.wMonth) || s.wHour > 23 || s.wMinute > 59 || s.wSecond > 59 ||
      s.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG days = DaysBeforeYear(s.wYear);
  for (uint32_t m = 1; m < s.wMonth; ++m) days += DaysInMonth(s.wYear, m);
  days += s.wDay - 1;
  const ULONGLONG t = days * kTicksPerDay +
                      (s.wHour * 3600ULL + s.wMinute * 60ULL + s.wSecond) * kTicksPerSecond + s.wMilliseconds * 10000ULL;
  *fileTime = U64ToFileTime(t);
  return TRUE;
}
