// SshArrivalClock: how much of a long packet from the peer has arrived.
// A connection's packet decoder notes, after each arrival of bytes, how many
// bytes of a packet at least kLongPacket bytes long it holds while that
// packet is still coming in (0 once no such packet is on its way); whoever
// waits on the connection (another thread, or a component on the same
// controller) reads it, so that a slow link that keeps delivering one long
// packet is told from a peer that has stopped sending, although no whole
// packet arrived for a while. The count falls back to 0 when the packet is
// whole: a reader that adds it to what the packets delivered keeps the
// largest sum it saw.
//
// The other way: the client session names its TCP socket here while the
// connection runs, so that the reader can ask how many of the bytes sent
// the server has acknowledged: an upload over a slow link shows progress
// while the server has not had the whole of a request to answer it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/RefCountable.h"

class SshArrivalClock : public RefCountable {
 public:
  static constexpr uint32_t kLongPacket = 8192;

  void Note(uint64_t bytes) { m_bytes.store(bytes, std::memory_order_relaxed); }
  // The bytes of the long packet on its way, as last noted; 0 when none.
  uint64_t Partial() const { return m_bytes.load(std::memory_order_relaxed); }

  // The connection's socket (a SOCKET's value), from its connection until
  // the session ends (kNoSocket: none). The number alone does not name the
  // connection for that long: once its socket has closed, the system gives
  // it to the next socket or file opened. So the socket is kept with the
  // connection's two ends (its own address and port, the peer's), which no
  // other connection has while this one exists, and a socket that no
  // longer shows them is forgotten before anything is asked of it.
  static constexpr uint64_t kNoSocket = ~uint64_t(0);
  void SetSocket(uint64_t s);
  // The bytes sent that the peer has acknowledged (the most seen); 0 while
  // there is no socket or the system cannot tell (SshArrivalClock.cpp).
  uint64_t Acknowledged();

 private:
  // The two ends of the socket's connection, as the system gives them now;
  // empty when it gives none.
  static std::string EndsOf(uint64_t s);

  std::atomic<uint64_t> m_bytes{0};
  std::mutex m_socketLock;
  uint64_t m_socket = kNoSocket;
  std::string m_ends;
  uint64_t m_acknowledged = 0;
};
