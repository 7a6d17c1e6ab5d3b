// The TLS messages: the byte examples in both directions with their dumps,
// the failures short or odd input causes, the enumeration texts, the
// registry's names, the vectors, and every class with every field set
// surviving encode, decode and encode again.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "tests/framework/MessageFill.h"
#include "tests/framework/MessageWireCheck.h"
#include "tls/QtTlsAlertNotify.h"
#include "tls/QtTlsClientAuthQuery.h"
#include "tls/QtTlsHello.h"
#include "tls/QtTlsHelloAck.h"
#include "tls/QtTlsNegotiateReply.h"
#include "tls/QtTlsNegotiateStart.h"
#include "tls/QtTlsNegotiated.h"
#include "tls/QtTlsRenegotiate.h"
#include "tls/QtTlsSetup.h"
#include "tls/QtTlsShutdown.h"
#include "tls/QtTlsSuite.h"
#include "tls/QtTlsVersion.h"
#include "tls/RegisterTlsQuanta.h"

using namespace wirecheck;

namespace {

// Builds the list in the order given. On the wire each version takes six bytes, its own size word
// of 2 and then the two-byte value, so the order of the arguments can be seen in the expected hex.
RefPtr<QtVectS<QtTlsVersion>> Versions(std::initializer_list<TlsVersion> vs) {
  RefPtr<QtVectS<QtTlsVersion>> v(new QtVectS<QtTlsVersion>);
  for (TlsVersion x : vs) v->Add(RefPtrConst<QtTlsVersion>(new QtTlsVersion(x)));
  return v;
}

// Any quantum stands in for a credential, a context or a reply port.
RefPtr<Quantum> Held() { return RefPtr<Quantum>(new QtStr(SeqPtr<WCHAR>(u"held"))); }

// Two overloads, because the tests compare both views (TlsVersionName, GetTypeName) and owned
// strings (TlsVersionToText) with plain char literals.
std::string S(SeqPtr<WCHAR> s) { return Narrow(s); }
std::string S(const ncwstring& s) { return Narrow(s.AsSeq()); }

// Encoding gives exactly the bytes; decoding them reads all of them and
// gives an object that encodes to them again and dumps as the sender's.
TEST(TlsMessagesWire, ByteExamplesInBothDirections) {
  // A message is a big-endian size word and then its body. Here the size 0x18 = 24 covers four
  // bytes of side, two for each of the two versions, and four references of four bytes each, where
  // FF FF FF FF means null.
  const std::string hello = "00 00 00 18 00 00 00 01 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";
  // A nested message keeps its own size word, so the ack's body is the whole 28-byte hello: 4 + 24
  // = 0x1C. The table takes c_str() pointers into both strings, so they have to be declared before
  // it and outlive the checks.
  const std::string helloAck = "00 00 00 1C " + hello;
  // Each row names a maker for the sender, a maker for the object decoded into, the bytes and the
  // dump. Rows with nullptr in the last place give no expected dump.
  const std::vector<WireCase> cases = {
      {"default setup", With<QtTlsSetup>(), With<QtTlsSetup>(),
       "00 00 00 10 00 00 00 01 FF FF FF FF 00 00 00 00 00 00 00 00",
       "QtTlsSetup:\n  m_side: TlsSide.Client\n  m_targetName: null\n  m_reqFlags: 0\n  m_credentials: null\n"
       "  m_handshake: TlsHandshake.None\n  m_context: null"},
      {"setup with target and flags", With<QtTlsSetup>([](QtTlsSetup& m) {
         // The name has a length word of 2 and then its two characters, so the body grows from 16
         // to 18 bytes, 0x12. The flags 3072 follow as 00 00 0C 00.
         m.m_targetName = Str(u"ab");
         m.m_reqFlags = 3072;
       }),
       With<QtTlsSetup>(), "00 00 00 12 00 00 00 01 00 00 00 02 61 62 00 00 0C 00 00 00 00 00", nullptr},
      {"shutdown", With<QtTlsShutdown>(), With<QtTlsShutdown>(), "00 00 00 00", "QtTlsShutdown"},
      {"client auth query", With<QtTlsClientAuthQuery>(), With<QtTlsClientAuthQuery>(), "00 00 00 00",
       "QtTlsClientAuthQuery:\n  m_credentials: null\n  m_context: null\n  m_outCredentials: null"},
      {"renegotiate", With<QtTlsRenegotiate>([](QtTlsRenegotiate& m) { m.m_reqFlags = 1; }), With<QtTlsRenegotiate>(),
       "00 00 00 04 00 00 00 01", "QtTlsRenegotiate:\n  m_reqFlags: 1\n  m_credentials: null"},
      {"negotiated", With<QtTlsNegotiated>([](QtTlsNegotiated& m) { m.m_retFlags = 0x80000000u; }),
       With<QtTlsNegotiated>(), "00 00 00 04 80 00 00 00",
       "QtTlsNegotiated:\n  m_retFlags: 2147483648\n  m_credentials: null\n  m_context: null\n  m_outConfirm: null\n"
       "  m_outError: null"},
      {"negotiate reply", With<QtTlsNegotiateReply>([](QtTlsNegotiateReply& m) { m.m_reqFlags = 0x0102; }),
       With<QtTlsNegotiateReply>(), "00 00 00 04 00 00 01 02",
       "QtTlsNegotiateReply:\n  m_reqFlags: 258\n  m_credentials: null\n  m_context: null\n  m_outData: null\n"
       "  m_outCredentials: null\n  m_outContext: null"},
      {"negotiate start, unnamed reason",
       With<QtTlsNegotiateStart>([](QtTlsNegotiateStart& m) { m.m_reason = static_cast<TlsNegStartReason>(7); }),
       With<QtTlsNegotiateStart>(), "00 00 00 04 00 00 00 07",
       "QtTlsNegotiateStart:\n  m_reason: TlsNegStartReason.7\n  m_outReply: null"},
      {"version 1.2", With<QtTlsVersion>([](QtTlsVersion& m) { m.m_version = TlsVersion::Tls12; }),
       With<QtTlsVersion>(), "00 00 00 02 03 03", "QtTlsVersion:\n  m_version: TlsVersion.Tls12"},
      {"suite", With<QtTlsSuite>([](QtTlsSuite& m) { m.m_suite = TlsSuite::Aes128GcmSha256; }), With<QtTlsSuite>(),
       "00 00 00 02 13 01", "QtTlsSuite:\n  m_suite: TlsSuite.Aes128GcmSha256"},
      {"default suite", With<QtTlsSuite>(), With<QtTlsSuite>(), "00 00 00 02 00 00",
       "QtTlsSuite:\n  m_suite: TlsSuite.0"},
      {"default alert", With<QtTlsAlertNotify>(), With<QtTlsAlertNotify>(), "00 00 00 03 00 00 00",
       "QtTlsAlertNotify:\n  m_plaintext: false\n  m_level: TlsAlertLevel.0\n  m_desc: TlsAlertDesc.CloseNotify"},
      {"fatal handshake failure in plaintext", With<QtTlsAlertNotify>([](QtTlsAlertNotify& m) {
         // All three fields of an alert travel as single bytes: 01 for true, 02 for Fatal and 0x28
         // = 40 for the handshake failure. That is why its size word is 3, not a multiple of four.
         m.m_plaintext = true;
         m.m_level = TlsAlertLevel::Fatal;
         m.m_desc = TlsAlertDesc::HandshakeFailure;
       }),
       With<QtTlsAlertNotify>(), "00 00 00 03 01 02 28",
       "QtTlsAlertNotify:\n  m_plaintext: true\n  m_level: TlsAlertLevel.Fatal\n  m_desc: "
       "TlsAlertDesc.HandshakeFailure"},
      {"default hello", With<QtTlsHello>(), With<QtTlsHello>(), hello.c_str(),
       "QtTlsHello:\n  m_side: TlsSide.Client\n  m_recordVersion: TlsVersion.0\n  m_helloVersion: TlsVersion.0\n"
       "  m_supportedVersions: null\n  m_cipherSuites: null\n  m_sessionId: null\n  m_preSharedKey: null"},
      {"hello offering 1.2 and 1.3", With<QtTlsHello>([](QtTlsHello& m) {
         // The vector's size word counts bytes, not elements: two versions of six bytes give 0x0C.
         // The whole body is then 8 + 4 + 12 + 12 = 36 = 0x24, the last 12 being the three
         // references that stay null.
         m.m_supportedVersions = Versions({TlsVersion::Tls12, TlsVersion::Tls13});
       }),
       With<QtTlsHello>(),
       "00 00 00 24 00 00 00 01 00 00 00 00 00 00 00 0C 00 00 00 02 03 03 00 00 00 02 03 04"
       " FF FF FF FF FF FF FF FF FF FF FF FF",
       "QtTlsHello:\n  m_side: TlsSide.Client\n  m_recordVersion: TlsVersion.0\n  m_helloVersion: TlsVersion.0\n"
       "  m_supportedVersions: QtVectS, 2 objects\n    [0] QtTlsVersion:\n      m_version: TlsVersion.Tls12\n"
       "    [1] QtTlsVersion:\n      m_version: TlsVersion.Tls13\n"
       "  m_cipherSuites: null\n  m_sessionId: null\n  m_preSharedKey: null"},
      {"hello with a session id", With<QtTlsHello>([](QtTlsHello& m) {
         // Setting one reference swaps its null marker for a length word, which takes the same
         // four bytes, so only the two data bytes are added: 24 + 2 = 0x1A.
         m.m_sessionId = Bytes({0xAA, 0xBB});
       }),
       With<QtTlsHello>(),
       "00 00 00 1A 00 00 00 01 00 00 00 00 FF FF FF FF FF FF FF FF 00 00 00 02 AA BB FF FF FF FF", nullptr},
      {"default hello ack", With<QtTlsHelloAck>(), With<QtTlsHelloAck>(), "00 00 00 04 FF FF FF FF",
       "QtTlsHelloAck:\n  m_hello: null\n  m_outAck: null"},
      {"hello ack with a default hello", With<QtTlsHelloAck>([](QtTlsHelloAck& m) { m.m_hello = new QtTlsHello; }),
       With<QtTlsHelloAck>(), helloAck.c_str(),
       "QtTlsHelloAck:\n  m_hello: QtTlsHello:\n    m_side: TlsSide.Client\n    m_recordVersion: TlsVersion.0\n"
       "    m_helloVersion: TlsVersion.0\n    m_supportedVersions: null\n    m_cipherSuites: null\n"
       "    m_sessionId: null\n    m_preSharedKey: null\n  m_outAck: null"},
  };
  for (const WireCase& c : cases) CheckWireCase(c);
}

// What a reader makes of input a sender would not write: extra body bytes
// are skipped, any non-zero byte is true, and references that never travel
// are emptied.
TEST(TlsMessagesWire, ReaderTakesOddInput) {
  // The object is filled beforehand so that the checks show decoding really resets it. The name
  // goes because the input carries the null marker for it; the credentials and the context go
  // although the input has no place for them.
  RefPtr<QtTlsSetup> setup(new QtTlsSetup);
  setup->m_targetName = Str(u"x");
  setup->m_credentials = Held();
  setup->m_context = Held();
  Decoded d = DecodeHexInto(setup.GetRef(), "00 00 00 10 00 00 00 01 FF FF FF FF 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(d.ok);
  // A successful decode reports the size word as well as the body: 4 + 16.
  EXPECT_EQ(d.size, 20u);
  EXPECT_FALSE(setup->m_targetName);
  EXPECT_FALSE(setup->m_credentials);
  EXPECT_FALSE(setup->m_context);

  RefPtr<QtTlsNegotiateStart> start(new QtTlsNegotiateStart);
  start->m_outReply = Held();
  // The body claims six bytes but the reason needs only four. AB CD is passed over and still
  // counted, so the result is 4 + 6 = 10 and a following message would start at the right place.
  d = DecodeHexInto(start.GetRef(), "00 00 00 06 00 00 00 02 AB CD");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.size, 10u);
  EXPECT_EQ(start->m_reason, TlsNegStartReason::ServerHello);
  EXPECT_FALSE(start->m_outReply);

  RefPtr<QtTlsAlertNotify> alert(new QtTlsAlertNotify);
  // The first body byte is 05 where a sender writes 01. The dump below prints it as true, so the
  // odd value does not survive in the object.
  d = DecodeHexInto(alert.GetRef(), "00 00 00 03 05 02 28");
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(alert->m_plaintext);
  EXPECT_EQ(DumpText(alert.GetRef()),
            "QtTlsAlertNotify:\n  m_plaintext: true\n  m_level: TlsAlertLevel.Fatal\n"
            "  m_desc: TlsAlertDesc.HandshakeFailure");

  // A class without serialised fields skips any body.
  RefPtr<QtTlsClientAuthQuery> query(new QtTlsClientAuthQuery);
  // All three references are set first, so the check after decoding proves that they are cleared
  // even though the class reads nothing from the body.
  query->m_credentials = Held();
  query->m_context = Held();
  query->m_outCredentials = Held();
  d = DecodeHexInto(query.GetRef(), "00 00 00 03 01 02 03");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.size, 7u);
  EXPECT_FALSE(query->m_credentials || query->m_context || query->m_outCredentials);
  RefPtr<QtTlsShutdown> shutdown(new QtTlsShutdown);
  EXPECT_EQ(DecodeHexInto(shutdown.GetRef(), "00 00 00 02 01 02").size, 6u);
}

