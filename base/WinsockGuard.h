// Undoes a Windows Sockets start-up once: the owner stores the result of
// WSAStartup(0x0202); cleaning up calls WSACleanup only when that start-up
// succeeded and only the first time. The destructor cleans up on every way
// out that did not do it explicitly.
#pragma once

#include <cstdint>

class WsaStartupGuard {
 public:
  WsaStartupGuard() = default;
  ~WsaStartupGuard() { Cleanup(); }
  WsaStartupGuard(const WsaStartupGuard&) = delete;
  WsaStartupGuard& operator=(const WsaStartupGuard&) = delete;

  // The result of WSAStartup (0: started).
  void SetResult(int result) { m_result = result; }
  int Result() const { return m_result; }

  void Cleanup();

 private:
  int m_result = -1;  // no start-up yet
  uint8_t m_cleanedUp = 0;
};
