// The process-wide source of the current UTC time in FILETIME units (100 ns
// since 1 January 1601), built only through LazySingleton<PerfTimeSource>.
//
// Where the system offers a precise clock, GetTime returns it. Otherwise the
// coarse system time is refined with the performance counter: the result
// keeps the 0.1 s part of the system time and takes the finer part from the
// counter, and it never goes below the previous result unless the system
// clock was set back by 0.2 s or more (then the system time is returned
// unchanged).
#pragma once

#include "base/CritSec.h"
#include "base/NoCopy.h"
#include "base/PerfTimer.h"
#include "platform/WinTypes.h"

#include <cstdint>

class PerfTimeSource : NoCopy {
 public:
  // Throws LazySingleton<PerfTimeSource>::IncorrectInstantiation outside Get.
  PerfTimeSource();

  // The current time; safe on any thread. The fallback path throws
  // WinApiError when the performance counter cannot be read.
  uint64_t GetTime();

  // One step of the fallback: the time to return, given the system time now,
  // the counter's nanoseconds since the previous step and the previous
  // result.
  static uint64_t FallbackTime(uint64_t now, uint64_t elapsedNs, uint64_t last);

 private:
  void (*m_precise)(FILETIME*);
  CritSec m_lock;
  PerfTimer m_timer;
  uint64_t m_last = 0;
};
