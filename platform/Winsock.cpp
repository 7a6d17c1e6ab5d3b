#include "platform/Winsock.h"

#include "platform/LastError.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> g_startups{0};
}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = MAKEWORD(2, 2);
  if (major < 2) {
    data->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = (major == 2 && minor < 2) ? versionRequested : MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    SetLastError(WSANOTINITIALISED);
    return -1;
  }
  return 0;
}
