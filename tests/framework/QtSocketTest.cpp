// QtSocket owns a real socket: its last reference shuts the socket down in
// both directions and closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/QtSocket.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

// A connected pair of stream sockets; the ends not handed to a quantum are
// closed by the pair.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Hands end i over: the pair no longer closes it.
  SOCKET Take(int i) {
    const int f = fd[i];
    fd[i] = -1;
    return static_cast<SOCKET>(f);
  }
};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// What a blocking-free read on fd finds: 0 at the end of the stream, -1
// (EAGAIN) while nothing has arrived, else the byte count.
ssize_t Peek(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
}

TEST(QtSocket, NameFootprintAndDump) {
  SocketPair pair;
  const SOCKET real = pair.Take(0);
  char want[40];
  std::snprintf(want, sizeof want, "QtSocket, 0x%016llX", static_cast<unsigned long long>(real));
  const struct {
    SOCKET s;
    std::string dump;
  } cases[] = {{INVALID_SOCKET, "QtSocket, 0xFFFFFFFFFFFFFFFF"}, {real, want}};
  for (const auto& c : cases) {
    RefPtr<QtSocket> q = QtSocket::Create(c.s);
    EXPECT_EQ(q->Get(), c.s);
    EXPECT_EQ(std::string(q->GetTypeId().data(), q->GetTypeId().size()), "QtSocket");
    EXPECT_EQ(q->Footprint(), 56u);
    EXPECT_EQ(Narrow(q->Dump({4, 2}, true).AsSeq()), c.dump);
    EXPECT_EQ(Narrow(q->Dump({0, 2}, false).AsSeq()), c.dump);
  }
}

// Another descriptor of the same socket stays open, so only the shutdown
// can make the peer see the end of the stream.
TEST(QtSocket, LastReferenceShutsDownAndCloses) {
  SocketPair pair;
  const int other = dup(pair.fd[0]);
  ASSERT_GE(other, 0);
  const int fd = pair.fd[0];
  RefPtr<QtSocket> first = QtSocket::Create(pair.Take(0));
  RefPtr<QtSocket> handedOn = first;
  first.Reset();
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(Peek(pair.fd[1]), -1);
  EXPECT_EQ(errno, EAGAIN);

  handedOn.Reset();
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Peek(pair.fd[1]), 0);  // the peer reads the end of the stream
  EXPECT_EQ(Peek(other), 0);       // and the socket receives nothing more
  const char c = 'x';
  EXPECT_EQ(send(other, &c, 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  close(other);
}

TEST(QtSocket, InvalidSocketClosesNothing) {
  SetLastError(ERROR_GEN_FAILURE);
  { RefPtr<QtSocket> q = QtSocket::Create(INVALID_SOCKET); }
  { QtSocket onStack(INVALID_SOCKET); }
  // A call of closesocket would have left WSAENOTSOCK.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

}  // namespace
