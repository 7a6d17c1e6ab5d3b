// Watches what the base library's containers and the buffer pools leave in
// their blocks when they let them go, through the allocation and release
// hooks: while a ReleaseWatch lives, every block NcAlloc hands out is
// zero-filled first and its size noted, and every block freed by NcFree or
// taken back by a pool is looked at just before, while it is still the
// caller's. A block that still holds a non-zero byte then was not wiped.
// Nothing reads memory after it is freed.
#pragma once

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/NoCrtAllocFail.h"

class ReleaseWatch {
 public:
  enum class Seen { NotReleased, Wiped, NotWiped };

  ReleaseWatch() {
    std::lock_guard<std::mutex> lock(Lock());
    Current() = this;
    m_savedAlloc = SetNcAllocHook(&OnAlloc);
    m_savedRelease = SetNcReleaseHook(&OnRelease);
  }
  ~ReleaseWatch() {
    SetNcReleaseHook(m_savedRelease);
    SetNcAllocHook(m_savedAlloc);
    std::lock_guard<std::mutex> lock(Lock());
    Current() = nullptr;
  }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // What the last release of this block showed.
  Seen Of(const void* block) const {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = m_seen.find(block);
    return it == m_seen.end() ? Seen::NotReleased : it->second;
  }
  // Blocks of known size released so far.
  size_t Released() const {
    std::lock_guard<std::mutex> lock(Lock());
    return m_released;
  }
  // How many released blocks still held text.
  size_t StillHolding(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Lock());
    size_t n = 0;
    for (const std::string& left : m_unwiped)
      if (left.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static ReleaseWatch*& Current() {
    static ReleaseWatch* w = nullptr;
    return w;
  }

  static void* OnAlloc(size_t bytes) {
    void* p = ::operator new(bytes);
    std::memset(p, 0, bytes);
    std::lock_guard<std::mutex> lock(Lock());
    if (ReleaseWatch* w = Current()) w->m_sizes[p] = bytes;
    return p;
  }

  static void OnRelease(const void* block, size_t bytes) {
    std::lock_guard<std::mutex> lock(Lock());
    ReleaseWatch* w = Current();
    if (!w) return;
    auto it = w->m_sizes.find(block);
    if (it != w->m_sizes.end()) {
      if (!bytes) bytes = it->second;
      w->m_sizes.erase(it);
    }
    if (!bytes) return;  // made before the watch began: its size is unknown
    ++w->m_released;
    const unsigned char* p = static_cast<const unsigned char*>(block);
    bool clean = true;
    for (size_t i = 0; i < bytes && clean; ++i) clean = p[i] == 0;
    w->m_seen[block] = clean ? Seen::Wiped : Seen::NotWiped;
    if (!clean) w->m_unwiped.emplace_back(reinterpret_cast<const char*>(p), bytes);
  }

  NcAllocHook m_savedAlloc = nullptr;
  NcReleaseHook m_savedRelease = nullptr;
  std::unordered_map<const void*, size_t> m_sizes;
  std::unordered_map<const void*, Seen> m_seen;
  std::vector<std::string> m_unwiped;
  size_t m_released = 0;
};
