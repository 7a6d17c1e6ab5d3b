/*
 * Turns reported byte counts into pauses by comparing the time the bytes should take at the set
 * rate with the time that passed. BandwidthLimit::Set finds or creates a limiter and gives it a
 * rate; Consume then calls Account first, because that rolls the window, refreshes the recent
 * totals and adapts the chunk that Consume goes on to read. A limiter's counters are guarded by
 * its own lock, the registry map and the user counts by the registry's lock.
 */
#include "net/Bandwidth.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <string>

namespace {

// Look-back of the recent rate and the span a short history counts as.
constexpr uint64_t kLookBack = 9125;
constexpr uint64_t kMinSpan = 7500;
constexpr uint64_t kWindow = 1500;
constexpr uint64_t kIdleCredit = 250;
constexpr uint32_t kMaxWait = 125;

// Faster rates start with larger chunks: 30000 bytes per second gives level 3, which Recompute
// turns into 128 << 3 = 1024 bytes. A rate of 0 means no limit and takes the top level.
uint32_t TopLevelOf(uint64_t rate) {
  if (rate == 0 || rate > 1000000) return 8;
  if (rate > 500000) return 7;
  if (rate > 200000) return 6;
  if (rate > 100000) return 5;
  if (rate > 50000) return 4;
  if (rate > 24000) return 3;
  if (rate > 12000) return 2;
  if (rate > 6000) return 1;
  return 0;
}

// The map stores raw pointers, but an entry owns one counted reference, added in Set and dropped
// when the last user releases.
struct Registry {
  std::mutex lock;
  std::map<std::u16string, Bandwidth*> entries;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives until exit, used from any thread
  return *r;
}

std::u16string KeyOf(const QtStr& id) { return std::u16string(id.AsSeq().data(), id.AsSeq().size()); }

}  // namespace

Bandwidth::Bandwidth(const RefPtr<QtStr>& sharingId) : m_sharingId(sharingId) { Reset(); }

Bandwidth::Bandwidth(const RefPtr<QtStr>& sharingId, std::function<uint64_t()> clock)
    : m_sharingId(sharingId), m_clock(std::move(clock)) {
  Reset();
}

uint64_t Bandwidth::Now() {
  const uint64_t elapsed = m_clock ? m_clock() : m_timer.Elapsed(PerfTimer::Milliseconds, PerfTimer::NoRestart);
  // The offset keeps window starts more than kLookBack above 0, so zeroed history entries (start
  // 0) fall outside the look-back in Account: 9126 - 9125 = 1, which is later than 0.
  return elapsed + 9126;
}

void Bandwidth::Reset() {
  if (!m_clock) m_timer.Restart();
  m_rate = 0;
  m_chunkCap = 0;
  m_lastWait = 0;
  // Reads the rate and cap, so both are set first; with a cap of 0 the chunk stays 0 until SetRate
  // supplies one.
  Recompute(true);
  m_calls = 0;
  m_waits = 0;
  m_windowBytes = 0;
  m_windowElapsed = 0;
  m_windowStart = Now();
  for (auto& e : m_history) e = Entry{0, 0};
  m_historyIndex = 0;
  m_recentBytes = 0;
  m_recentRate = 0;
  m_recentSpan = kMinSpan;
}

void Bandwidth::Recompute(bool newTopLevel) {
  if (newTopLevel) m_topLevel = TopLevelOf(m_rate);
  m_level = m_topLevel;
  m_chunk = std::min<uint64_t>(m_chunkCap, uint64_t{128} << m_level);
}

void Bandwidth::SetRate(uint64_t rate, uint64_t chunkCap) {
  CsLock lock(m_lock);
  // Repeated values must not reach Recompute, which would discard the level Account has adapted.
  if (rate == m_rate && chunkCap == m_chunkCap) return;
  m_rate = rate;
  m_chunkCap = chunkCap;
  Recompute(true);
}

