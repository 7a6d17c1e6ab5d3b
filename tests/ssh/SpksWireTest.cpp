// The public-key subsystem's packets on the channel: the bytes the writer
// makes, what the reader makes of a server's stream (text before the
// version packet, packets split anywhere, limits, malformed packets), and
// every packet type written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/client/managers/spks/SpksWire.h"
#include "tests/framework/MessageWireCheck.h"

using namespace wirecheck;

namespace {

using Result = SpksStreamReader::Result;

std::string S(const ncwstring& s) { return Narrow(s.AsSeq()); }

// EXPECT_TRUE does not stop the test, so after a refused packet the caller still gets the hex of
// whatever is in out, and the encoder's own error text stands in the failure message.
std::string Written(const QtSpksPacket& p) {
  datavect<unsigned char> out;
  ncwstring error;
  EXPECT_TRUE(EncodeSpksPacket(p, out, error)) << S(error);
  return ToHex(out);
}

// Besides the error text, this checks that a refused packet leaves no bytes behind, so a caller
// that sends out cannot put half a packet on the channel.
std::string WriteError(const QtSpksPacket& p) {
  datavect<unsigned char> out;
  ncwstring error;
  EXPECT_FALSE(EncodeSpksPacket(p, out, error));
  EXPECT_EQ(out.size(), 0u);
  return S(error);
}

// Everything the reader gives for the stream fed in chunks of the sizes
// given (cycled): one dump per packet, then "ERROR: <text>" or "MORE <n>"
// with the bytes still queued.
std::vector<std::string> Read(const std::vector<unsigned char>& stream, std::vector<size_t> chunks = {}) {
  // By default the stream goes in as one chunk. The 1 for an empty stream keeps the list free of a
  // zero size; if every size were 0, the loop below would feed nothing and never end.
  if (chunks.empty()) chunks.push_back(stream.size() ? stream.size() : 1);
  SpksStreamReader r;
  std::vector<std::string> got;
  size_t at = 0, k = 0;
  while (true) {
    RefPtr<QtSpksPacket> p;
    ncwstring error;
    // The reader is asked before anything is appended and again after each packet, so a chunk that
    // completes several packets is drained before the next chunk goes in. An empty reader must
    // therefore answer neither Packet nor Error.
    const Result res = r.Next(p, error);
    if (res == Result::Packet) {
      got.push_back(DumpText(p.GetRef()));
      continue;
    }
    // An error ends the run and the rest of the stream is not fed, so at most one ERROR entry
    // appears and no MORE entry follows it.
    if (res == Result::Error) {
      got.push_back("ERROR: " + S(error));
      return got;
    }
    if (at == stream.size()) break;
    // The sizes are used in turn and the last chunk is cut to what remains: sizes {3, 100} feed
    // 108 bytes as 3, 100, 3 and 2.
    const size_t n = std::min(chunks[k++ % chunks.size()], stream.size() - at);
    r.Append(SeqPtr<unsigned char>(stream.data() + at, n));
    at += n;
  }
  got.push_back("MORE " + std::to_string(r.Queued()));
  return got;
}

// Each piece is decoded by itself, so each must hold whole bytes. Spaced literals and the writer's
// own hex can be mixed.
std::vector<unsigned char> Cat(std::initializer_list<std::string> hexes) {
  std::vector<unsigned char> out;
  for (const std::string& h : hexes) {
    const std::vector<unsigned char> b = Hex(h);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A packet of the body given in hex: its length word, then the body.
std::string Pkt(const std::string& body) {
  // The bytes are counted after decoding because the body may contain blanks, which makes its text
  // length useless. The four-billion case below has a body of 4+9+4+1+4+4 = 26 bytes, so its
  // length word becomes 0000001a.
  const size_t n = Hex(body).size();
  char len[16];
  snprintf(len, sizeof len, "%08zx", n);
  return std::string(len) + body;
}

std::vector<unsigned char> Text(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// The length word 0F counts the 15 bytes after it: 4 for the name's length, 7 for the name and 4
// for the version number. The whole packet is 19 bytes.
const char* const kVersion2 = "00 00 00 0F 00 00 00 07 76 65 72 73 69 6F 6E 00 00 00 02";
const char* const kVersion2Dump =
    "QtSpksPacket:\n  m_type: SpksPacketType.Version\n  m_payload: QtSpksVersion:\n    m_version: 2";

// The writer is held against fixed bytes here, because writing and reading back cannot show a
// mistake that the writer and the reader share.
TEST(SpksWire, WriterBytes) {
  EXPECT_EQ(Written(QtSpksPacket(SpksPacketType::Version, RefPtrConst<QuantumS>(new QtSpksVersion(2)))),
            NormHex(kVersion2));
  // This type has no body, so a null payload is valid and the packet is just its name: 4 length
  // bytes and 4 letters make 8.
  EXPECT_EQ(Written(QtSpksPacket(SpksPacketType::List, nullptr)), NormHex("00 00 00 08 00 00 00 04 6C 69 73 74"));
  // A null attribute list is a count of 0; flags are 0 or 1.
  RefPtr<QtSpksAdd> add(new QtSpksAdd(Str(u"ab"), Bytes({0xC3}), true, nullptr));
  // Length 17 hex is 23: the name takes 4+3 bytes, the algorithm 4+2, the key 4+1, the overwrite
  // flag 1 and the attribute count 4.
  EXPECT_EQ(Written(QtSpksPacket(SpksPacketType::Add, add)),
            NormHex("00 00 00 17 00 00 00 03 61 64 64 00 00 00 02 61 62 00 00 00 01 C3 01 00 00 00 00"));
  RefPtr<QtSpksStatus> st(new QtSpksStatus(SpksStatusCode::KeyNotFound, Str(u"\u00e9"), Str(u"")));
  // String lengths count UTF-8 bytes, not characters: the single character U+00E9 is written with
  // length 2 and the bytes C3 A9. The empty last string still takes its 4 length bytes.
  EXPECT_EQ(Written(QtSpksPacket(SpksPacketType::Status, st)),
            NormHex("00 00 00 18 00 00 00 06 73 74 61 74 75 73 00 00 00 04 00 00 00 02 C3 A9 00 00 00 00"));
}

TEST(SpksWire, WriterRefusesWhatItCannotWrite) {
  // The body is null here too, yet the error speaks of the type alone and names no packet.
  EXPECT_EQ(WriteError(QtSpksPacket(static_cast<SpksPacketType>(8), nullptr)),
            "StrellSpksEncoder: Unrecognized packet type");
  EXPECT_EQ(WriteError(QtSpksPacket(SpksPacketType::Add, RefPtrConst<QuantumS>(new QtSpksVersion(2)))),
            "StrellSpksEncoder: Error encoding add packet:\n"
            "- The packet's body is missing or of another class than its type needs");
  // The body has the right class but lacks a required field, so the error names the field. A null
  // attribute list, by contrast, is accepted and written as a count of 0.
  EXPECT_EQ(
      WriteError(QtSpksPacket(SpksPacketType::Remove, RefPtrConst<QuantumS>(new QtSpksRemove(Str(u"a"), nullptr)))),
      "StrellSpksEncoder: Error encoding remove packet:\n- m_publicKey is missing");
  // A null body and a body of the wrong class give the same text, apart from the packet's name.
  EXPECT_EQ(WriteError(QtSpksPacket(SpksPacketType::Version, nullptr)),
            "StrellSpksEncoder: Error encoding version packet:\n"
            "- The packet's body is missing or of another class than its type needs");
}

// Every type written and read back gives the same packet; a null list reads
// back as an empty one.
TEST(SpksWire, EveryTypeReadsBack) {
  // The two attributes differ in their flag, and one has an empty value, so a reader that mixes up
  // the flag or loses its place after an empty value shows up in the dump.
  RefPtr<QtVectS<QtSpksAddAttribute>> addAttrs(new QtVectS<QtSpksAddAttribute>);
  addAttrs->Add(RefPtrConst<QtSpksAddAttribute>(new QtSpksAddAttribute(Str(u"comment"), Bytes({'h', 'i'}), true)));
  addAttrs->Add(RefPtrConst<QtSpksAddAttribute>(new QtSpksAddAttribute(Str(u"x"), Bytes({}), false)));
  RefPtr<QtVectS<QtSpksPublicKeyAttribute>> keyAttrs(new QtVectS<QtSpksPublicKeyAttribute>);
  keyAttrs->Add(RefPtrConst<QtSpksPublicKeyAttribute>(new QtSpksPublicKeyAttribute(Str(u"comment"), Bytes({1}))));
  // The values include edge cases: empty keys, text outside ASCII, a status code given as a bare
  // number and a list with no entries. A null attribute list is kept out, because the expected
  // dumps are taken from the packets as written and such a list comes back as an empty one.
  const std::vector<QtSpksPacket> packets = {
      QtSpksPacket(SpksPacketType::Version, RefPtrConst<QuantumS>(new QtSpksVersion(3))),
      QtSpksPacket(SpksPacketType::Add,
                   RefPtrConst<QuantumS>(new QtSpksAdd(Str(u"ssh-ed25519"), Bytes({0, 1, 2}), true, addAttrs))),
      QtSpksPacket(SpksPacketType::Remove, RefPtrConst<QuantumS>(new QtSpksRemove(Str(u"ssh-rsa"), Bytes({9})))),
      QtSpksPacket(SpksPacketType::List, nullptr),
      QtSpksPacket(SpksPacketType::ListAttributes, nullptr),
      QtSpksPacket(SpksPacketType::Status, RefPtrConst<QuantumS>(new QtSpksStatus(static_cast<SpksStatusCode>(77),
                                                                                  Str(u"d\u00fcr"), Str(u"en")))),
      QtSpksPacket(SpksPacketType::PublicKey,
                   RefPtrConst<QuantumS>(new QtSpksPublicKey(Str(u"ecdsa-sha2-nistp256"), Bytes({7, 7}), keyAttrs))),
      QtSpksPacket(SpksPacketType::PublicKey,
                   RefPtrConst<QuantumS>(new QtSpksPublicKey(
                       Str(u"k"), Bytes({}),
                       RefPtrConst<QtVectS<QtSpksPublicKeyAttribute>>(new QtVectS<QtSpksPublicKeyAttribute>)))),
      QtSpksPacket(SpksPacketType::Attribute, RefPtrConst<QuantumS>(new QtSpksAttribute(Str(u"comment"), true))),
  };
  std::vector<unsigned char> stream;
  std::vector<std::string> expected;
  for (const QtSpksPacket& p : packets) {
    const std::vector<unsigned char> b = Hex(Written(p));
    stream.insert(stream.end(), b.begin(), b.end());
    expected.push_back(DumpText(p));
  }
  // The reader waits for the version packet: put one in front.
  const std::vector<unsigned char> version = Hex(kVersion2);
  // The table itself starts with a version packet of number 3, so this also shows that a second
  // version packet is read like any other.
  stream.insert(stream.begin(), version.begin(), version.end());
  expected.insert(expected.begin(), kVersion2Dump);
  expected.push_back("MORE 0");
  EXPECT_EQ(Read(stream), expected);

  // Packets split at any byte read alike.
  for (size_t size = 1; size <= 23; ++size) EXPECT_EQ(Read(stream, {size}), expected) << size;
  // Here the stream arrives in two parts, with the second size cut down to the remainder. Every
  // possible boundary is tried, including those inside length words and names.
  for (size_t cut = 1; cut < stream.size(); ++cut) EXPECT_EQ(Read(stream, {cut, stream.size()}), expected) << cut;

  // A null attribute list reads back empty.
  const std::vector<unsigned char> nullList = Cat(
      {kVersion2, Written(QtSpksPacket(SpksPacketType::Add,
                                       RefPtrConst<QuantumS>(new QtSpksAdd(Str(u"a"), Bytes({}), false, nullptr))))});
  // Entry 0 is the version packet, so the add packet is entry 1.
  const std::string add = Read(nullList)[1];
  EXPECT_NE(add.find("    m_overwrite: false\n    m_attributes: QtVectS, 0 objects"), std::string::npos) << add;
}

// The 14 bytes held back are one less than the 15 that precede the version number (length word,
// name length, name), so the start of a header at the end of the input is not lost. The hello case
// contains a false start: its 00 00 00 0F and the next three bytes match the header, then 0F
// stands where 07 is needed. The search must resume inside those bytes, or it would miss the real
// packet.
TEST(SpksWire, ReaderSkipsToTheVersionPacket) {
  EXPECT_EQ(Read(Cat({"68 65 6c 6c 6f 0a 00 00 00 0F", kVersion2})),
            (std::vector<std::string>{kVersion2Dump, "MORE 0"}));
  // Text alone waits, holding at most 14 bytes, ...
  EXPECT_EQ(Read(Text("Welcome to the server\n")), (std::vector<std::string>{"MORE 14"}));
  // ... until 64 KiB have gone by without the header.
  std::vector<unsigned char> text(SpksStreamReader::kMaxBytesBeforeVersion, 'x');
  // The header starts after exactly 65536 bytes of text, the most that is allowed.
  const std::vector<unsigned char> atLimit = Cat({ToHex(text), kVersion2});
  // With chunks of 4096 the text fills exactly 16 of them, so the reader has passed the whole
  // allowance before it sees one byte of the header.
  EXPECT_EQ(Read(atLimit, {4096}), (std::vector<std::string>{kVersion2Dump, "MORE 0"}));
  text.push_back('x');
  // One more byte of text is too much even though, with chunks of 4096, the chunk that carries it
  // also holds the complete version packet. Fed byte by byte, the stream gets the same verdict, so
  // the limit does not depend on how the data arrives.
  const std::vector<unsigned char> pastLimit = Cat({ToHex(text), kVersion2});
  EXPECT_EQ(Read(pastLimit, {4096}).back(),
            "ERROR: StrellSpksDecoder: No version packet in the first 65536 bytes received");
  EXPECT_EQ(Read(pastLimit, {1}).back(),
            "ERROR: StrellSpksDecoder: No version packet in the first 65536 bytes received");
  // A first packet that is not the version packet is skipped like text.
  EXPECT_EQ(Read(Cat({"00 00 00 08 00 00 00 04 6C 69 73 74", "00 00 00 08 00 00 00 04 6C 69 73 74"})),
            (std::vector<std::string>{"MORE 14"}));
}

TEST(SpksWire, ReaderLimitsAndMalformedPackets) {
  struct Case {
    const char* name;
    std::string after;  // hex after the version packet
    std::string last;   // the reader's last word
  };
  // The size limit is 0x400000, or 4194304 bytes, and is judged from the length word alone: one
  // more is refused before any body arrives. The announced attribute counts are not refused as
  // such; the error comes from reading the name of the first attribute that is not there. Error
  // lines run from the innermost decoder outwards.
  const std::vector<Case> cases = {
      {"largest packet waits for its body", "00 40 00 00", "MORE 4"},
      {"one byte more is refused", "00 40 00 01", "ERROR: StrellSpksDecoder: The packet size received is too big"},
      {"empty packet", "00 00 00 00",
       "ERROR: StrellSpksDecoder: Error decoding packet type:\n- DecodeWord32(): premature end of input data\n"
       "- DecodeString(): failed at DecodeWord32()"},
      {"add announcing 3 attributes holding 2",
       Pkt("00 00 00 03 61 64 64 00 00 00 01 61 00 00 00 00 00 00 00 00 03"
           " 00 00 00 01 6E 00 00 00 00 01 00 00 00 01 6E 00 00 00 00 00"),
       "ERROR: StrellSpksDecoder: Error decoding add packet:\n- DecodeWord32(): premature end of input data\n"
       "- DecodeString(): failed at DecodeWord32()\n- DecodeWStrAsUtf8(): error decoding UTF-8 string"},
      {"publickey announcing four billion attributes",
       Pkt("00 00 00 09 70 75 62 6C 69 63 6B 65 79 00 00 00 01 61 00 00 00 00 FF FF FF FF"),
       "ERROR: StrellSpksDecoder: Error decoding publickey packet:\n- DecodeWord32(): premature end of input data\n"
       "- DecodeString(): failed at DecodeWord32()\n- DecodeWStrAsUtf8(): error decoding UTF-8 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = Read(Cat({kVersion2, c.after}));
    // Two entries mean that nothing of the malformed packet was handed out before the error. The
    // check also protects the indexing below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], kVersion2Dump);
    EXPECT_EQ(got[1], c.last);
  }
}

// An unknown name is no error: the packet is handed out with its name and remaining bytes, and
// reading goes on at the next length word. In the first one, length 0A is 4+3 for the name plus 3
// bytes of payload.
TEST(SpksWire, ReaderTakesUnknownNamesAndExtraBytes) {
  const std::vector<std::string> got = Read(Cat({kVersion2,
                                                 "00 00 00 0A 00 00 00 03 66 6F 6F 01 02 03",  // "foo" + 3 bytes
                                                 "00 00 00 04 00 00 00 00",                    // empty name
                                                 "00 00 00 0A 00 00 00 04 6C 69 73 74 AA BB",  // list + 2 bytes
                                                 "00 00 00 0B 00 00 00 04 4C 49 53 54 00 00 00"}));
  // The version packet, the four packets above and the closing MORE entry make six.
  ASSERT_EQ(got.size(), 6u);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the dump line open.
  EXPECT_EQ(got[1].rfind("QtSpksPacket:\n  m_type: SpksPacketType.Unrecognized\n  m_payload: QtSpksUnrecognized:\n"
                         "    m_type: QtStr, 'foo'\n    m_payload: QtBytes, 3 bytes\n      00000000   01 02 03 ",
                         0),
            0u)
      << got[1];
  EXPECT_NE(got[2].find("m_type: QtStr, ''"), std::string::npos) << got[2];
  // The two extra bytes are dropped, and the next packet is still found because the reader
  // advances by the length word, not by what the decoder used.
  EXPECT_EQ(got[3], "QtSpksPacket:\n  m_type: SpksPacketType.List\n  m_payload: null");
  // Names are compared exactly.
  EXPECT_NE(got[4].find("m_type: QtStr, 'LIST'"), std::string::npos) << got[4];
}

}  // namespace