// One input that must fail, with everything the decoder reports about it. The rows cover a missing
// size word, a body shorter than its size word says, and a body that is complete but too small for
// its fields.
struct FailCase {
  const char* name;
  // Makes a new object for the row, so that nothing left by one failure can affect the next.
  Maker fresh;
  const char* hex;
  // Ordered from the innermost failure outwards: the primitive read comes first, then the field,
  // then the enclosing message. The comparison is exact, so both the wording and the order are
  // fixed by these rows.
  Msgs msgs;
  // This is 0 if the size word itself cannot be read and 4 in every other row. Fields read from
  // the body before the failure do not move it: the cut target name fails after four body bytes
  // were used, yet the position stays just behind the size word.
  uint64_t position;  // what was consumed
};

// The last row traces as follows: the body of 0x14 = 20 bytes gives 4 to the side, 4 to the two
// versions and 10 to a vector holding one version. Two bytes are left where the suites' size word
// needs four.
TEST(TlsMessagesWire, ShortInputFailsWithTheReasons) {
  const std::vector<FailCase> cases = {
      {"renegotiate with an empty body",
       With<QtTlsRenegotiate>(),
       "00 00 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding m_reqFlags in QtTlsRenegotiate::Decode()"},
       4},
      {"setup body cut short",
       With<QtTlsSetup>(),
       "00 00 00 10 00 00 00 01 FF FF FF FF",
       {"Insufficient input to decode 16 bytes in QtTlsSetup::Decode()"},
       4},
      {"setup without a size",
       With<QtTlsSetup>(),
       "00 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtTlsSetup::Decode()"},
       0},
      {"setup target name cut",
       With<QtTlsSetup>(),
       "00 00 00 06 00 00 00 02 FF FF",
       {"Error decoding data size of m_targetName in QtTlsSetup::Decode()"},
       4},
      {"alert without a byte",
       With<QtTlsAlertNotify>(),
       "00 00 00 00",
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_plaintext in QtTlsAlertNotify::Decode()"},
       4},
      {"version of one byte",
       With<QtTlsVersion>(),
       "00 00 00 01 07",
       {"DecodeWord16(): premature end of input data", "Error decoding m_version in QtTlsVersion::Decode()"},
       4},
      {"suite body missing",
       With<QtTlsSuite>(),
       "00 00 00 02 13",
       {"Insufficient input to decode 2 bytes in QtTlsSuite::Decode()"},
       4},
      {"hello ack whose hello ends after its side",
       With<QtTlsHelloAck>(),
       "00 00 00 08 00 00 00 04 00 00 00 01",
       {"DecodeWord16(): premature end of input data", "Error decoding m_recordVersion in QtTlsHello::Decode()",
        "Error decoding m_hello in QtTlsHelloAck::Decode()"},
       4},
      {"hello cut inside the suites' size",
       With<QtTlsHello>(),
       "00 00 00 14 00 00 00 02 03 03 03 04 00 00 00 06 00 00 00 02 03 04 00 00",
       {"Error decoding data size of m_cipherSuites in QtTlsHello::Decode()"},
       4},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<QuantumS> q = c.fresh();
    const Decoded d = DecodeHexInto(q.GetRef(), c.hex);
    EXPECT_FALSE(d.ok);
    // On failure the result is 0 whatever was consumed; the position checked below is what tells
    // how far the input got.
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.msgs, c.msgs);
    EXPECT_EQ(d.position, c.position);
  }
}