uint64_t Bandwidth::GetChunkSize() {
  CsLock lock(m_lock);
  return m_chunk;
}

void Bandwidth::Account(uint64_t bytes) {
  const uint64_t t = Now();
  if (t - m_windowStart <= kWindow) {
    m_windowElapsed = t - m_windowStart;
    m_windowBytes += bytes;
    return;
  }
  // The window closes: adapt the chunk to the pauses it needed.
  if (m_calls < 20) {
    // Fewer than 20 calls say too little about the average pause, so the level goes back to the
    // top.
    m_level = m_topLevel;
    m_chunk = std::min<uint64_t>(m_chunkCap, uint64_t{128} << m_level);
  } else {
    // At least 20 calls are counted here, so the division is defined. 1800 ms over 30 calls
    // averages 60, which lowers the level by one and halves the chunk, making the single pauses
    // shorter.
    const uint32_t average = m_waits / m_calls;
    uint32_t level = m_level;
    if (average > 50 && level > 0) --level;
    if (average < 10 && level < m_topLevel) ++level;
    if (level != m_level) {
      m_level = level;
      m_chunk = uint64_t{128} << m_level;
    }
    m_chunk = std::min(m_chunkCap, m_chunk);
  }
  m_calls = 0;
  m_waits = 0;
  m_history[m_historyIndex] = Entry{m_windowBytes, m_windowStart};
  m_historyIndex = (m_historyIndex + 1) % kHistory;
  m_windowBytes = 0;
  // Time the link stood idle at the end of the window counts, a little.
  const int64_t idle = static_cast<int64_t>(t) - static_cast<int64_t>(m_windowStart + m_windowElapsed + m_lastWait);
  // Example: a window started at 10000, its last call came at 11400 and was told to wait 100, and
  // the next call comes at 11900. The idle time is 400, capped to 250, so the new window starts at
  // 11650 with 250 ms already elapsed.
  const uint64_t credit = idle > 0 ? std::min<uint64_t>(static_cast<uint64_t>(idle), kIdleCredit) : 0;
  m_windowStart = t - credit;
  m_windowElapsed = credit;
  uint64_t recent = 0, earliest = ~uint64_t(0);
  uint32_t n = 0;
  for (const Entry& e : m_history) {
    if (static_cast<int64_t>(e.start) < static_cast<int64_t>(m_windowStart) - static_cast<int64_t>(kLookBack)) continue;
    recent += e.bytes;
    earliest = std::min(earliest, e.start);
    ++n;
  }
  m_recentBytes = recent;
  if (n == 0 || (n < kHistory && m_windowStart - earliest < kMinSpan))
    m_recentSpan = kMinSpan;
  else
    m_recentSpan = m_windowStart - earliest;
  m_recentRate = m_recentSpan ? m_recentBytes * 1000 / m_recentSpan : 0;
  // The transfer that closes a window belongs to the new one, so it is added after the history
  // entry is stored.
  m_windowBytes += bytes;
}

uint32_t Bandwidth::Consume(uint64_t bytes, uint64_t* chunk) {
  CsLock lock(m_lock);
  if (bytes == 0 || m_rate == 0) {
    // Nothing is accounted and *chunk is left untouched; the old pause is cleared so the next idle
    // calculation doesn't subtract it.
    m_lastWait = 0;
    return 0;
  }
  Account(bytes);
  if (chunk) *chunk = m_chunk;
  ++m_calls;
  uint64_t needed, elapsed;
  if (m_recentRate > m_rate) {
    // When the past windows ran over the rate, just the current window is judged, with 0.5% extra
    // time, so the old excess isn't charged at once: 5000 bytes at 10000 per second need 502 ms.
    needed = m_windowBytes * 1005 / m_rate;
    elapsed = m_windowElapsed;
  } else {
    // On a fresh limiter at 1000 bytes per second, 7600 bytes need 7600 ms against a span of 7500,
    // giving a pause of 100 ms.
    needed = (m_recentBytes + m_windowBytes) * 1000 / m_rate;
    elapsed = m_recentSpan + m_windowElapsed;
  }
  int64_t wait = static_cast<int64_t>(needed) - static_cast<int64_t>(elapsed);
  if (wait < 2) {
    wait = 0;
  } else {
    // Time cut off by the cap isn't forgotten: the bytes stay in the totals and count again in the
    // next call.
    wait = std::min<int64_t>(wait, kMaxWait);
    m_waits += static_cast<uint32_t>(wait);
  }
  m_lastWait = static_cast<uint32_t>(wait);
  return m_lastWait;
}

