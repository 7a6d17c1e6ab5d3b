// Clocks under their Windows names.
//
// GetTickCount64: milliseconds of CLOCK_MONOTONIC (never goes back, does not
// count suspend-independent wall time changes).
// QueryPerformanceCounter / QueryPerformanceFrequency: CLOCK_MONOTONIC in
// nanoseconds, so the frequency is always 10^9 counts per second.
// GetSystemTimeAsFileTime / GetSystemTimePreciseAsFileTime: CLOCK_REALTIME as
// FILETIME (100 ns units since 1 January 1601, UTC). The plain form is
// rounded down to whole milliseconds, as coarse as the system clock tick it
// stands for; the precise form keeps the full 100 ns resolution.
#pragma once

#include "platform/WinTypes.h"

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ULL;

ULONGLONG GetTickCount64();

// Both always succeed here (TRUE); a null argument fails with
// ERROR_NOACCESS, as Windows reports a bad output pointer.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void GetSystemTimeAsFileTime(FILETIME* time);
void GetSystemTimePreciseAsFileTime(FILETIME* time);

// FILETIME <-> one 64-bit value.
inline ULONGLONG FileTimeToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(ULONGLONG v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}