// A failed decode keeps what was read before the failing field and leaves
// the rest alone.
TEST(TlsMessagesWire, FailedDecodeKeepsEarlierFields) {
  RefPtr<QtTlsHello> hello(new QtTlsHello);
  // Put in a field that comes after the failing one. Comparing the pointer later shows that the
  // very same object is still held, not an equal copy.
  RefPtr<QtBytes> keep = Bytes({1});
  hello->m_sessionId = keep;
  ASSERT_FALSE(
      DecodeHexInto(hello.GetRef(), "00 00 00 14 00 00 00 02 03 03 03 04 00 00 00 06 00 00 00 02 03 04 00 00").ok);
  // The fields up to the failure were written straight into the object: side 2, versions 0x0303
  // and 0x0304, and a vector of one element. A caller must therefore not take a failed object for
  // an unchanged one.
  EXPECT_EQ(hello->m_side, TlsSide::Server);
  EXPECT_EQ(hello->m_recordVersion, TlsVersion::Tls12);
  EXPECT_EQ(hello->m_helloVersion, TlsVersion::Tls13);
  ASSERT_TRUE(hello->m_supportedVersions);
  EXPECT_EQ(hello->m_supportedVersions->Size(), 1u);
  EXPECT_EQ(hello->m_sessionId.Get(), keep.Get());

  RefPtr<QtTlsHelloAck> ack(new QtTlsHelloAck);
  RefPtr<QtTlsHello> before(new QtTlsHello);
  // The nested hello breaks off after its side. The ack keeps its earlier hello instead of taking
  // the half-read one, so a nested message replaces the field only once it has decoded completely.
  ack->m_hello = before;
  ack->m_outAck = Held();
  ASSERT_FALSE(DecodeHexInto(ack.GetRef(), "00 00 00 08 00 00 00 04 00 00 00 01").ok);
  EXPECT_EQ(ack->m_hello.Get(), before.Get());
  // References that do not travel are emptied by a successful decode, as ReaderTakesOddInput
  // shows, but a failed one leaves them in place. The renegotiate below checks the same for its
  // credentials.
  EXPECT_TRUE(ack->m_outAck);

  RefPtr<QtTlsRenegotiate> reneg(new QtTlsRenegotiate);
  reneg->m_credentials = Held();
  ASSERT_FALSE(DecodeHexInto(reneg.GetRef(), "00 00 00 00").ok);
  EXPECT_TRUE(reneg->m_credentials);
}

