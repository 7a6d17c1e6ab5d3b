// Calendar times in UTC under their Windows names: SYSTEMTIME and the two
// conversions between it and FILETIME (100 ns units since 1601-01-01 UTC).
//
// FileTimeToSystemTime fails (ERROR_INVALID_PARAMETER) for file times of
// 0x8000000000000000 and above, as the system does. SystemTimeToFileTime
// fails likewise for a year outside 1601..30827, a month outside 1..12, a
// day that the month does not have, an hour above 23, a minute or second
// above 59 or milliseconds above 999; the day of the week is not read.
#pragma once

#include "platform/WinTypes.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
