// WSAIoctl with SIO_TCP_SET_ACK_FREQUENCY: 1 makes a TCP socket acknowledge
// every receive at once (its I/O object renews the quick acknowledgement
// after each read), 2 to 255 go back to the delayed one; other values,
// other codes, other sockets and non-sockets are refused with Windows'
// codes. Receives on such a socket still deliver every byte in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/File.h"
#include "platform/SocketSys.h"
#include "platform/Sockets.h"

namespace {

// A connected TCP pair on 127.0.0.1 made through the socket layer.
struct TcpPair {
  SOCKET listener = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;

  TcpPair() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.Byte[0] = 127;
    a.sin_addr.S_un.Byte[3] = 1;
    int length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = accept(listener, nullptr, nullptr);
  }
  ~TcpPair() {
    for (SOCKET s : {listener, client, server})
      if (s != INVALID_SOCKET) closesocket(s);
  }
};

int SetFrequency(SOCKET s, ULONG frequency, DWORD code = SIO_TCP_SET_ACK_FREQUENCY) {
  DWORD returned = 7;
  const int rc = WSAIoctl(s, code, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
  EXPECT_EQ(0u, returned);
  return rc == 0 ? 0 : WSAGetLastError();
}

bool AcksEachRead(SOCKET s) { return plat::sock::IoObject(static_cast<int>(s))->AcksEachRead(); }

TEST(SocketAckFrequency, OneAcknowledgesEveryReadAndMoreGoesBack) {
  TcpPair p;
  ASSERT_NE(INVALID_SOCKET, p.server);
  EXPECT_FALSE(AcksEachRead(p.client));
  EXPECT_EQ(0, SetFrequency(p.client, 1));
  EXPECT_TRUE(AcksEachRead(p.client));
  EXPECT_FALSE(AcksEachRead(p.server));

  // Bytes keep coming whole and in order, small sends and a large one.
  std::string sent;
  for (int i = 0; i < 50; ++i) sent += "reply " + std::to_string(i) + ";";
  sent += std::string(300000, 'x');
  std::string got;
  size_t at = 0;
  while (got.size() < sent.size()) {
    if (at < sent.size()) {
      WSABUF b{static_cast<ULONG>(std::min<size_t>(sent.size() - at, at < 400 ? 9 : 65536)),
               const_cast<char*>(sent.data() + at)};
      DWORD n = 0;
      ASSERT_EQ(0, WSASend(p.server, &b, 1, &n, 0, nullptr, nullptr));
      at += n;
    }
    char buffer[4096];
    WSABUF b{sizeof buffer, buffer};
    DWORD n = 0, flags = 0;
    if (WSARecv(p.client, &b, 1, &n, &flags, nullptr, nullptr) == 0) {
      ASSERT_NE(0u, n);
      got.append(buffer, n);
    } else {
      ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    }
  }
  EXPECT_EQ(sent, got);

  EXPECT_EQ(0, SetFrequency(p.client, 2));
  EXPECT_FALSE(AcksEachRead(p.client));
  EXPECT_EQ(0, SetFrequency(p.client, 255));
  EXPECT_FALSE(AcksEachRead(p.client));
}

TEST(SocketAckFrequency, Refusals) {
  TcpPair p;
  ASSERT_NE(INVALID_SOCKET, p.server);
  EXPECT_EQ(WSAEINVAL, SetFrequency(p.client, 0));
  EXPECT_EQ(WSAEINVAL, SetFrequency(p.client, 256));
  EXPECT_EQ(WSAEINVAL, SetFrequency(p.client, 1, 0x98000099UL));
  EXPECT_FALSE(AcksEachRead(p.client));
  ULONG one = 1;
  DWORD returned = 0;
  EXPECT_NE(0, WSAIoctl(p.client, SIO_TCP_SET_ACK_FREQUENCY, &one, 2, nullptr, 0, &returned, nullptr, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_NE(0, WSAIoctl(p.client, SIO_TCP_SET_ACK_FREQUENCY, nullptr, 4, nullptr, 0, &returned, nullptr, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  // Not TCP: a datagram socket has no acknowledgements.
  const SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(INVALID_SOCKET, udp);
  EXPECT_NE(0, SetFrequency(udp, 1));
  EXPECT_FALSE(AcksEachRead(udp));
  closesocket(udp);
  // Not a socket at all.
  EXPECT_EQ(WSAENOTSOCK, SetFrequency(static_cast<SOCKET>(100000), 1));
}

}  // namespace
