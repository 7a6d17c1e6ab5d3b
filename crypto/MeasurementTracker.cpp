/*
 * Counts 64-bit measurements in logarithmic buckets and finds the bucket at a given permille.
 * RecordMeasurement maps a value to its bucket and widens the used index range,
 * FindBucketAtPermille walks only that range, and GetMaxValueForBucket turns an index back into
 * the bucket's upper edge.
 */
#include "crypto/MeasurementTracker.h"

#include <bit>

#include "base/Ensure.h"

uint32_t MeasurementTracker::GetBucketForValue(uint64_t v) {
  if (v < 16) return static_cast<uint32_t>(v);
  // For v = 100, n is 7 and the three bits after the leading one are 4, so the bucket is 8 * 4 + 4
  // = 36, whose upper edge is 103. The largest v lands in 495, the last bucket.
  const uint32_t n = 64 - static_cast<uint32_t>(std::countl_zero(v));  // 5..64
  return 8 * (n - 3) + static_cast<uint32_t>((v >> (n - 4)) & 7);
}

uint32_t MeasurementTracker::GetBitLenForBucket(uint32_t i) {
  KRO_ENSURE(i >= 16, "MeasurementTracker::GetBitLenForBucket");
  const uint32_t n = i / 8 + 3;
  KRO_ENSURE(n >= 5 && n <= 64, "MeasurementTracker::GetBitLenForBucket");
  return n;
}

uint64_t MeasurementTracker::GetMaxValueForBucket(uint32_t i) {
  if (i < 16) return i;
  const uint32_t s = GetBitLenForBucket(i) - 4;
  return ((uint64_t{8} | (i & 7)) << s) | ((uint64_t{1} << s) - 1);
}

void MeasurementTracker::RecordMeasurement(uint64_t v) {
  const uint32_t i = GetBucketForValue(v);
  KRO_ENSURE(i < NrBuckets, "MeasurementTracker::RecordMeasurement");
  ++m_buckets[i];
  ++m_nrMeasurements;
  m_sumOfMeasurements += static_cast<double>(v);
  if (i < m_minBucketIndex) m_minBucketIndex = i;
  if (i > m_maxBucketIndex) m_maxBucketIndex = i;
}

uint32_t MeasurementTracker::FindBucketAtPermille(uint64_t permille) const {
  const char* const fn = "MeasurementTracker::FindBucketAtPermille";
  KRO_ENSURE(0 != m_nrMeasurements, fn);
  KRO_ENSURE(m_minBucketIndex <= m_maxBucketIndex, fn);
  KRO_ENSURE(m_maxBucketIndex < NrBuckets, fn);
  KRO_ENSURE_TEXT(permille == 0 || UINT64_MAX / permille >= m_nrMeasurements,
                  "UINT64_MAX / permille >= m_nrMeasurements", fn);
  // Rounds down: 3 measurements at 500 permille give 1, reached in the lowest used bucket. A
  // permille above 1000 can exceed the total and end at the ensure check below.
  const uint64_t threshold = m_nrMeasurements * permille / 1000;
  uint64_t sum = 0;
  for (uint32_t i = m_minBucketIndex; i <= m_maxBucketIndex; ++i) {
    sum += m_buckets[i];
    if (sum >= threshold) return i;
  }
  KRO_ENSURE_TEXT(false, "!\"Unexpected condition - measurement not found\"", fn);
  return m_maxBucketIndex;
}

uint64_t MeasurementTracker::GetCountAtBucket(uint32_t i) const {
  KRO_ENSURE(i < NrBuckets, "MeasurementTracker::GetCountAtBucket");
  return m_buckets[i];
}
