// DataRateMeter: the throughput of the last (at most) 100 transfers, each
// sampled as its byte count and the time from its start to the moment its
// completion was seen.
#pragma once

#include <cstdint>

#include "base/PerfTimer.h"
#include "base/RefCountable.h"

class QtDataRate;

struct DataRateMeter {
  static constexpr uint32_t kRingSize = 100;
  // No rate is given until this many bytes and nanoseconds were sampled.
  static constexpr uint64_t kMinimum = 10000;

  struct Sample {
    uint64_t bytes;
    uint64_t ns;
  };

  void Reset();
  // Restarts the timer for the next transfer.
  void Start();
  void AddSample(uint64_t bytes);
  // Bytes per second, or -1.0 while too little was sampled.
  double GetRate();
  // A new QtDataRate with the rate when it is above 0, else null.
  RefPtr<QtDataRate> MakeQtDataRate();

  bool enabled = false;
  bool timing = false;
  bool changed = false;
  PerfTimer timer;
  Sample ring[kRingSize] = {};
  uint32_t count = 0;
  uint32_t next = 0;
  uint64_t bytesSum = 0;
  uint64_t nsSum = 0;
  double rate = -1.0;
};
