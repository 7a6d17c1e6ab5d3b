#include "ssh/transport/SshArrivalClock.h"

#include "platform/Sockets.h"

std::string SshArrivalClock::EndsOf(uint64_t s) {
  SOCKADDR_STORAGE own{}, peer{};
  int ownLength = sizeof own, peerLength = sizeof peer;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::string();
  std::string ends(reinterpret_cast<const char*>(&own), static_cast<size_t>(ownLength));
  ends.append(reinterpret_cast<const char*>(&peer), static_cast<size_t>(peerLength));
  return ends;
}

void SshArrivalClock::SetSocket(uint64_t s) {
  std::string ends = s == kNoSocket ? std::string() : EndsOf(s);
  std::lock_guard<std::mutex> lock(m_socketLock);
  // A socket whose connection the system cannot show is not kept: nothing
  // would tell later that its number names another socket.
  m_socket = ends.empty() ? kNoSocket : s;
  m_ends = std::move(ends);
}

uint64_t SshArrivalClock::Acknowledged() {
  std::lock_guard<std::mutex> lock(m_socketLock);
  if (m_socket == kNoSocket) return m_acknowledged;
  DWORD version = 0, returned = 0;
  TCP_INFO_v0 info{};
  const bool told = WSAIoctl(static_cast<SOCKET>(m_socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                             &returned, nullptr, nullptr) == 0;
  // Asked after the answer: a socket that shows the connection's ends now
  // showed them when it answered, so the answer is the connection's own.
  if (EndsOf(m_socket) != m_ends) {
    // The socket has closed (its number may name another one by now).
    m_socket = kNoSocket;
    m_ends.clear();
    return m_acknowledged;
  }
  if (told && info.BytesOut - info.BytesInFlight > m_acknowledged) m_acknowledged = info.BytesOut - info.BytesInFlight;
  return m_acknowledged;
}
