// Bandwidth: the transfer-rate limiter of socket readers and writers.
// After every transfer a component reports the bytes it moved and is told
// how long to pause (0 to 125 ms) and how large its next transfer may be.
// The rate is kept over a window of about 1.5 s plus the five previous
// windows of the last 9.125 s; a fresh limiter allows a burst of 7.5 s
// worth of bytes. The chunk size moves between 128 bytes and 32 KiB so that
// the average pause per transfer stays between 10 and 50 ms.
//
// BandwidthLimit is the holder each component embeds: components given the
// same non-empty sharing id share one Bandwidth through a process-wide
// registry (also across threads); others get a private one.
#pragma once

#include <cstdint>
#include <functional>

#include "base/CritSec.h"
#include "base/PerfTimer.h"
#include "base/RefCountable.h"
#include "framework/quanta/QtStr.h"

class Bandwidth : public RefCountable {
 public:
  static constexpr uint32_t kHistory = 5;

  explicit Bandwidth(const RefPtr<QtStr>& sharingId);
  // A limiter reading the given millisecond clock instead of its timer
  // (tests).
  Bandwidth(const RefPtr<QtStr>& sharingId, std::function<uint64_t()> clock);
  ~Bandwidth() override = default;

  void SetRate(uint64_t rate, uint64_t chunkCap);
  uint64_t GetChunkSize();
  // The pause in ms before the next transfer; *chunk receives the size of
  // the next transfer whenever the bytes were accounted.
  uint32_t Consume(uint64_t bytes, uint64_t* chunk);

  const RefPtr<QtStr>& SharingId() const { return m_sharingId; }
  uint32_t m_userCount = 0;  // guarded by the registry's lock

 private:
  void Reset();
  void Recompute(bool newTopLevel);
  void Account(uint64_t bytes);
  uint64_t Now();

  RefPtr<QtStr> m_sharingId;
  CritSec m_lock;
  PerfTimer m_timer;
  std::function<uint64_t()> m_clock;
  uint64_t m_rate = 0;
  uint64_t m_chunkCap = 0;
  uint32_t m_lastWait = 0;
  uint32_t m_topLevel = 8;
  uint32_t m_level = 8;
  uint64_t m_chunk = 0;
  uint32_t m_calls = 0;
  uint32_t m_waits = 0;
  uint64_t m_windowBytes = 0;
  uint64_t m_windowElapsed = 0;
  uint64_t m_windowStart = 0;
  struct Entry {
    uint64_t bytes;
    uint64_t start;
  } m_history[kHistory] = {};
  uint32_t m_historyIndex = 0;
  uint64_t m_recentBytes = 0;
  uint64_t m_recentSpan = 7500;
  uint64_t m_recentRate = 0;
};

class BandwidthLimit {
 public:
  BandwidthLimit() = default;
  ~BandwidthLimit();
  BandwidthLimit(const BandwidthLimit&) = delete;
  BandwidthLimit& operator=(const BandwidthLimit&) = delete;

  void Set(const RefPtr<QtStr>& sharingId, uint64_t maxBytesPerSecond, uint64_t chunkCap);
  void GetChunkSize(uint64_t* size);
  uint32_t Consume(uint64_t bytes, uint64_t* chunk);
  void Release();

  const RefPtr<Bandwidth>& Held() const { return m_bandwidth; }
  bool IsShared() const { return m_shared; }

 private:
  bool m_shared = false;
  RefPtr<Bandwidth> m_bandwidth;
};