// Nothing reaches an output that cannot take the size word.
TEST(TlsMessagesWire, NoRoomForTheSizeWritesNothing) {
  // One byte less than the size word needs. The 0x55 pattern would show even a partial write.
  unsigned char buf[3] = {0x55, 0x55, 0x55};
  StaticEncodeContext ctx(buf, sizeof buf);
  const CodecResult r = QtTlsSetup().Encode(ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.size, 0u);
  // The 16 in the text is the body size of a default setup, worked out before anything is written:
  // side, null name, flags and handshake at four bytes each.
  EXPECT_EQ(Messages(ctx),
            (Msgs{"EncodeWord32(): out of space", "Error encoding total size (16) in QtTlsSetup::Encode()"}));
  EXPECT_EQ(ToHex(buf, 3), "55 55 55");
}

TEST(TlsMessages, FootprintCountsHeldReferences) {
  QtTlsRenegotiate m;
  // Measured while the references are null, so the later difference is due to the one reference
  // that gets set.
  const uint64_t bare = m.Footprint();
  EXPECT_GE(bare, sizeof(QtTlsRenegotiate));
  RefPtr<Quantum> cred = Held();
  m.m_credentials = cred;
  // A held reference adds a fixed 64 on top of the held object's own footprint. The sum is exact,
  // so a change to that constant has to be made here too.
  EXPECT_EQ(m.Footprint(), bare + 64 + cred->Footprint());
  EXPECT_EQ(QtTlsVersion().Footprint(), sizeof(QtTlsVersion));
  QtTlsHello h;
  const uint64_t plain = h.Footprint();
  h.m_supportedVersions = Versions({TlsVersion::Tls12});
  EXPECT_EQ(h.Footprint(), plain + 64 + h.m_supportedVersions->Footprint());
}

