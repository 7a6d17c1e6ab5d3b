// The quanta that carry a socket inside the process: the socket never goes
// on the wire, decoding drops it, dumps and footprints count it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/quanta/QtAccepted.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtSocketReader.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

// A non-null QtSocket around INVALID_SOCKET: enough to see whether a quantum keeps or drops its
// socket, without opening a descriptor.
RefPtr<QtSocket> Socket() { return QtSocket::Create(INVALID_SOCKET); }

// Returns the bytes as hex text. The size that Encode reports goes to *size, so that a test can
// check it separately from the bytes written.
std::string Encoded(const QuantumS& q, uint64_t* size = nullptr) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult r = q.Encode(ctx);
  EXPECT_TRUE(r.ok);
  if (size) *size = r.size;
  return ToHex(out);
}

struct Decoded {
  CodecResult r;
  uint64_t consumed;
  Msgs msgs;
};

// Decodes into the caller's quantum, so that what it held before, such as a socket, can be checked
// afterwards. The consumed count is taken from the context and is valid after a failure too, where
// it shows how far the input was used up.
Decoded Decode(QuantumS& q, const char* hex) {
  const std::vector<unsigned char> in = Hex(hex);
  StaticDecodeContext ctx(in.data(), in.size());
  const CodecResult r = q.Decode(ctx);
  return {r, in.size() - ctx.BytesLeft(), Messages(ctx)};
}

std::string DumpText(const Quantum& q, DumpIndent indent) { return Narrow(q.Dump(indent, false).AsSeq()); }

TEST(SocketQuanta, ConnectedAndAcceptedOnTheWire) {
  uint64_t size;
  // A 4-byte body length, FF FF FF FF for the null host, then the 2-byte port: the body is 4 + 2 =
  // 6 bytes, the whole 10.
  EXPECT_EQ(Encoded(QtConnected(), &size), NormHex("00 00 00 06 FF FF FF FF 00 00"));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(Encoded(QtAccepted()), NormHex("00 00 00 06 FF FF FF FF 00 00"));
  EXPECT_EQ(Encoded(QtConnected(Socket(), nullptr, 0)), NormHex("00 00 00 06 FF FF FF FF 00 00"));
  // The body is 4 + 8 + 2 = 14 (0x0E) bytes: the host's length, its 8 characters and port 22
  // (0x16). With the length in front that makes the 18 bytes consumed below.
  const char* wire = "00 00 00 0E 00 00 00 08 31 30 2E 30 2E 30 2E 31 00 16";
  RefPtr<QtStr> host(new QtStr(u"10.0.0.1"));
  EXPECT_EQ(Encoded(QtConnected(Socket(), host, 22)), NormHex(wire));
  EXPECT_EQ(Encoded(QtAccepted(Socket(), host, 22)), NormHex(wire));

  QtAccepted a(Socket(), nullptr, 0);
  const Decoded d = Decode(a, wire);
  EXPECT_TRUE(d.r.ok);
  EXPECT_EQ(d.consumed, 18u);
  EXPECT_FALSE(a.m_s);
  EXPECT_EQ(Narrow(a.m_remoteHost->AsSeq()), "10.0.0.1");
  EXPECT_EQ(a.m_remotePort, 22);
}

// The order inside Decode matters: first the length and the presence of the whole body are
// checked, then the socket is dropped, then the members are read. A failure in the first step
// keeps the socket, a later one does not.
TEST(SocketQuanta, DecodingDropsTheSocketOnceTheBodyIsThere) {
  {  // The body is there but too short for m_remoteHost: the socket is gone.
    QtConnected c(Socket(), nullptr, 0);
    const Decoded d = Decode(c, "00 00 00 02 00 00");
    EXPECT_FALSE(d.r.ok);
    EXPECT_EQ(d.msgs, (Msgs{"Error decoding data size of m_remoteHost in QtConnected::Decode()"}));
    EXPECT_FALSE(c.m_s);
  }
  {  // The body is incomplete: nothing is touched.
    QtConnected c(Socket(), nullptr, 0);
    const Decoded d = Decode(c, "00 00 00 06 FF FF");
    EXPECT_EQ(d.msgs, (Msgs{"Insufficient input to decode 6 bytes in QtConnected::Decode()"}));
    EXPECT_TRUE(c.m_s);
  }
  {
    QtSocketReader r;
    r.m_socket = Socket();
    // The first four body bytes make m_socketData null, which leaves two for the 4-byte size of
    // m_socketEof. Only the outer length counts as consumed, although part of the body was read.
    const Decoded d = Decode(r, "00 00 00 06 FF FF FF FF 00 00");
    EXPECT_FALSE(d.r.ok);
    EXPECT_EQ(d.consumed, 4u);
    EXPECT_EQ(d.msgs, (Msgs{"Error decoding data size of m_socketEof in QtSocketReader::Decode()"}));
    EXPECT_FALSE(r.m_socket);
    EXPECT_FALSE(r.m_socketData);
  }
  {
    QtSocketReader r;
    r.m_socket = Socket();
    EXPECT_FALSE(Decode(r, "00 00 00").r.ok);
    EXPECT_TRUE(r.m_socket);
  }
}

