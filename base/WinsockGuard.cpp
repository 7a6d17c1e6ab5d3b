/*
 * Without a stored result of 0, m_result stays -1 and WSACleanup is skipped.
 */
#include "base/WinsockGuard.h"

#include "platform/Winsock.h"

void WsaStartupGuard::Cleanup() {
  if (m_result == 0 && !m_cleanedUp) {
    WSACleanup();
    m_cleanedUp = 1;
  }
}
