// Socket reader and writer: against socat over loopback TCP (both
// directions, compared byte for byte), socketpairs for the end-of-stream
// rules, the half-close seen in the TCP table, the deadline, abort, block
// compaction and how queued blocks become sends.
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz/NetGraphSupport.h"
#include "tests/net/PosixPeer.h"

using namespace nettest;

namespace {

using posixpeer::Pattern;

struct Wiring {
  StrellSocketReader* reader = nullptr;
  StrellSocketWriter* writer = nullptr;
};

// Adds a reader and/or a writer for the socket under the root.
Wiring AddIo(NetRoot& self, SOCKET s, bool withReader, bool withWriter, uint64_t recv = 0x4000,
             uint64_t sendSize = 0x4000, uint64_t largest = 0x8000) {
  Wiring w;
  RefPtr<QtSocket> socket = QtSocket::Create(s);
  if (withReader) {
    w.reader = new StrellSocketReader(recv);
    StrellLinks links;
    links.Add(&w.reader->m_dataOut, &self.bytesIn);
    links.Add(&w.reader->m_eofOut, &self.eofIn);
    links.Add(&self.bwOut, &w.reader->m_bandwidthIn);
    self.Child(u"reader", w.reader, links);
    self.GetController()->Deliver(&w.reader->m_socketIn, RefPtr<Quantum>(socket.Get()));
  }
  if (withWriter) {
    w.writer = new StrellSocketWriter(sendSize, largest);
    StrellLinks links;
    links.Add(&self.bytesOut, &w.writer->m_dataIn);
    links.Add(&self.eofOut, &w.writer->m_eofIn);
    links.Add(&self.abortOut, &w.writer->m_abortIn);
    links.Add(&w.writer->m_countOut, &self.countIn);
    self.Child(u"writer", w.writer, links);
    self.GetController()->Deliver(&w.writer->m_socketIn, RefPtr<Quantum>(socket.Get()));
  }
  return w;
}

std::string Received(const std::vector<RefPtr<Quantum>>& got) {
  std::string s;
  for (const auto& b : Pick<QtBytes>(got)) s += TextOf(*b.Get());
  return s;
}

std::string ErrorText(const std::vector<RefPtr<Quantum>>& got) {
  auto e = Pick<QtError>(got);
  return e.empty() ? std::string() : Narrow(e[0]->m_desc->AsSeq());
}

// socat echoes what it receives; the writer's end of stream comes back as
// the reader's, and the writer ends on FD_CLOSE.
TEST(SocketReaderWriter, EchoThroughSocat) {
  if (!posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("socat is not installed");
  const uint16_t port = ClosedPort();
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  // Blocks of at most PIPE_BUF: socat writes its echo pipe blocking, and a
  // larger block can wait for room that only socat itself would make.
  // The peer is bounded in time: should the echo ever stall, socat ends and
  // the test fails instead of waiting for ever.
  const char* argv[] = {"timeout", "60", "socat", "-b4096", listen.c_str(), "PIPE", nullptr};
  const int pid = posixpeer::Spawn(argv);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(posixpeer::WaitListening(port, 60000));
  const int fd = posixpeer::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(8 << 20, 1);
  std::string echoed;
  echoed.reserve(data.size());
  bool eof = false;
  auto got = RunGraph(
      [&](NetRoot& self) { AddIo(self, static_cast<SOCKET>(fd), true, true); },
      [&](NetRoot& self) {
        // Blocks of varied sizes, then the end of the stream.
        size_t pos = 0, step = 1;
        while (pos < data.size()) {
          const size_t n = std::min(data.size() - pos, (step++ * 7919) % 70000 + 1);
          self.PutQuantum(self.bytesOut, Bytes(data.substr(pos, n)));
          pos += n;
          // Take what came back meanwhile, so the echo never stalls.
          while (RefPtr<Quantum> q = self.bytesIn.Pop()) echoed += TextOf(*q.DynCast<QtBytes>());
        }
        self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
      },
      [&](NetRoot&, const RefPtr<Quantum>& q) {
        if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) echoed += TextOf(*b.Get());
        if (q.DynCast<QtEof>()) eof = true;
      });
  posixpeer::Kill(pid);
  EXPECT_EQ("", ErrorText(got));
  EXPECT_TRUE(eof);
  ASSERT_EQ(data.size(), echoed.size());
  EXPECT_TRUE(data == echoed);
  auto counts = Pick<QtBytesCount>(got);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(data.size(), counts.back()->m_bytesCount);
}

TEST(SocketReader, EndOfStreamAndHandOver) {
  {
    // A peer that closes at once: only the end of the stream.
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    posixpeer::Close(fds[1]);
    auto got = RunGraph([&](NetRoot& self) { AddIo(self, static_cast<SOCKET>(fds[0]), true, false); });
    EXPECT_EQ(1u, got.size());
    EXPECT_EQ(1u, Pick<QtEof>(got).size());
  }
  {
    // Data and end of stream handed over: the socket is never read.
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    posixpeer::WriteAll(fds[1], "unread");
    RefPtr<QtEof> eof(new QtEof);
    auto got = RunGraph([&](NetRoot& self) {
      auto* r = new StrellSocketReader;
      StrellLinks links;
      links.Add(&r->m_dataOut, &self.bytesIn);
      links.Add(&r->m_eofOut, &self.eofIn);
      links.Add(&r->m_countOut, &self.countIn);
      self.Child(u"reader", r, links);
      RefPtr<QtSocketReader> h(new QtSocketReader);
      h->m_socket = QtSocket::Create(static_cast<SOCKET>(fds[0]));
      h->m_socketData = Bytes("early");
      h->m_socketEof = eof;
      self.GetController()->Deliver(&r->m_socketReaderIn, RefPtr<Quantum>(h.Get()));
    });
    EXPECT_EQ("early", Received(got));
    auto eofs = Pick<QtEof>(got);
    ASSERT_EQ(1u, eofs.size());
    EXPECT_EQ(eof.Get(), eofs[0].Get());
    EXPECT_EQ(5u, Pick<QtBytesCount>(got).at(0)->m_bytesCount);
    posixpeer::Close(fds[1]);
  }
}

TEST(SocketReader, SmallBlocksAreCompacted) {
  const struct {
    size_t n;
    uint64_t capacity;
  } cases[] = {{1000, 1000}, {1489, 1489}, {1490, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    posixpeer::WriteAll(fds[1], std::string(c.n, 'x'));
    posixpeer::ShutdownSend(fds[1]);
    auto got = RunGraph([&](NetRoot& self) { AddIo(self, static_cast<SOCKET>(fds[0]), true, false, 16384); });
    auto blocks = Pick<QtBytes>(got);
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(c.n, blocks[0]->GetData().size());
    EXPECT_EQ(c.capacity, blocks[0]->m_bytes.c_);
    posixpeer::Close(fds[1]);
  }
}

// Small and large receives in turn through one reader: the read block a
// small receive leaves is reused by the next receive, so every block must
// still hold its own bytes when all have arrived, and each small one is
// the size of its data.
TEST(SocketReader, ReusedReadBlocksKeepEveryReceiveIntact) {
  int fds[2];
  ASSERT_TRUE(posixpeer::SocketPair(fds));
  const size_t sizes[] = {100, 16384, 7, 1200, 16000, 1, 900, 3000, 50};
  std::string sent;
  std::thread writer([&] {
    unsigned seed = 1;
    for (size_t n : sizes) {
      const std::string part = Pattern(n, seed++);
      sent += part;
      posixpeer::WriteAll(fds[1], part);
      // Apart in time, so that most parts are separate receives.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    posixpeer::ShutdownSend(fds[1]);
  });
  auto got = RunGraph([&](NetRoot& self) { AddIo(self, static_cast<SOCKET>(fds[0]), true, false, 16384); });
  writer.join();
  EXPECT_EQ(sent, Received(got));
  auto blocks = Pick<QtBytes>(got);
  EXPECT_GE(blocks.size(), 5u);
  for (const auto& b : blocks) {
    const uint64_t n = b->GetData().size();
    if (n * 10 < 16384) {
      EXPECT_EQ(n, b->m_bytes.c_) << "a small receive kept its read block";
    }
  }
  posixpeer::Close(fds[1]);
}

// The sizes of the sends show in the running counts; the end of stream
// goes after all data, and data behind it is never sent.
TEST(SocketWriter, QueuedBlocksBecomeSends) {
  const struct {
    std::vector<size_t> blocks;
    std::vector<uint64_t> counts;
  } cases[] = {
      {{20000}, {20000}},
      {{40000}, {32768, 40000}},
      {{10000, 10000, 10000}, {20000, 30000}},
      {{5, 0, 7}, {5, 12}},  // an empty block is dropped and ends the gathering
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks.size());
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    std::string peer;
    std::thread drain([&] {
      peer = posixpeer::ReadAll(fds[1]);
      posixpeer::Close(fds[1]);
    });
    std::string sentData;
    auto got = RunGraph([&](NetRoot& self) {
      Wiring w = AddIo(self, static_cast<SOCKET>(fds[0]), false, true);
      for (size_t n : c.blocks) {
        const std::string part = Pattern(n, static_cast<unsigned>(n));
        sentData += part;
        self.GetController()->Deliver(&w.writer->m_dataIn, RefPtr<Quantum>(Bytes(part).Get()));
      }
      self.GetController()->Deliver(&w.writer->m_eofIn, RefPtr<Quantum>(new QtEof));
      self.GetController()->Deliver(&w.writer->m_dataIn, RefPtr<Quantum>(Bytes("late").Get()));
    });
    drain.join();
    EXPECT_EQ("", ErrorText(got));
    std::vector<uint64_t> counts;
    for (const auto& q : Pick<QtBytesCount>(got)) counts.push_back(q->m_bytesCount);
    EXPECT_EQ(c.counts, counts);
    EXPECT_TRUE(peer == sentData);
  }
}

// After the end of stream: FD_CLOSE from a socketpair's peer ends the
// writer; a peer that never closes makes it fail at the deadline (a
// socketpair is in no TCP table).
TEST(SocketWriter, EndOfStreamConfirmedOrTimedOut) {
  for (bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses);
    int fds[2];
    ASSERT_TRUE(posixpeer::SocketPair(fds));
    std::thread peer([&] {
      posixpeer::ReadAll(fds[1]);
      if (peerCloses) posixpeer::Close(fds[1]);
    });
    auto got = RunGraph([&](NetRoot& self) {
      Wiring w = AddIo(self, static_cast<SOCKET>(fds[0]), false, true);
      w.writer->m_eofTimeout = 300;
      self.GetController()->Deliver(&w.writer->m_dataIn, RefPtr<Quantum>(Bytes("bye").Get()));
      self.GetController()->Deliver(&w.writer->m_eofIn, RefPtr<Quantum>(new QtEof));
    });
    peer.join();
    if (peerCloses) {
      EXPECT_EQ("", ErrorText(got));
    } else {
      EXPECT_EQ("StrellSocketWriter: Sending EOF has timed out", ErrorText(got));
      EXPECT_EQ(8u, Pick<QtError>(got).at(0)->m_code);
      posixpeer::Close(fds[1]);
    }
  }
}

// A TCP peer that reads the end of stream but keeps its side open leaves
// the connection in FIN_WAIT_2: the writer ends normally on a table poll,
// long before its deadline.
TEST(SocketWriter, HalfCloseEndsAtFinWait2) {
  Listener l;
  const int fd = posixpeer::ConnectLoopback(l.port);
  ASSERT_GE(fd, 0);
  const SOCKET peer = accept(l.s, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, peer);
  auto got = RunGraph([&](NetRoot& self) {
    Wiring w = AddIo(self, static_cast<SOCKET>(fd), false, true);
    w.writer->m_eofTimeout = 60000;  // a timeout would show as a hang
    self.GetController()->Deliver(&w.writer->m_dataIn, RefPtr<Quantum>(Bytes("half").Get()));
    self.GetController()->Deliver(&w.writer->m_eofIn, RefPtr<Quantum>(new QtEof));
  });
  EXPECT_EQ("", ErrorText(got));
  EXPECT_EQ(0u, Pick<QtError>(got).size());
  closesocket(peer);
}

// QtAbort while a send waits for a peer that does not read: no error.
TEST(SocketWriter, AbortMidSend) {
  int fds[2];
  ASSERT_TRUE(posixpeer::SocketPair(fds));
  posixpeer::SmallReceiveBuffer(fds[1]);
  auto got = RunGraph(
      [&](NetRoot& self) { AddIo(self, static_cast<SOCKET>(fds[0]), false, true, 0x4000, 0x100000, 0x100000); },
      [&](NetRoot& self) {
        self.PutQuantum(self.bytesOut, Bytes(Pattern(4 << 20, 3)));
        self.PutQuantum(self.abortOut, RefPtr<QtAbort>(new QtAbort));
      });
  EXPECT_EQ("", ErrorText(got));
  posixpeer::Close(fds[1]);
}

// A limit slows the writer; 0 lifts it again.
TEST(SocketWriter, BandwidthLimitPacesTheSends) {
  int fds[2];
  ASSERT_TRUE(posixpeer::SocketPair(fds));
  std::string peer;
  std::thread drain([&] {
    peer = posixpeer::ReadAll(fds[1]);
    posixpeer::Close(fds[1]);
  });
  const std::string data = Pattern(200000, 9);
  auto got = RunGraph([&](NetRoot& self) {
    Wiring w = AddIo(self, static_cast<SOCKET>(fds[0]), false, true);
    RefPtr<QtBandwidthCtrl> bw(new QtBandwidthCtrl);
    bw->m_maxBytesPerSecond = 100000;
    self.GetController()->Deliver(&w.writer->m_bandwidthIn, RefPtr<Quantum>(bw.Get()));
    self.GetController()->Deliver(&w.writer->m_dataIn, RefPtr<Quantum>(Bytes(data).Get()));
    self.GetController()->Deliver(&w.writer->m_eofIn, RefPtr<Quantum>(new QtEof));
  });
  drain.join();
  EXPECT_EQ("", ErrorText(got));
  EXPECT_TRUE(peer == data);
  // The chunk at 100000 bytes per second is 2048: many small sends.
  auto counts = Pick<QtBytesCount>(got);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(2048u, counts[0]->m_bytesCount);
  EXPECT_GE(counts.size(), 200000u / 2048);
}

}  // namespace
