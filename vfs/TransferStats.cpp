/*
 * Gathers transfer and listing figures as operations happen and works out elapsed time from a
 * start stamp taken in the constructors. AddRange keeps the totals exact while fitting the touched
 * byte ranges into a fixed set of slots, so the slots are a summary and may lose ranges.
 * LargestRange and GetEventCount then read those counters without changing them.
 */
#include "vfs/TransferStats.h"

#include "platform/Time.h"

namespace {

uint64_t NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return FileTimeToU64(ft);
}

}  // namespace

uint64_t FileTimeElapsedMs(uint64_t start) {
  const uint64_t now = NowFileTime();
  // FILETIME counts 100-nanosecond steps, so 10000 make a millisecond and 25000 steps give 2. The
  // comparison comes first because the unsigned subtraction would wrap if the clock had gone back.
  return now > start ? (now - start) / 10000 : 0;
}

TransferStats::TransferStats() : m_startTime(NowFileTime()) {}

void TransferStats::AddRange(Counters& c, uint64_t n, uint64_t a) {
  SaturatingIncrement(c.count);
  // An empty operation is counted but must not reach the slots, where length 0 means free.
  if (a == 0) return;
  c.totalBytes += a;
  if (a == c.maxLength) {
    ++c.maxLengthCount;
  } else if (a > c.maxLength) {
    c.maxLength = a;
    c.maxLengthCount = 1;
  }

  // Merge pass: widen every slot the new range overlaps or touches, and
  // find the smallest slot on the way in case none does.
  uint32_t merges = 0;
  uint32_t victim = 0;
  for (uint32_t i = 0; i < kRangeSlots; ++i) {
    Range& r = c.ranges[i];
    if (r.length != 0) {
      if (n == kNotSet && r.offset == kNotSet) {
        // Appends collect in one slot.
        r.length += a;
        ++merges;
        break;
      }
      if (n < r.offset) {
        if (n + a >= r.offset) {
          // Measured from n, the new start: slot 100 to 150 and a new range 80 to 110 give 150 -
          // 80 = 70, so the slot becomes offset 80, length 70.
          const uint64_t end = r.offset + r.length - n;
          r.length = a > end ? a : end;
          r.offset = n;
          ++merges;
        }
      } else if (n <= r.offset + r.length) {
        const uint64_t end = n + a - r.offset;
        if (end > r.length) r.length = end;
        ++merges;
      }
    }
    // A free slot has length 0 and so wins over a used one; otherwise the shortest range is
    // overwritten.
    if (r.length < c.ranges[victim].length) victim = i;
  }
  if (merges == 0) {
    c.ranges[victim].offset = n;
    c.ranges[victim].length = a;
    return;
  }
  if (merges == 1) return;

  // The new range bridged several slots: fold the slots that now overlap or
  // touch into the earlier one.
  for (uint32_t q = 0; q + 1 < kRangeSlots; ++q) {
    // Slots 0 to 10 and 20 to 30 with a new range 10 to 20 have by now grown to 0 to 20 and 10 to
    // 30; they become 0 to 30 and the later slot is freed.
    Range& rq = c.ranges[q];
    if (rq.length == 0) continue;
    for (uint32_t p = q + 1; p < kRangeSlots; ++p) {
      Range& rp = c.ranges[p];
      if (rp.length == 0) continue;
      const bool joined = (rq.offset < rp.offset && rq.offset + rq.length >= rp.offset) ||
                          (rp.offset <= rq.offset && rq.offset <= rp.offset + rp.length);
      if (!joined) continue;
      const uint64_t start = rq.offset < rp.offset ? rq.offset : rp.offset;
      const uint64_t endQ = rq.offset + rq.length, endP = rp.offset + rp.length;
      const uint64_t end = endQ > endP ? endQ : endP;
      const uint64_t len = end - start;
      rq.offset = start;
      if (len > rq.length) rq.length = len;
      rp.offset = 0;
      rp.length = 0;
    }
  }
}

const TransferStats::Range& TransferStats::LargestRange(const Counters& c) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < kRangeSlots; ++i)
    if (c.ranges[i].length > c.ranges[best].length) best = i;
  return c.ranges[best];
}

uint32_t TransferStats::GetEventCount() const {
  const uint64_t sum = uint64_t(m_read.count) + m_write.count + (m_createdNewFile ? 1 : 0) + (m_resizedFile ? 1 : 0);
  return sum >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

uint64_t TransferStats::ElapsedMs() const { return FileTimeElapsedMs(m_startTime); }

DirListStats::DirListStats() : startTime(NowFileTime()) {}

void DirListStats::AddEntries(uint32_t entries) {
  SaturatingIncrement(readDirCount);
  const uint64_t sum = uint64_t(entriesCount) + entries;
  entriesCount = sum >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

uint64_t DirListStats::ElapsedMs() const { return FileTimeElapsedMs(startTime); }
