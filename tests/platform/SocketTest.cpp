// Sockets as descriptors: shutdown and closesocket against a real
// socketpair, and the values that name no socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Winsock.h"
#include "tests/platform/LoopbackPair.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// recv without waiting: 0 at the end of the stream, -1 (EAGAIN) while
// nothing has arrived, else the byte count.
ssize_t Peek(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
}

ssize_t SendByte(int fd) {
  const char c = 'x';
  return send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

TEST(Socket, ShutdownEndsTheChosenDirections) {
  const struct {
    int how;
    bool peerSeesEnd;      // the peer reads the end of the stream
    bool stillReceives;     // what the peer sends still arrives
  } cases[] = {{SD_SEND, true, true}, {SD_BOTH, true, false}, {SD_RECEIVE, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(shutdown(static_cast<SOCKET>(sv[0]), c.how), 0);
    EXPECT_TRUE(IsOpen(sv[0]));
    if (c.peerSeesEnd) {
      EXPECT_EQ(Peek(sv[1]), 0);
    } else {
      EXPECT_EQ(Peek(sv[1]), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
    if (c.stillReceives) {
      EXPECT_EQ(SendByte(sv[1]), 1);
      EXPECT_EQ(Peek(sv[0]), 1);
    } else {
      EXPECT_EQ(Peek(sv[0]), 0);  // this end reads the end of the stream
    }
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(Socket, CloseSocketClosesTheDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(sv[0])), 0);
  EXPECT_FALSE(IsOpen(sv[0]));
  EXPECT_EQ(Peek(sv[1]), 0);
  // Closed once, the value names nothing any more.
  EXPECT_EQ(closesocket(static_cast<SOCKET>(sv[0])), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  close(sv[1]);
}

// Values that name no socket fail with WSAENOTSOCK and leave any descriptor
// they name open.
TEST(Socket, ValuesThatNameNoSocket) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const struct {
    const char* what;
    SOCKET s;
    int how;
    int shutdownError;
  } cases[] = {{"invalid socket", INVALID_SOCKET, SD_BOTH, WSAENOTSOCK},
               {"above the descriptor range", static_cast<SOCKET>(1) << 40, SD_BOTH, WSAENOTSOCK},
               {"pipe", static_cast<SOCKET>(p[0]), SD_BOTH, WSAENOTSOCK},
               {"unknown direction", static_cast<SOCKET>(sv[0]), 3, WSAEINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(shutdown(c.s, c.how), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.shutdownError);
  }
  for (const auto& c : {cases[0], cases[1], cases[2]}) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(closesocket(c.s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  }
  EXPECT_TRUE(IsOpen(p[0]));
  EXPECT_EQ(Peek(sv[1]), -1);  // the failed shutdown left the pair alone
  EXPECT_EQ(errno, EAGAIN);
  close(p[0]);
  close(p[1]);
  close(sv[0]);
  close(sv[1]);
}

TEST(Socket, ShutdownOfAnUnconnectedSocket) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(shutdown(static_cast<SOCKET>(s), SD_BOTH), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(s)), 0);
  EXPECT_FALSE(IsOpen(s));
}

}  // namespace

namespace {
ssize_t SendText(int fd, const char* text) { return send(fd, text, strlen(text), MSG_NOSIGNAL); }
}  // namespace

// After a graceful end (our end of stream sent first), closing the socket
// while the peer is still sending must not reset the connection: the peer's
// later writes succeed and it reads what we sent and our end. An abortive
// close (no end of stream sent first) still ends at once.
TEST(Socket, CloseAfterOurEndOfStreamLetsThePeerFinish) {
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful);
    auto [ours, peer] = LoopbackPair();
    ASSERT_EQ(SendText(ours, "bye"), 3);
    if (graceful) {
      EXPECT_EQ(shutdown(static_cast<SOCKET>(ours), SD_SEND), 0);
    }
    // What base's CloseSocket does: both directions, then the close.
    EXPECT_EQ(shutdown(static_cast<SOCKET>(ours), SD_BOTH), 0);
    EXPECT_EQ(closesocket(static_cast<SOCKET>(ours)), 0);
    bool writesFailed = false;
    for (int i = 0; i < 3; ++i) {
      usleep(20000);
      if (SendText(peer, "debug") != 5) writesFailed = true;
    }
    EXPECT_EQ(writesFailed, !graceful);
    char buf[16];
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 3);
    if (graceful) {
      EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);
    }
    close(peer);
  }
}
