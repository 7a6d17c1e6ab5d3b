// SshArrivalClock: when bytes of a long packet from the peer last arrived.
// A connection's packet decoder notes each arrival of bytes while a packet
// at least kLongPacket bytes long is still coming in; whoever waits on the
// connection (another thread, or a component on the same controller) reads
// it, so that a slow link that keeps delivering one long packet is told
// from a peer that has stopped sending, although no whole packet arrived
// for a while. Only data carries packets that long: the short packets of a
// key exchange or a keep-alive do not move it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/RefCountable.h"

class SshArrivalClock : public RefCountable {
 public:
  static constexpr uint32_t kLongPacket = 8192;

  void Note(uint64_t tick) { m_tick.store(tick, std::memory_order_relaxed); }
  // The tick (GetTickCount64) of the last arrival noted; 0 before any.
  uint64_t Last() const { return m_tick.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> m_tick{0};
};
