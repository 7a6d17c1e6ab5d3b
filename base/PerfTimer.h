// Monotonic interval timer over the performance counter.
//
// PerfTimer keeps the counter value of its last restart and the highest
// value it has seen; Elapsed never goes backwards even if the counter does.
// One timer may be read from several threads: it locks its own critical
// section. A timer that was never started reads 0.
#pragma once

#include "base/CritSec.h"
#include "base/NoCopy.h"

#include <cstdint>

// The performance-counter frequency in counts per millisecond; one per
// process, built only through LazySingleton<PerfTimerFreq>::Get.
class PerfTimerFreq : NoCopy {
 public:
  // Throws WinApiError "QueryPerformanceFrequency()" when the frequency
  // cannot be read, IncorrectInstantiation outside the singleton's Get.
  PerfTimerFreq();

  double CountsPerMs() const { return m_countsPerMs; }

 private:
  double m_countsPerMs;
};

class PerfTimer : NoCopy {
 public:
  enum Unit : int { Milliseconds = 0, Microseconds = 1, Nanoseconds = 2 };
  enum Mode : int { NoRestart = 0, WithRestart = 1 };

  PerfTimer() = default;

  // Starts the interval now. Throws WinApiError "QueryPerformanceCounter()"
  // when the counter cannot be read.
  void Restart();

  // The time since the last restart in the unit (0 for any other unit, and
  // for a timer never started); with mode WithRestart the interval begins anew at
  // the same instant.
  uint64_t Elapsed(int unit, int mode = NoRestart);

 private:
  CritSec m_cs;
  int64_t m_start = 0;
  int64_t m_highest = 0;
};
