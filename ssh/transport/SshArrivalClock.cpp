#include "ssh/transport/SshArrivalClock.h"

#include "platform/Sockets.h"

uint64_t SshArrivalClock::Acknowledged() {
  std::lock_guard<std::mutex> lock(m_socketLock);
  if (m_socket == kNoSocket) return m_acknowledged;
  DWORD version = 0, returned = 0;
  TCP_INFO_v0 info{};
  if (WSAIoctl(static_cast<SOCKET>(m_socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
               nullptr, nullptr) == 0 &&
      info.BytesOut - info.BytesInFlight > m_acknowledged)
    m_acknowledged = info.BytesOut - info.BytesInFlight;
  return m_acknowledged;
}
