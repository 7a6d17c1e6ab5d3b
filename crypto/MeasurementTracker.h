// A logarithmic histogram of 64-bit measurements: values 0 to 15 each have a
// bucket, larger ones eight buckets per power of two, told apart by the
// three bits after the leading one. Fixed size, no allocation.
#pragma once

#include <cstdint>

class MeasurementTracker {
 public:
  static constexpr uint32_t NrBuckets = 496;

  static uint32_t GetBucketForValue(uint64_t v);
  static uint32_t GetBitLenForBucket(uint32_t i);
  static uint64_t GetMaxValueForBucket(uint32_t i);

  void RecordMeasurement(uint64_t v);
  // The first bucket from the lowest used one at which the running count
  // reaches m_nrMeasurements * permille / 1000.
  uint32_t FindBucketAtPermille(uint64_t permille) const;
  uint64_t GetCountAtBucket(uint32_t i) const;

  uint64_t m_nrMeasurements = 0;
  double m_sumOfMeasurements = 0;
  uint32_t m_minBucketIndex = 0xFFFFFFFF;
  uint32_t m_maxBucketIndex = 0;
  uint64_t m_buckets[NrBuckets] = {};
};