// The ToText functions give a text for any number and fall back to the decimal value after the
// enumeration's name. The Name functions return an empty view for a number without a name, which
// is how callers can tell the two apart. The row 0x10303 shows that the whole 32-bit value is
// looked up: its low half is 0x0303, which is Tls12, yet the text is the plain number 66307.
TEST(TlsEnums, NamesAndTexts) {
  struct Row {
    ncwstring text;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {TlsSideToText(0), "TlsSide.0"},
      {TlsSideToText(2), "TlsSide.Server"},
      {TlsSuiteToText(56), "TlsSuite.DheDssWithAes256CbcSha"},
      {TlsSuiteToText(4867), "TlsSuite.Chacha20Poly1305Sha256"},
      {TlsSuiteToText(62), "TlsSuite.62"},
      {TlsSuiteToText(49163), "TlsSuite.49163"},
      {TlsVersionToText(771), "TlsVersion.Tls12"},
      {TlsVersionToText(773), "TlsVersion.773"},
      {TlsVersionToText(0x10303), "TlsVersion.66307"},
      {TlsAlertDescToText(49), "TlsAlertDesc.AccessAenied"},
      {TlsAlertDescToText(0), "TlsAlertDesc.CloseNotify"},
      {TlsAlertDescToText(121), "TlsAlertDesc.121"},
      {TlsHandshakeToText(4294967295u), "TlsHandshake.4294967295"},
      {TlsHandshakeToText(2), "TlsHandshake.Complete"},
      {TlsAlertLevelToText(255), "TlsAlertLevel.255"},
      {TlsAlertLevelToText(1), "TlsAlertLevel.Warning"},
      {TlsNegStartReasonToText(3), "TlsNegStartReason.HelloRequest"},
  };
  for (const Row& r : rows) EXPECT_EQ(S(r.text), r.expected);

  // The length includes the enumeration's name and the dot: 11 characters for "TlsVersion." and 5
  // for "Tls13".
  EXPECT_EQ(TlsVersionName(772).size(), 16u);
  EXPECT_EQ(S(TlsVersionName(772)), "TlsVersion.Tls13");
  EXPECT_EQ(TlsAlertDescName(113).size(), 41u);
  // The last value is 1, the client side, with the top bit set. It must not be cut down to a named
  // value.
  for (uint32_t v : {0u, 3u, 0x80000001u}) EXPECT_EQ(TlsSideName(v).size(), 0u) << v;
  EXPECT_EQ(TlsSuiteName(0x1000A).size(), 0u);
  EXPECT_EQ(TlsAlertLevelName(0).size(), 0u);
  EXPECT_EQ(TlsNegStartReasonName(4).size(), 0u);
  EXPECT_EQ(TlsHandshakeName(3).size(), 0u);
}

