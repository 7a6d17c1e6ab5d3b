// The SFTP message classes in their internal encoding, their dumps, the
// enumeration texts and the family's registration.
#include <functional>

#include "sftp/messages/SftpEnums.h"
#include "tests/sftp/SftpTestUtil.h"

namespace {

using Maker = std::function<RefPtr<QuantumS>()>;

// Wraps the construction of a T in a callable, so the case tables can hold makers of unrelated
// classes in one field. Every call builds a new default object and hands it out through the base
// class.
template <class T>
Maker Default() {
  return [] { return RefPtr<QuantumS>(new T); };
}

// Encodes q into a growing vector and returns the bytes as hex. An encoder message fails the
// calling test here, so pass objects that are expected to encode cleanly. The codec result goes to
// r when the caller wants to compare the size as well.
std::string Internal(const QuantumS& q, CodecResult* r = nullptr) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult res = q.Encode(ctx);
  if (r) *r = res;
  EXPECT_TRUE(Messages(ctx).empty());
  return ToHex(out);
}

// The expected dump texts below depend on this indent: the fields of the outer object start after
// two spaces, those of an object nested in it after four.
std::string DumpText(const Quantum& q) { return Narrow(q.Dump(DumpIndent{2, 2}, false).AsSeq()); }

TEST(SftpRegistration, RegistersEveryClassAfterItsVector) {
  // Names without their common prefix. Each one yields two registered names, so the 35 entries
  // stand for 70: "Ace" gives "QtSftpAce" and "QtVectS[QtSftpAce]". A class added to the
  // registration has to be added here too.
  const char* const classes[] = {
      "Ace",    "Acl",     "ExtensionPair", "Attrs",    "Name",    "Packet",   "Init",    "Version", "Open",
      "Close",  "Read",    "Write",         "LStat",    "FStat",   "SetStat",  "FSetStat", "OpenDir", "ReadDir",
      "Remove", "MkDir",   "RmDir",         "RealPath", "Stat",    "Rename",   "ReadLink", "Symlink", "Link",
      "Block",  "Unblock", "Status",        "Handle",   "Data",    "Names",    "Extended", "ExtendedReply"};
  std::vector<std::string> expected;
  for (const char* c : classes) {
    expected.push_back(std::string("QtSftp") + c);
    expected.push_back(std::string("QtVectS[QtSftp") + c + "]");
  }
  // Both lists are sorted before they are compared, so the order of registration does not matter,
  // while a missing, surplus or doubled name still makes them differ.
  std::sort(expected.begin(), expected.end());

  QuantumRegistry r;
  RegisterSftpQuanta(r);
  std::vector<std::string> got;
  for (uint64_t i = 0; i < r.Count(); ++i) got.emplace_back(r.NameAt(i).data(), r.NameAt(i).size());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // Each factory makes an object of its own name.
  for (const std::string& name : expected) {
    // The name is looked up by pointer and length. The null check has to stop the test, because
    // the next line dereferences the object.
    RefPtr<QuantumS> q = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(q) << name;
    // An encoded packet carries its content's type name and the decoder creates the object from
    // it, so a factory registered under a wrong name would break the round trip of envelopes.
    EXPECT_EQ(std::string(q->GetTypeId().data(), q->GetTypeId().size()), name);
  }
}