BandwidthLimit::~BandwidthLimit() {
  try {
    Release();
  } catch (std::exception&) {
  }
  // Does something only if Release threw before dropping the reference; a destructor must not let
  // that exception out.
  m_bandwidth.Reset();
}

void BandwidthLimit::Set(const RefPtr<QtStr>& sharingId, uint64_t maxBytesPerSecond, uint64_t chunkCap) {
  if (maxBytesPerSecond == 0) {
    Release();
    return;
  }
  if (m_bandwidth) {
    const RefPtr<QtStr>& held = m_bandwidth->SharingId();
    // Ids match by pointer, which covers two nulls, or by content. A match keeps the limiter with
    // its history, and just the rate and cap are updated.
    const bool same = held.Get() == sharingId.Get() ||
                      (held && sharingId && held->AsSeq().size() == sharingId->AsSeq().size() &&
                       KeyOf(*held.Get()) == KeyOf(*sharingId.Get()));
    if (!same) Release();
  }
  if (!m_bandwidth) {
    if (sharingId && !sharingId->AsSeq().empty()) {
      m_shared = true;
      Registry& r = TheRegistry();
      // Held from the search until the reference is taken, so another holder's Release can't
      // remove the entry in between.
      std::lock_guard<std::mutex> lock(r.lock);
      auto it = r.entries.find(KeyOf(*sharingId.Get()));
      if (it == r.entries.end()) {
        RefPtr<Bandwidth> b(new Bandwidth(sharingId));
        b->m_userCount = 1;
        r.entries.emplace(KeyOf(*b->SharingId().Get()), b.Get());
        b->AddRef();  // the registry's reference
        m_bandwidth = b;
      } else {
        ++it->second->m_userCount;
        m_bandwidth = RefPtr<Bandwidth>(it->second);
      }
    } else {
      m_shared = false;
      m_bandwidth = RefPtr<Bandwidth>(new Bandwidth(sharingId));
    }
  }
  // On a shared limiter this changes the rate for all its holders; the last call wins.
  m_bandwidth->SetRate(maxBytesPerSecond, chunkCap);
}

void BandwidthLimit::GetChunkSize(uint64_t* size) {
  if (m_bandwidth) *size = m_bandwidth->GetChunkSize();
}

uint32_t BandwidthLimit::Consume(uint64_t bytes, uint64_t* chunk) {
  return m_bandwidth ? m_bandwidth->Consume(bytes, chunk) : 0;
}

void BandwidthLimit::Release() {
  if (!m_bandwidth) return;
  if (m_shared) {
    Bandwidth* registered = nullptr;
    {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> lock(r.lock);
      // Users are counted apart from references because the registry holds a reference too, so the
      // reference count alone wouldn't show that the last user left.
      if (--m_bandwidth->m_userCount == 0) {
        auto it = r.entries.find(KeyOf(*m_bandwidth->SharingId().Get()));
        if (it != r.entries.end() && it->second == m_bandwidth.Get()) {
          registered = it->second;
          r.entries.erase(it);
        }
      }
    }
    // Done after the registry lock is let go; m_bandwidth still keeps the object alive until the
    // reset below.
    if (registered) registered->Release();  // the registry's reference
  }
  m_shared = false;
  m_bandwidth.Reset();
}
