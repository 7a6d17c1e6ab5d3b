/*
 * Keeps running sums of bytes and nanoseconds over a ring of samples, so a rate needs one division
 * and no walk through the ring. Start precedes each AddSample, which records nothing while enabled
 * is false, its value until Reset.
 */
#include "framework/DataRateMeter.h"

#include "framework/quanta/QtDataRate.h"

void DataRateMeter::Reset() {
  enabled = true;
  timing = false;
  changed = false;
  count = 0;
  next = 0;
  bytesSum = 0;
  nsSum = 0;
  rate = -1.0;
}

void DataRateMeter::Start() {
  timer.Restart();
  timing = true;
}

void DataRateMeter::AddSample(uint64_t bytes) {
  timing = false;
  if (!enabled || bytes == 0) return;
  const uint64_t ns = timer.Elapsed(PerfTimer::Nanoseconds);
  // In a full ring next is the oldest slot, so its sample leaves the sums before being
  // overwritten.
  if (count == kRingSize) {
    bytesSum -= ring[next].bytes;
    nsSum -= ring[next].ns;
  } else {
    ++count;
  }
  ring[next] = Sample{bytes, ns};
  bytesSum += bytes;
  nsSum += ns;
  next = (next + 1) % kRingSize;
  changed = true;
}

double DataRateMeter::GetRate() {
  if (bytesSum < kMinimum || nsSum < kMinimum) return -1.0;
  if (changed) {
    rate = static_cast<double>(bytesSum) / static_cast<double>(nsSum) * 1000000000.0;
    changed = false;
  }
  return rate;
}

RefPtr<QtDataRate> DataRateMeter::MakeQtDataRate() {
  const double r = GetRate();
  if (!(r > 0)) return RefPtr<QtDataRate>();
  return RefPtr<QtDataRate>(new QtDataRate(r));
}