// The catalogue's lists: 31 suites, 34 alert descriptions, each named once.
TEST(TlsEnums, TablesHaveTheirSize) {
  // The argument's type picks the table; its value 0 does not matter, and for the suites it is not
  // even a named one.
  EXPECT_EQ(EnumTextOf(TlsSuite{}).Count(), 31u);
  EXPECT_EQ(EnumTextOf(TlsAlertDesc{}).Count(), 34u);
  EXPECT_EQ(EnumTextOf(TlsVersion{}).Count(), 5u);
}

// The classes the registry must know, each together with its vector. A new message class has to be
// added here, in the count of 24 below and in the list of round trips at the end.
const char* const kTlsClasses[] = {
    "QtTlsSetup",          "QtTlsRenegotiate",    "QtTlsNegotiated", "QtTlsClientAuthQuery",
    "QtTlsNegotiateReply", "QtTlsNegotiateStart", "QtTlsShutdown",   "QtTlsVersion",
    "QtTlsSuite",          "QtTlsHello",          "QtTlsHelloAck",   "QtTlsAlertNotify",
};

// The view carries its length, so the text is copied by size and needs no terminating zero.
std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

TEST(TlsRegistry, EveryClassAndItsVectorByName) {
  QuantumRegistry r;
  RegisterTlsQuanta(r);
  std::set<std::string> expected;
  for (const char* c : kTlsClasses) {
    expected.insert(c);
    expected.insert(std::string("QtVectS[") + c + "]");
  }
  // A set hides a name registered twice, so the count is checked separately: 12 classes and 12
  // vectors make 24.
  std::set<std::string> got;
  for (uint64_t i = 0; i < r.Count(); ++i) got.insert(Id(r.NameAt(i)));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.Count(), 24u);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    RefPtr<QuantumS> a = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(a);
    // Asking the created object for its type id catches a name that is bound to the wrong class.
    EXPECT_EQ(Id(a->GetTypeId()), name);
  }
}

