// Creating the TCP sockets of outgoing connections and listeners: always
// overlapped and never inherited by child processes. The provider setting
// (SocketProvider) chooses between the system's default TCP provider and a
// recognised catalogue entry; this platform has no provider catalogue, so
// both settings create the socket with the default provider.
#pragma once

#include <cstdint>

#include "platform/Sockets.h"

// A new TCP socket of family AF_INET or AF_INET6 (23); raises WinApiError
// "WSASocket()" with the Winsock error when none can be made.
SOCKET CreateTcpSocket(int family, uint32_t socketProvider);
SOCKET CreateTcpSocketV4(uint32_t socketProvider);
SOCKET CreateTcpSocketV6(uint32_t socketProvider);
