// StrellDrivenClock: a clock a test drives in place of the system's tick.
// While one is in use, StrellTime::Now reads its tick, and so do the
// controller's timers (their deadlines and the time the controller measures
// them against); code that reads the system's tick itself
// (GetTickCount64 and the like) still sees real time. A controller that has
// nothing to wait for but its timers moves the clock on to the earliest of
// them instead of sleeping: time passes only when nothing can run, so when
// a component's timer fires depends on the order of events alone, never on
// how loaded the machine is. A controller that also waits on handles never
// moves it: with its clock held, none of its timers comes due, so what it
// still does was set off by events alone.
#pragma once

#include <atomic>
#include <cstdint>

class StrellDrivenClock {
 public:
  // Drives the time from `start` (not 0) until the object goes; one clock
  // at a time: a second one while another is in use fails its check.
  explicit StrellDrivenClock(uint64_t start = uint64_t{1} << 32);
  ~StrellDrivenClock();
  StrellDrivenClock(const StrellDrivenClock&) = delete;
  StrellDrivenClock& operator=(const StrellDrivenClock&) = delete;

  uint64_t Now() const;
  void Pass(uint64_t ms);

  // The clock in use, or null for the system's tick.
  static StrellDrivenClock* Current();

 private:
  std::atomic<uint64_t> m_tick;
};