TEST(TlsVectors, WireFormDumpAndNames) {
  QtVectS<QtTlsHello> empty;
  // An empty vector is a size word of 0, which differs from the FF FF FF FF of a vector that is
  // not there.
  EXPECT_EQ(EncodeHex(empty).hex, "00 00 00 00");
  EXPECT_EQ(EncodeHex(empty).size, 4u);
  QtVectS<QtTlsHello> back;
  Decoded d = DecodeHexInto(back, "00 00 00 00");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.size, 4u);
  EXPECT_EQ(back.Size(), 0u);
  EXPECT_EQ(DumpText(QtVectS<QtTlsSuite>()), "QtVectS, 0 objects");

  RefPtr<QtVectS<QtTlsVersion>> two = Versions({TlsVersion::Tls12, TlsVersion::Tls13});
  // There is no element count on the wire. The reader goes on taking elements until the 12 bytes
  // of the body are used up.
  EXPECT_EQ(EncodeHex(two.GetRef()).hex, NormHex("00 00 00 0C 00 00 00 02 03 03 00 00 00 02 03 04"));
  // With {4, 2} the elements stand four spaces in and their fields two more, just as they do
  // inside a hello's dump. The heading itself gets no indent.
  EXPECT_EQ(DumpText(two.GetRef(), {4, 2}),
            "QtVectS, 2 objects\n    [0] QtTlsVersion:\n      m_version: TlsVersion.Tls12\n"
            "    [1] QtTlsVersion:\n      m_version: TlsVersion.Tls13");

  // One good element, then two stray bytes.
  QtVectS<QtTlsVersion> partial;
  // The size of 8 leaves two bytes after the six of the first element, too few for another size
  // word. The error names item 1 because items count from 0, and the element already read stays in
  // the vector.
  d = DecodeHexInto(partial, "00 00 00 08 00 00 00 02 03 03 00 00");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.position, 4u);
  EXPECT_EQ(partial.Size(), 1u);
  EXPECT_EQ(d.msgs,
            (Msgs{"DecodeWord32(): premature end of input data", "Error decoding data size in QtTlsVersion::Decode()",
                  "Error decoding item 1 in QtVectS::Decode()"}));

  QtVectS<QtTlsAlertNotify> alerts;
  // The type id names the element class, which the registry needs to create the right vector,
  // while the type name used in dumps is the same for all vectors.
  EXPECT_EQ(Id(alerts.GetTypeId()), "QtVectS[QtTlsAlertNotify]");
  EXPECT_EQ(S(alerts.GetTypeName()), "QtVectS");
}