// With a real socket: the socket dropped by Decode is shut down and closed
// (the peer reads the end of the stream); one kept by a failed Decode stays.
TEST(SocketQuanta, DroppedSocketIsClosedKeptSocketStaysOpen) {
  const struct {
    const char* wire;
    bool dropped;
  } cases[] = {{"00 00 00 06 FF FF FF FF 00 16", true},
               {"00 00 00 02 00 00", true},
               {"00 00 00 06 FF FF", false},
               {"00 00", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The QtSocket takes over sv[0], so the test itself closes only sv[1].
    QtAccepted a(QtSocket::Create(static_cast<SOCKET>(sv[0])), nullptr, 0);
    Decode(a, c.wire);
    char b;
    // MSG_DONTWAIT keeps the test from hanging while the other end is open. The result is then -1,
    // as there is nothing to read; 0 means the end of the stream.
    const ssize_t peek = recv(sv[1], &b, 1, MSG_DONTWAIT | MSG_PEEK);
    if (c.dropped) {
      EXPECT_FALSE(a.m_s);
      EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
      EXPECT_EQ(peek, 0);
    } else {
      ASSERT_TRUE(a.m_s);
      EXPECT_EQ(a.m_s->Get(), static_cast<SOCKET>(sv[0]));
      EXPECT_NE(fcntl(sv[0], F_GETFD), -1);
      EXPECT_EQ(peek, -1);
    }
    close(sv[1]);
  }
}

TEST(SocketQuanta, SocketReaderOnTheWire) {
  uint64_t size;
  EXPECT_EQ(Encoded(QtSocketReader(), &size), NormHex("00 00 00 08 FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(size, 12u);
  QtSocketReader r;
  r.m_socket = Socket();
  r.m_socketData = new QtBytes;
  for (unsigned char c : {0x61, 0x62, 0x63}) r.m_socketData->GetWritable().push_back(c);
  r.m_socketEof = new QtEof;
  // The body is 4 + 3 + 4 = 11 (0x0B) bytes. The closing zero length is a QtEof that is present
  // but has no content, unlike FF FF FF FF, which stands for null.
  const char* wire = "00 00 00 0B 00 00 00 03 61 62 63 00 00 00 00";
  EXPECT_EQ(Encoded(r, &size), NormHex(wire));
  EXPECT_EQ(size, 15u);

  QtSocketReader back;
  back.m_socket = Socket();
  const Decoded d = Decode(back, wire);
  EXPECT_TRUE(d.r.ok);
  EXPECT_EQ(d.consumed, 15u);
  EXPECT_FALSE(back.m_socket);
  ASSERT_TRUE(back.m_socketData && back.m_socketEof);
  EXPECT_EQ(ToHex(back.m_socketData->GetData().data(), 3), "61 62 63");

  QtSocketReader skip;
  // The body has 10 bytes but the two null members use only 8. The surplus 12 34 is skipped
  // without an error and still counts in the size: 4 + 10 = 14.
  const Decoded s = Decode(skip, "00 00 00 0A FF FF FF FF FF FF FF FF 12 34");
  EXPECT_TRUE(s.r.ok);
  EXPECT_EQ(s.r.size, 14u);
  EXPECT_FALSE(skip.m_socketData || skip.m_socketEof);
}

TEST(SocketQuanta, DumpsAndFootprints) {
  QtSocketReader eofOnly;
  eofOnly.m_socketEof = new QtEof;
  EXPECT_EQ(DumpText(eofOnly, {0, 2}), "QtSocketReader:\nm_socket: null\nm_socketData: null\nm_socketEof: QtEof");
  EXPECT_EQ(DumpText(QtAccepted(), {2, 2}), "QtAccepted:\n  m_s: null\n  m_remoteHost: null\n  m_remotePort: 0");
  QtConnected c(Socket(), RefPtr<QtStr>(new QtStr(u"10.0.0.1")), 22);
  // The nested dump starts at indent 2, the outer indent 0 plus the step of 2.
  EXPECT_EQ(DumpText(c, {0, 2}), "QtConnected:\nm_s: " + Narrow(c.m_s->Dump({2, 2}, false).AsSeq()) +
                                     "\nm_remoteHost: QtStr, '10.0.0.1'\nm_remotePort: 22");
  EXPECT_EQ(QtConnected().Footprint(), 80u);
  // Null members add nothing to the 80 of an empty quantum. The two objects held here add their
  // own footprints plus 128; the single one in eofOnly adds 48 + 64.
  EXPECT_EQ(c.Footprint(), 80 + c.m_s->Footprint() + c.m_remoteHost->Footprint() + 128);
  EXPECT_EQ(QtAccepted().Footprint(), 80u);
  EXPECT_EQ(QtSocketReader().Footprint(), 80u);
  EXPECT_EQ(eofOnly.Footprint(), 80u + 48 + 64);
}

}  // namespace