// Default objects and objects built from values, in both directions.
TEST_F(SftpRegistryTest, InternalEncodingInBothDirections) {
  struct Case {
    const char* name;
    Maker make;
    const char* hex;
  };
  // These three are built once, outside the table. The lambdas capture the pointers by value,
  // which keeps the objects alive, and their makers return the same object on each call instead of
  // a new one.
  RefPtr<QtSftpStatus> status(new QtSftpStatus(2, Str(u"x"), Str(u"en"), RefPtr<QtBytes>()));
  RefPtr<QtSftpRead> read(new QtSftpRead(Bytes({1, 2}), 4294967296ull, 32768));
  RefPtr<QtSftpData> eofData(new QtSftpData(Bytes({}), true));
  // Each text starts with a big-endian count of the bytes after it. An absent string or object is
  // ffffffff, a present but empty one 00000000. In "packet with close" the count 0x1c is 28: id 4,
  // type 1, name length 4, the 11 letters of QtSftpClose, then the content's own count 4 and its
  // null handle 4. A packet without content has a name length of 0 and nothing after it.
  const Case cases[] = {
      {"ace", Default<QtSftpAce>(), "00 00 00 10 00000000 00000000 00000000 ffffffff"},
      {"attrs", Default<QtSftpAttrs>(),
       "00 00 00 76 00000000 05 0000000000000000 0000000000000000 00000000 00000000 ffffffff ffffffff 00000000"
       " 0000000000000000 00000000 0000000000000000 00000000 0000000000000000 00000000 ffffffff 00000000 00000000"
       " 00 ffffffff 00000000 ffffffff 0000000000000000 00000000 ffffffff"},
      {"packet", Default<QtSftpPacket>(), "00 00 00 09 00000000 00 00000000"},
      {"packet with close",
       [] { return RefPtr<QuantumS>(new QtSftpPacket(5, 4, RefPtr<QuantumS>(new QtSftpClose))); },
       "0000001c 00000005 04 0000000b 51745366747043 6c6f7365 00000004 ffffffff"},
      {"init", Default<QtSftpInit>(), "00000008 00000006 ffffffff"},
      {"version", Default<QtSftpVersion>(), "00000008 00000000 ffffffff"},
      {"open", Default<QtSftpOpen>(), "00000010 ffffffff 00000000 00000000 ffffffff"},
      {"write", Default<QtSftpWrite>(), "00000010 ffffffff 0000000000000000 ffffffff"},
      {"read", [=] { return RefPtr<QuantumS>(read.Get()); }, "00000012 00000002 0102 0000000100000000 00008000"},
      {"block", Default<QtSftpBlock>(), "00000018 ffffffff 0000000000000000 0000000000000000 00000000"},
      {"unblock", Default<QtSftpUnblock>(), "00000014 ffffffff 0000000000000000 0000000000000000"},
      {"open dir", Default<QtSftpOpenDir>(), "00000004 ffffffff"},
      {"lstat", Default<QtSftpLStat>(), "00000008 ffffffff 00000000"},
      {"set stat", Default<QtSftpSetStat>(), "00000008 ffffffff ffffffff"},
      {"rmdir /tmp", [] { return RefPtr<QuantumS>(new QtSftpRmDir(Str(u"/tmp"))); }, "00000008 00000004 2f746d70"},
      {"fstat", [] { return RefPtr<QuantumS>(new QtSftpFStat(Bytes({1, 2}), 1)); }, "0000000a 00000002 0102 00000001"},
      {"real path", Default<QtSftpRealPath>(), "00000009 ffffffff 01 ffffffff"},
      {"rename", Default<QtSftpRename>(), "0000000c ffffffff ffffffff 00000000"},
      {"symlink", Default<QtSftpSymlink>(), "00000008 ffffffff ffffffff"},
      {"link", [] { return RefPtr<QuantumS>(new QtSftpLink(nullptr, nullptr, true)); },
       "00000009 ffffffff ffffffff 01"},
      {"status", Default<QtSftpStatus>(), "00000010 00000000 ffffffff ffffffff ffffffff"},
      {"status 2", [=] { return RefPtr<QuantumS>(status.Get()); }, "00000013 00000002 00000001 78 00000002 656e ffffffff"},
      {"handle", [] { return RefPtr<QuantumS>(new QtSftpHandle(Bytes({1, 2, 3, 4}))); }, "00000008 00000004 01020304"},
      {"data eof", [=] { return RefPtr<QuantumS>(eofData.Get()); }, "00000005 00000000 01"},
      {"names", [] { return RefPtr<QuantumS>(new QtSftpNames(Vect<QtSftpName>({}), false)); }, "00000005 00000000 00"},
      {"extended", Default<QtSftpExtended>(), "00000008 ffffffff ffffffff"},
      {"extended reply", Default<QtSftpExtendedReply>(), "00000004 ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<QuantumS> q = c.make();
    CodecResult r;
    // The expected text goes through NormHex before the comparison, so the spaces in the table are
    // there for reading and may be placed freely.
    const std::string hex = Internal(q.GetRef(), &r);
    EXPECT_EQ(hex, NormHex(c.hex));
    // The reported size includes the four bytes of the leading count: the default ace reports 20,
    // not 16.
    EXPECT_EQ(r.size, Hex(c.hex).size());
    // Back again: a fresh object of the class reads all of it and writes
    // the same bytes.
    RefPtr<QuantumS> back = m_registry.Create(q->GetTypeId());
    // The decoder is fed the bytes of the table, not those just written, so reading is checked
    // against the expected layout even when the encoder is wrong.
    const std::vector<unsigned char> bytes = Hex(c.hex);
    StaticDecodeContext in(bytes.data(), bytes.size());
    const CodecResult d = back->Decode(in);
    EXPECT_TRUE(d.ok) << testing::PrintToString(Messages(in));
    EXPECT_EQ(d.size, bytes.size());
    // Equal bytes and equal dumps together show that the fields came back. The registry made a
    // default object, so a field that Decode skipped would keep its default and show up in the
    // cases that use other values.
    EXPECT_EQ(Internal(back.GetRef()), hex);
    EXPECT_EQ(DumpText(back.GetRef()), DumpText(q.GetRef()));
  }
}

TEST_F(SftpRegistryTest, EnvelopeDecodeFailuresAndNormalisedBooleans) {
  // An unregistered content name fails alone and leaves the content.
  const std::vector<unsigned char> unknown = Hex("00000011 00000005 04 00000004 51745858 00000000");
  // The packet starts with id 1, type 1 and an Init content, all different from the input's id 5
  // and type 4. That way the checks below can tell a field that was overwritten from one that was
  // left alone.
  RefPtr<QtSftpPacket> p(new QtSftpPacket(1, 1, RefPtr<QuantumS>(new QtSftpInit)));
  StaticDecodeContext in(unknown.data(), unknown.size());
  EXPECT_FALSE(p->Decode(in).ok);
  // The input names its content "QtXX", a name the family does not register.
  EXPECT_EQ(Messages(in), std::vector<std::string>{"Unrecognized quantum type ID decoded for m_content in QtSftpPacket::Decode()"});
  EXPECT_EQ(p->m_id, 5u);
  EXPECT_EQ(p->m_type, 4);
  // Id and type were already replaced when the content failed, so after a failed Decode the object
  // can hold a mix of new and old fields.
  EXPECT_TRUE(QtSftpInit::Cast(p->m_content));

  // A READ body that ends after the offset keeps what was decoded.
  const std::vector<unsigned char> shortRead = Hex("0000000e 00000002 0102 0000000000000009");
  // The count of 14 covers the handle (4 + 2) and the offset (8), which leaves no byte for the
  // length field.
  RefPtr<QtSftpRead> r(new QtSftpRead);
  StaticDecodeContext in2(shortRead.data(), shortRead.size());
  EXPECT_FALSE(r->Decode(in2).ok);
  // Messages run from the inside out: first the primitive that ran out of input, then the class
  // and field that were being read.
  EXPECT_EQ(Messages(in2), (std::vector<std::string>{"DecodeWord32(): premature end of input data",
                                                     "Error decoding m_length in QtSftpRead::Decode()"}));
  EXPECT_EQ(r->m_offset, 9u);

  // Any non-zero boolean reads true and is written back as 01.
  const std::vector<unsigned char> link = Hex("00000009 ffffffff ffffffff 02");
  RefPtr<QtSftpLink> l(new QtSftpLink);
  StaticDecodeContext in3(link.data(), link.size());
  ASSERT_TRUE(l->Decode(in3).ok);
  EXPECT_EQ(Internal(l.GetRef()), NormHex("00000009 ffffffff ffffffff 01"));
}

TEST(SftpMessageDumps, NamesEnumerationsAndNesting) {
  // Type 0 has no name, so the dump falls back to the number after the prefix, while type 4 below
  // prints as Close.
  EXPECT_EQ(DumpText(QtSftpPacket()), "QtSftpPacket:\n  m_id: 0\n  m_type: SftpPacket.0\n  m_content: null");
  EXPECT_EQ(DumpText(QtSftpPacket(0, 4, RefPtr<QuantumS>(new QtSftpClose))),
            "QtSftpPacket:\n  m_id: 0\n  m_type: SftpPacket.Close\n  m_content: QtSftpClose:\n    m_handle: null");
  EXPECT_EQ(DumpText(QtSftpRealPath()),
            "QtSftpRealPath:\n  m_originalPath: null\n  m_controlByte: SftpRealPath.NoCheck\n  m_composePaths: null");
  // The text is cut at 47 characters, exactly the length of the expected beginning, so the lines
  // for the absent members are not compared. Changing the expected text means changing this
  // number.
  EXPECT_EQ(DumpText(QtSftpStatus(99, nullptr, nullptr, nullptr)).substr(0, 47),
            "QtSftpStatus:\n  m_statusCode: SftpStatusCode.99");
  QtSftpAttrs attrs;
  // The line breaks on both sides make the search match a whole line, so "SftpType.10" could not
  // be satisfied by a longer number.
  EXPECT_NE(DumpText(attrs).find("\n  m_type: SftpType.Unknown\n"), std::string::npos);
  attrs.m_type = 10;
  EXPECT_NE(DumpText(attrs).find("\n  m_type: SftpType.10\n"), std::string::npos);
  QtSftpAce ace(4, 0, 0, nullptr);
  EXPECT_NE(DumpText(ace).find("m_type: SftpAceType.4"), std::string::npos);
  QtSftpName name(Str(u"a"), RefPtr<QtSftpAttrs>(new QtSftpAttrs));
  EXPECT_NE(DumpText(name).find("  m_attrs: QtSftpAttrs:\n    m_validAttrFlags: 0"), std::string::npos);
}

TEST(SftpEnums, TextsAndNames) {
  struct Case {
    ncwstring got;
    const char* want;
  };
  // Numbers without a name are tried next to named ones: 32 after status code 31, 106 after packet
  // type 105, and 0. The full texts carry the enumeration's prefix, the short ones leave it out,
  // and both fall back to the decimal number.
  const Case cases[] = {
      {SftpStatusCodeText(2), "SftpStatusCode.NoSuchFile"},
      {SftpStatusCodeText(32), "SftpStatusCode.32"},
      {SftpStatusCodeShortText(31), "NoMatchingByteRangeLock"},
      {SftpStatusCodeShortText(100), "100"},
      {SftpPacketText(105), "SftpPacket.Attrs"},
      {SftpPacketText(201), "SftpPacket.ExtendedReply"},
      {SftpPacketText(24), "SftpPacket.24"},
      {SftpPacketText(0), "SftpPacket.0"},
      {SftpPacketText(106), "SftpPacket.106"},
      {SftpTypeText(5), "SftpType.Unknown"},
      {SftpTypeText(0), "SftpType.0"},
      {SftpAceTypeText(0), "SftpAceType.AccessAllowed"},
      {SftpRealPathText(3), "SftpRealPath.StatAlways"},
      {SftpRealPathText(0), "SftpRealPath.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.got), c.want);
  // Unlike the short text, which turns 100 into "100", the bare name is empty for a code without a
  // name, so a caller can detect that case.
  EXPECT_EQ(SftpStatusCodeBareName(4294967295u).size(), 0u);
  EXPECT_EQ(Narrow(SftpStatusCodeBareName(0)), "Ok");
}

}  // namespace

namespace {

// The vectors of SFTP messages: items without a count, read until the total
// size is used; a failing item is named by its position.
TEST_F(SftpRegistryTest, MessageVectors) {
  // The total of 20 is one ace: its own count (4) and the 16 bytes that count announces. With the
  // vector's leading total this makes the 24 bytes expected below.
  const std::vector<unsigned char> one = Hex("00000014 00000010 000000000000000000000000 ffffffff");
  RefPtr<QtVectS<QtSftpAce>> aces(new QtVectS<QtSftpAce>);
  StaticDecodeContext in(one.data(), one.size());
  const CodecResult r = aces->Decode(in);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.size, 24u);
  ASSERT_EQ(aces->Size(), 1u);
  EXPECT_FALSE(aces->At(0)->m_who);
  // The vector's footprint includes the items it holds, on top of that of an empty vector.
  EXPECT_EQ(aces->Footprint(), QtVectS<QtSftpAce>().Footprint() + aces->At(0)->Footprint());

  // Two more bytes inside the total are the start of an item that fails.
  const std::vector<unsigned char> torn = Hex("00000016 00000010 000000000000000000000000 ffffffff 0000");
  RefPtr<QtVectS<QtSftpAce>> aces2(new QtVectS<QtSftpAce>);
  StaticDecodeContext in2(torn.data(), torn.size());
  EXPECT_FALSE(aces2->Decode(in2).ok);
  // Positions start at 0, so "item 1" is the second item. It fails at its own count, which needs
  // four bytes where two are left.
  EXPECT_EQ(Messages(in2), (std::vector<std::string>{"DecodeWord32(): premature end of input data",
                                                     "Error decoding data size in QtSftpAce::Decode()",
                                                     "Error decoding item 1 in QtVectS::Decode()"}));
  // The item decoded before the failure stays in the vector.
  EXPECT_EQ(aces2->Size(), 1u);

  // Any registered vector of the family travels inside an envelope.
  RefPtr<QtVectS<QtSftpHandle>> handles(new QtVectS<QtSftpHandle>);
  handles->Add(RefPtr<QtSftpHandle>(new QtSftpHandle(Bytes({9}))));
  // The type is 0 on purpose of no message class: decoding the envelope finds the content's class
  // by the written name and does not need a matching type.
  QtSftpPacket p(1, 0, RefPtr<QuantumS>(handles.Get()));
  const std::vector<unsigned char> wire = Hex(Internal(p));
  RefPtr<QtSftpPacket> back(new QtSftpPacket);
  StaticDecodeContext in3(wire.data(), wire.size());
  ASSERT_TRUE(back->Decode(in3).ok);
  // The dump walks into the nested vector and its handle, so equal texts cover the content as well
  // as the envelope's own fields.
  EXPECT_EQ(DumpText(back.GetRef()), DumpText(p));
  EXPECT_NE(DumpText(p).find("m_content: QtVectS, 1 objects\n    [0] QtSftpHandle:"), std::string::npos);
}

}  // namespace