// Supplies the leaf values from which the base class builds filled messages; the Kind argument
// only selects the overload.
class Filler : public msgfill::MessageFiller<Filler> {
 public:
  // The letter outside ASCII makes the round trip cover more than plain one-byte characters.
  RefPtr<QtStr> Leaf(msgfill::Kind<QtStr>, unsigned) { return Str(u"h\u00f6st"); }
  RefPtr<QtBytes> Leaf(msgfill::Kind<QtBytes>, unsigned seed) {
    // The first byte follows the seed, so differently seeded objects differ. 0x00 and 0xFF would
    // expose code that stops at a zero or mistakes data for a null marker.
    return Bytes({static_cast<unsigned char>(seed), 0x00, 0xFF});
  }
};

template <class C>
void RoundTrip(const QuantumRegistry& r) {
  const std::string name = Id(C::QtTypeId());
  SCOPED_TRACE(name);
  RefPtr<C> original = Filler().Make<C>();
  const Encoded first = EncodeHex(original.GetRef());
  ASSERT_TRUE(first.ok);
  if constexpr (C::kQtFieldCount > 0) {
    // Makes sure that the filler changed something on the wire; a default object would pass the
    // round trip without testing its fields. An empty body is exempt, since a class such as
    // QtTlsClientAuthQuery has fields of which none travel.
    if (first.hex != "00 00 00 00") {
      EXPECT_NE(first.hex, EncodeHex(C()).hex);
    }
  }
  for (const std::string& n : {name, "QtVectS[" + name + "]"}) {
    RefPtr<QuantumS> sent;
    if (n == name) {
      sent = original;
    } else {
      RefPtr<QtVectS<C>> v(new QtVectS<C>);
      v->Add(original);
      // A second element with another seed, so that lost or swapped elements change the bytes.
      v->Add(Filler().Make<C>(5));
      sent = v;
    }
    const Encoded e = EncodeHex(sent.GetRef());
    RefPtr<QuantumS> back = r.Create(SeqPtr<char>(n.data(), n.size()));
    ASSERT_TRUE(back);
    const Decoded d = DecodeHexInto(back.GetRef(), e.hex);
    ASSERT_TRUE(d.ok) << testing::PrintToString(d.msgs);
    EXPECT_EQ(d.size, e.size);
    EXPECT_EQ(EncodeHex(back.GetRef()).hex, e.hex);
    // Dump and footprint also cover references that do not travel. Decoding empties those, so both
    // comparisons hold only if the filler left them unset.
    EXPECT_EQ(DumpText(back.GetRef()), DumpText(sent.GetRef()));
    EXPECT_EQ(back->Footprint(), sent->Footprint());
  }
}

TEST(TlsMessages, EveryClassAndVectorRoundTrips) {
  QuantumRegistry r;
  RegisterGenericQuanta(r);
  RegisterTlsQuanta(r);
  RoundTrip<QtTlsSetup>(r);
  RoundTrip<QtTlsRenegotiate>(r);
  RoundTrip<QtTlsNegotiated>(r);
  RoundTrip<QtTlsClientAuthQuery>(r);
  RoundTrip<QtTlsNegotiateReply>(r);
  RoundTrip<QtTlsNegotiateStart>(r);
  RoundTrip<QtTlsShutdown>(r);
  RoundTrip<QtTlsVersion>(r);
  RoundTrip<QtTlsSuite>(r);
  RoundTrip<QtTlsHello>(r);
  RoundTrip<QtTlsHelloAck>(r);
  RoundTrip<QtTlsAlertNotify>(r);
}

}  // namespace
