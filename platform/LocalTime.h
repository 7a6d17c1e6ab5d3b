// The local calendar time under its Windows name.
#pragma once

#include "platform/WinTypes.h"

// A calendar date and time of day as the system's clock shows it.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

// The local date and time (CLOCK_REALTIME in the time zone of the process,
// TZ and /etc/localtime as the C library reads them), to the millisecond.
void GetLocalTime(LPSYSTEMTIME time);
