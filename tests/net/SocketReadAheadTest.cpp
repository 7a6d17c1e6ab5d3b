// Overlapped receives of the socket layer that read ahead of the caller's
// buffer: every byte arrives once and in order whatever the read sizes,
// reads queued behind one that read ahead finish without more data coming,
// and a later network-event selection still learns of bytes held.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/SocketSys.h"
#include "platform/Sockets.h"
#include "platform/Wait.h"
#include "tests/net/PosixPeer.h"

namespace {

using posixpeer::Pattern;

// One overlapped receive with its own event.
struct Receive {
  OVERLAPPED ov{};
  std::string buffer;
  explicit Receive(size_t size) : buffer(size, '\0') { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Receive() { CloseHandle(ov.hEvent); }

  // Starts it: true when it finished at once (n set), false when pending.
  bool Start(SOCKET s, DWORD* n) {
    WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
    DWORD flags = 0;
    *n = 0;
    if (WSARecv(s, &b, 1, n, &flags, &ov, nullptr) == 0) return true;
    EXPECT_EQ(WSA_IO_PENDING, WSAGetLastError());
    return false;
  }
  // The pending receive's byte count once its event is set within ms.
  bool Finish(SOCKET s, DWORD ms, DWORD* n) {
    if (WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) return false;
    DWORD flags = 0;
    return WSAGetOverlappedResult(s, &ov, n, FALSE, &flags) == TRUE;
  }
  // Receives until something or the end comes.
  std::string Next(SOCKET s) {
    DWORD n = 0;
    if (!Start(s, &n) && !Finish(s, 5000, &n)) return "<stalled>";
    return buffer.substr(0, n);
  }
};

size_t Held(int fd) { return plat::sock::IoObject(fd)->ReadAheadHeld(); }

TEST(SocketReadAhead, EveryByteOnceInOrder) {
  const struct {
    size_t sent;
    size_t readSize;
  } cases[] = {{1 << 20, 1000}, {300000, 16384}, {5, 16384}, {0x40000 + 16384 + 1, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    SCOPED_TRACE(c.readSize);
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    const SOCKET s = static_cast<SOCKET>(fds[0]);
    const std::string data = Pattern(c.sent, static_cast<unsigned>(c.readSize));
    // The writer runs beside: a megabyte is more than the pair holds.
    std::string got;
    std::thread writer([&] {
      posixpeer::WriteAll(fds[1], data);
      posixpeer::ShutdownSend(fds[1]);
    });
    Receive r(c.readSize);
    bool heldSome = false;
    for (;;) {
      const std::string piece = r.Next(s);
      ASSERT_NE("<stalled>", piece);
      if (piece.empty()) break;  // the end of the stream
      ASSERT_LE(piece.size(), c.readSize);
      got += piece;
      heldSome = heldSome || Held(fds[0]) > 0;
    }
    writer.join();
    EXPECT_EQ(data.size(), got.size());
    EXPECT_TRUE(data == got);
    // The larger sends leave more than one read's worth in the socket.
    if (c.sent > 2 * c.readSize) {
      EXPECT_TRUE(heldSome);
    }
    EXPECT_EQ(0, closesocket(s));
    posixpeer::Close(fds[1]);
  }
}

// Two receives wait on an empty socket; 150 bytes then arrive in one piece.
// The first reads all of them (100 for itself, 50 ahead); the second must
// finish with those 50 although the socket itself never becomes readable
// again.
TEST(SocketReadAhead, QueuedReceiveTakesWhatWasReadAhead) {
  int fds[2];
  ASSERT_TRUE(posixpeer::SocketPair(fds));
  const SOCKET s = static_cast<SOCKET>(fds[0]);
  Receive a(100), b(100);
  DWORD n = 0;
  ASSERT_FALSE(a.Start(s, &n));
  ASSERT_FALSE(b.Start(s, &n));
  const std::string data = Pattern(150, 3);
  ASSERT_TRUE(posixpeer::WriteAll(fds[1], data));
  ASSERT_TRUE(a.Finish(s, 5000, &n));
  EXPECT_EQ(data.substr(0, 100), a.buffer.substr(0, n));
  ASSERT_TRUE(b.Finish(s, 2000, &n));
  EXPECT_EQ(data.substr(100), b.buffer.substr(0, n));
  EXPECT_EQ(0, closesocket(s));
  posixpeer::Close(fds[1]);
}

// Bytes held when the application selects FD_READ count as readable: the
// event is set and the bytes follow in order.
TEST(SocketReadAhead, SelectionAfterReadAheadReportsHeldBytes) {
  int fds[2];
  ASSERT_TRUE(posixpeer::SocketPair(fds));
  const SOCKET s = static_cast<SOCKET>(fds[0]);
  const std::string data = Pattern(5000, 4);
  ASSERT_TRUE(posixpeer::WriteAll(fds[1], data));
  Receive r(1000);
  EXPECT_EQ(data.substr(0, 1000), r.Next(s));
  ASSERT_EQ(4000u, Held(fds[0]));
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(0, WSAEventSelect(s, ev, FD_READ));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 60000));
  WSANETWORKEVENTS events{};
  ASSERT_EQ(0, WSAEnumNetworkEvents(s, ev, &events));
  EXPECT_TRUE(events.lNetworkEvents & FD_READ);
  std::string rest;
  while (rest.size() < 4000) {
    const std::string piece = r.Next(s);
    ASSERT_FALSE(piece.empty() || piece == "<stalled>");
    rest += piece;
  }
  EXPECT_EQ(data.substr(1000), rest);
  EXPECT_EQ(0, WSAEventSelect(s, ev, 0));
  CloseHandle(ev);
  EXPECT_EQ(0, closesocket(s));
  posixpeer::Close(fds[1]);
}

}  // namespace
