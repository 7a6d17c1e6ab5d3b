#include "net/SocketCreation.h"

#include "base/WException.h"

SOCKET CreateTcpSocket(int family, uint32_t) {
  // Both flags always hold here: the layer creates every socket
  // close-on-exec in one call, so no inheritance lock is needed.
  const SOCKET s =
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw WinApiError(u"WSASocket()", static_cast<DWORD>(WSAGetLastError()));
  return s;
}

SOCKET CreateTcpSocketV4(uint32_t socketProvider) { return CreateTcpSocket(AF_INET, socketProvider); }

SOCKET CreateTcpSocketV6(uint32_t socketProvider) { return CreateTcpSocket(AF_INET6, socketProvider); }
