// Packets of every layout through the decoder and the encoder, per version:
// framing and results, the translations between versions and the failures
// a peer's bytes can cause.
#include "sftp/codec/SftpPacketLayout.h"
#include "tests/sftp/SftpTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

TEST(SftpDecoderFraming, ResultsAndConsumption) {
  struct Case {
    const char* name;
    std::string hex;
    uint32_t limit;
    int result;
    uint64_t consumed;
    Msgs messages;
  };
  const Case cases[] = {
      {"three bytes", "000000", 0x800000, SftpDecoder::kIncomplete, 0, {}},
      {"one byte short", "00000005 04 000000", 0x800000, SftpDecoder::kIncomplete, 0, {}},
      {"above the limit", "00800001 04", 0x800000, SftpDecoder::kTooLong, 0, {}},
      {"length 0", "00000000", 0x800000, SftpDecoder::kBadHeader, 4,
       {"DecodeByte(): premature end of input data", "Failed at decoding packet type"}},
      {"no request id", "00000003 04 0000", 0x800000, SftpDecoder::kBadHeader, 7,
       {"DecodeWord32(): premature end of input data", "Failed at decoding packet ID"}},
      {"unknown type", "00000006 63 00000009 ff", 0x800000, SftpDecoder::kUnknownType, 10, {}},
      {"body short", "00000009 04 00000001 00000008", 0x800000, SftpDecoder::kBadBody, 13,
       {"DecodeString(): premature end of input data", "SftpPacket.Close: failed at decoding handle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = DecodePacket(3, c.hex, 0, c.limit);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_EQ(d.messages, c.messages);
    EXPECT_FALSE(d.packet->m_content);
  }
  // A length equal to the limit is accepted.
  Decoded d = DecodePacket(3, "00000009 04 00000001 00000000", 9);
  EXPECT_EQ(d.result, SftpDecoder::kDecoded);
  Decoded unknown = DecodePacket(3, "00000006 63 00000009 ff");
  EXPECT_EQ(unknown.packet->m_type, 99);
  EXPECT_EQ(unknown.packet->m_id, 9u);
}

// Requests and replies whose layout is the same in every version: the
// packet's bytes, and the encoder writes exactly these bytes again.
TEST(SftpPacketLayouts, SameBytesBothWays) {
  struct Case {
    const char* name;
    uint32_t version;
    std::string body;  // type, id and body
  };
  const std::string attrs3 = "0000000f 0000000000000100 000003e8 00000064 000081a4 00000001 00000002";
  const Case cases[] = {
      {"init", 3, "01 00000003"},
      {"version with extensions", 3, "02 00000003 00000001 61 00000001 31 00000001 62 00000000"},
      {"open v3", 3, "03 00000007 00000001 66 0000001a 00000004 000001a4"},
      {"open v5", 5, "03 00000007 00000001 66 00000106 0000001a 00000000 05"},
      {"close", 3, "04 00000007 00000002 0102"},
      {"read", 6, "05 00000007 00000002 0102 0000000100000000 00008000"},
      {"write", 3, "06 00000007 00000002 0102 0000000000000010 00000003 616263"},
      {"lstat v3", 3, "07 00000007 00000002 2f61"},
      {"fstat v4", 4, "08 00000007 00000002 0102 0000000d"},
      // A request carries the permissions as they are (no file type).
      {"setstat", 3, "09 00000007 00000002 2f61 0000000f 0000000000000100 000003e8 00000064 000001a4 00000001 00000002"},
      {"fsetstat v6", 6, "0a 00000007 00000002 0102 00000004 01 000001a4"},
      {"opendir", 3, "0b 00000007 00000001 2f"},
      {"readdir", 3, "0c 00000007 00000002 0102"},
      {"remove", 3, "0d 00000007 00000001 61"},
      {"mkdir", 3, "0e 00000007 00000001 64 00000004 000001ff"},
      {"rmdir", 3, "0f 00000007 00000001 64"},
      {"realpath v3", 3, "10 00000007 00000001 2e"},
      {"realpath v6", 6, "10 00000007 00000001 2e 02 00000001 61 00000001 62"},
      {"stat v6", 6, "11 00000007 00000001 2f 0000ffff"},
      {"rename v3", 3, "12 00000007 00000001 61 00000001 62"},
      {"rename v5", 5, "12 00000007 00000001 61 00000001 62 00000001"},
      {"readlink", 3, "13 00000007 00000001 6c"},
      {"link v6", 6, "15 00000007 00000001 6c 00000001 74 00"},
      {"block v6", 6, "16 00000007 00000002 0102 0000000000000001 0000000100000000 00000003"},
      {"unblock v6", 6, "17 00000007 00000002 0102 0000000000000001 0000000000000002"},
      {"status v3", 3, "65 00000007 00000002 00000004 6e6f7065 00000002 656e"},
      {"status v2", 2, "65 00000007 00000002"},
      {"status v5 with error-specific data", 5, "65 00000007 00000001 00000000 00000000 abcd"},
      {"handle", 3, "66 00000007 00000001 00"},
      {"data", 3, "67 00000007 00000003 616263"},
      {"data v6 eof", 6, "67 00000007 00000003 616263 01"},
      {"names v4", 4, "68 00000007 00000001 00000001 61 00000004 01 000001a4"},
      {"names v6 end of list", 6, "68 00000007 00000000 01"},
      {"attrs v3", 3, "69 00000007 " + attrs3},
      {"extended", 3, "c8 00000007 00000003 612e62 0102"},
      {"extended reply", 3, "c9 00000007 0a0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Frame(c.body);
    Decoded d = DecodePacket(c.version, wire);
    ASSERT_EQ(d.result, SftpDecoder::kDecoded) << testing::PrintToString(d.messages);
    EXPECT_EQ(d.consumed, Hex(wire).size());
    Encoded e = EncodePacket(c.version, d.packet.GetRef());
    EXPECT_EQ(e.result, SftpEncoder::kEncoded) << testing::PrintToString(e.messages);
    EXPECT_EQ(e.hex, NormHex(wire));
  }
}

TEST(SftpPacketLayouts, WhatTheDecoderFillsIn) {
  // STAT of versions 2 and 3 asks for everything the block can carry.
  Decoded d = DecodePacket(3, Frame("11 00000001 00000001 2f"));
  EXPECT_EQ(d.As<QtSftpStat>().m_flags, 0x8000002Fu);
  // Status without texts: present and empty; below 5 no error data.
  d = DecodePacket(5, Frame("65 00000001 00000002"));
  EXPECT_EQ(Text(d.As<QtSftpStatus>().m_errMsgUnsanitized), "");
  EXPECT_EQ(d.As<QtSftpStatus>().m_errorSpecific->GetData().size(), 0u);
  // Rename v5 without flags, DATA v6 without eof, REALPATH v6 without
  // control byte.
  d = DecodePacket(5, Frame("12 00000001 00000001 61 00000001 62"));
  EXPECT_EQ(d.As<QtSftpRename>().m_flags, 0u);
  d = DecodePacket(6, Frame("67 00000001 00000000"));
  EXPECT_FALSE(d.As<QtSftpData>().m_endOfFile);
  d = DecodePacket(6, Frame("10 00000001 00000001 2e"));
  EXPECT_EQ(d.As<QtSftpRealPath>().m_controlByte, 1);
  EXPECT_EQ(d.As<QtSftpRealPath>().m_composePaths->Size(), 0u);
  // Version 3 INIT: pairs only while 9 bytes remain; version 6: none.
  d = DecodePacket(3, Frame("01 00000003 00000001 61 00000000 0102030405060708"));
  EXPECT_EQ(d.As<QtSftpInit>().m_extensions->Size(), 1u);
  d = DecodePacket(3, Frame("01 00000006 00000001 61 00000000"));
  EXPECT_EQ(d.As<QtSftpInit>().m_extensions->Size(), 0u);
  // An OPEN with two bytes more than its fields need.
  d = DecodePacket(3, Frame("03 00000001 00000001 66 00000001 00000000 abcd"));
  EXPECT_EQ(d.result, SftpDecoder::kDecoded);
}

TEST(SftpPacketLayouts, OpenFlagTranslation) {
  struct Case {
    uint32_t pflags;
    uint32_t flags;
    uint32_t access;
  };
  const Case fromWire[] = {
      {0x09, 3, 0x81},        {0x26, 0x1A, 0x106 | 0x102}, {0x28, 0, 0},    {0x18, 1, 0},
      {0x10, 4, 0},           {0x20, 2, 0},               {0x41, 0x22, 0x81}, {0x103, 2, 0x81 | 0x102},
  };
  for (const Case& c : fromWire) {
    uint32_t access, flags;
    SftpPflagsToOpen(c.pflags & 0xFF, &access, &flags);
    EXPECT_EQ(flags, c.flags) << c.pflags;
    EXPECT_EQ(access, c.access) << c.pflags;
  }
  // The writer: disposition, access and append; text only from version 4.
  uint32_t p;
  EXPECT_TRUE(SftpOpenToPflags(3, 0x81, 3, &p));
  EXPECT_EQ(p, 0x09u);
  EXPECT_TRUE(SftpOpenToPflags(3, 0x102, 0x18 | 2, &p));
  EXPECT_EQ(p, 0x06u);
  EXPECT_TRUE(SftpOpenToPflags(4, 0x81, 0x20 | 2, &p));
  EXPECT_EQ(p, 0x41u);
  QtSftpPacket text(1, kSftpOpen,
                    RefPtr<QuantumS>(new QtSftpOpen(Str(u"f"), 0x81, 0x22, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
  Encoded e = EncodePacket(3, text);
  EXPECT_EQ(e.result, SftpEncoder::kNotExpressible);
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(EncodePacket(4, text).hex, NormHex(Frame("03 00000001 00000001 66 00000041 00000000 05")));
}

TEST(SftpPacketLayouts, StatusCodesPerVersion) {
  struct Case {
    uint32_t version;
    uint32_t code;
    uint32_t options;
    uint32_t written;
  };
  const Case cases[] = {{3, 10, 0, 2},  {4, 10, 0, 10}, {6, 10, 0, 10}, {6, 10, 2, 2},  {3, 9, 0, 4},
                        {3, 11, 0, 4},  {3, 8, 0, 8},   {4, 13, 0, 13}, {4, 14, 0, 4},  {4, 17, 0, 4},
                        {5, 17, 0, 17}, {5, 18, 0, 4},  {6, 31, 0, 31}, {6, 99, 0, 99}, {2, 10, 0, 2}};
  for (const Case& c : cases) {
    QtSftpPacket p(5, kSftpStatus, RefPtr<QuantumS>(new QtSftpStatus(c.code, Str(u""), Str(u""), nullptr)));
    Encoded e = EncodePacket(c.version, p, c.options);
    ASSERT_EQ(e.result, 0);
    const std::vector<unsigned char> b = Hex(e.hex);
    EXPECT_EQ(b[12], c.written) << c.version << " " << c.code;
  }
  // The whole packets of two versions.
  QtSftpPacket ok(5, kSftpStatus, RefPtr<QuantumS>(new QtSftpStatus(0, Str(u""), Str(u""), nullptr)));
  EXPECT_EQ(EncodePacket(3, ok).hex, NormHex("00000011 65 00000005 00000000 00000000 00000000"));
  EXPECT_EQ(EncodePacket(2, ok).hex, NormHex("00000009 65 00000005 00000000"));
}

TEST(SftpPacketLayouts, LinksBothWays) {
  // SYMLINK arrives as a LINK; the OpenSSH family sends the existing path
  // first.
  const std::string symlink = Frame("14 00000001 00000001 74 00000001 6c");
  for (uint32_t options : {0u, uint32_t(SftpDecoder::kSymlinkExistingFirst)}) {
    Decoded d = DecodePacket(3, symlink, options);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.packet->m_type, kSftpLink);
    const QtSftpLink& l = d.As<QtSftpLink>();
    EXPECT_TRUE(l.m_symlink);
    EXPECT_EQ(Text(l.m_existingPath), options ? "t" : "l");
    EXPECT_EQ(Text(l.m_newLinkPath), options ? "l" : "t");
  }
  // Writing: version 6 makes a SYMLINK a LINK; below 6 a symbolic LINK
  // goes out as SYMLINK and a hard one cannot.
  QtSftpPacket sym(1, kSftpSymlink, RefPtr<QuantumS>(new QtSftpSymlink(Str(u"n"), Str(u"e"))));
  EXPECT_EQ(EncodePacket(6, sym).hex, NormHex(Frame("15 00000001 00000001 6e 00000001 65 01")));
  EXPECT_EQ(EncodePacket(3, sym).hex, NormHex(Frame("14 00000001 00000001 6e 00000001 65")));
  EXPECT_EQ(EncodePacket(2, sym).result, SftpEncoder::kNotExpressible);
  QtSftpPacket soft(1, kSftpLink, RefPtr<QuantumS>(new QtSftpLink(Str(u"n"), Str(u"e"), true)));
  EXPECT_EQ(EncodePacket(5, soft).hex, NormHex(Frame("14 00000001 00000001 6e 00000001 65")));
  QtSftpPacket hard(1, kSftpLink, RefPtr<QuantumS>(new QtSftpLink(Str(u"n"), Str(u"e"), false)));
  Encoded e = EncodePacket(5, hard);
  EXPECT_EQ(e.result, SftpEncoder::kNotExpressible);
  EXPECT_EQ(e.hex, "");
}

TEST(SftpPacketLayouts, WhatOlderVersionsCannotCarry) {
  QtSftpPacket block(1, kSftpBlock, RefPtr<QuantumS>(new QtSftpBlock(Bytes({1}), 0, 1, 0)));
  EXPECT_EQ(EncodePacket(5, block).result, SftpEncoder::kNotExpressible);
  QtSftpPacket readlink(1, kSftpReadLink, RefPtr<QuantumS>(new QtSftpReadLink(Str(u"l"))));
  EXPECT_EQ(EncodePacket(2, readlink).result, SftpEncoder::kNotExpressible);
  // REALPATH below 6: the compose paths folded into one path; a control
  // byte other than NoCheck cannot be written.
  auto real = [](const char16_t* original) {
    return RefPtr<QtSftpRealPath>(new QtSftpRealPath(Str(original), Vect<QtStr>({Str(u"b"), Str(u"c")})));
  };
  for (const char16_t* original : {u"/home/a/", u"/home/a"}) {
    QtSftpPacket p(1, kSftpRealPath, RefPtr<QuantumS>(real(original).Get()));
    Decoded d = DecodePacket(3, EncodePacket(3, p).hex);
    EXPECT_EQ(Text(d.As<QtSftpRealPath>().m_originalPath), "/home/a/b/c");
  }
  RefPtr<QtSftpRealPath> statIf = real(u"/");
  statIf->m_controlByte = 2;
  QtSftpPacket p(1, kSftpRealPath, RefPtr<QuantumS>(statIf.Get()));
  EXPECT_EQ(EncodePacket(5, p).result, SftpEncoder::kNotExpressible);
  EXPECT_EQ(EncodePacket(6, p).result, SftpEncoder::kEncoded);
  // STAT flags a version cannot carry are dropped.
  QtSftpPacket stat(1, kSftpStat, RefPtr<QuantumS>(new QtSftpStat(Str(u"/"), 0xFFFF)));
  EXPECT_EQ(EncodePacket(4, stat).hex, NormHex(Frame("11 00000001 00000001 2f 000001ff")));
  EXPECT_EQ(EncodePacket(5, stat).hex, NormHex(Frame("11 00000001 00000001 2f 000003ff")));
  EXPECT_EQ(EncodePacket(3, stat).hex, NormHex(Frame("11 00000001 00000001 2f")));
}

TEST(SftpEncoder, LimitsAndOptions) {
  // A DATA reply exactly at the maximum is written; one byte more is not.
  std::vector<unsigned char> payload(1000, 0x5A);
  QtSftpPacket data(1, kSftpData, RefPtr<QuantumS>(new QtSftpData(Bytes(payload), true)));
  EXPECT_EQ(EncodePacket(6, data, 0, 1 + 4 + 4 + 1000 + 1).result, SftpEncoder::kEncoded);
  Encoded e = EncodePacket(6, data, 0, 1 + 4 + 4 + 1000);
  EXPECT_EQ(e.result, SftpEncoder::kTooLong);
  EXPECT_EQ(e.hex, "");
  // Option 0x8: no end-of-file flag; versions below 6 never carry it.
  EXPECT_EQ(Hex(EncodePacket(6, data, SftpEncoder::kNoEndOfFileFlag).hex).size(), 4u + 9 + 1000);
  EXPECT_EQ(Hex(EncodePacket(5, data).hex).size(), 4u + 9 + 1000);
  EXPECT_EQ(Hex(EncodePacket(6, data).hex).back(), 1);
  // Option 0x1: the long name is the file name.
  RefPtr<QtSftpName> n(new QtSftpName(Str(u"f"), RefPtr<QtSftpAttrs>(new QtSftpAttrs)));
  QtSftpPacket names(2, kSftpNames, RefPtr<QuantumS>(new QtSftpNames(Vect<QtSftpName>({n}), true)));
  EXPECT_EQ(EncodePacket(3, names, SftpEncoder::kLongNameIsFileName).hex,
            NormHex(Frame("68 00000002 00000001 00000001 66 00000001 66 00000004 000001b0")));
  // A content of another class than the type names is refused.
  QtSftpPacket wrong(1, kSftpClose, RefPtr<QuantumS>(new QtSftpOpenDir(Str(u"/"))));
  e = EncodePacket(3, wrong);
  EXPECT_EQ(e.result, SftpEncoder::kFieldFailed);
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(EncodePacket(3, QtSftpPacket(1, 99, nullptr)).result, SftpEncoder::kUnknownType);
  // A required path that is absent fails the ensure check.
  QtSftpPacket noPath(1, kSftpOpenDir, RefPtr<QuantumS>(new QtSftpOpenDir));
  EXPECT_THROW(EncodePacket(3, noPath), std::exception);
  // Only a whole packet reaches a context that has too little room.
  unsigned char small[16];
  StaticEncodeContext tight(small, sizeof small);
  EXPECT_EQ(SftpEncoder::Encode(tight, 6, 0x800000, data, 0), SftpEncoder::kFieldFailed);
  EXPECT_EQ(tight.Size(), 0u);
  EXPECT_EQ(Messages(tight).back(), "Failed at encoding SFTP packet");
}

// In pieces, a packet is the same bytes as Encode's: a large payload is
// shown where it lies, not copied; a small one and other packets come whole
// in the head. Failures are Encode's.
TEST(SftpEncoder, PiecesAreTheSameBytes) {
  struct Case {
    uint32_t version;
    size_t size;
    bool eof;
    bool bulk;
  } cases[] = {{3, 10000, true, true}, {6, 10000, true, true}, {6, 10000, false, true}, {6, 10, true, false}};
  for (const Case& c : cases) {
    std::vector<unsigned char> payload(c.size);
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<unsigned char>(i * 13);
    RefPtr<QtBytes> bytes = Bytes(payload);
    QtSftpPacket data(9, kSftpData, RefPtr<QuantumS>(new QtSftpData(bytes, c.eof)));
    datavect<unsigned char> head, tail;
    SeqPtr<unsigned char> bulk;
    BvectEncodeContext msgs;
    ASSERT_EQ(SftpEncoder::EncodePieces(head, bulk, tail, msgs, c.version, SftpEncoder::kServerMaximum, data, 0),
              SftpEncoder::kEncoded);
    datavect<unsigned char> joined;
    joined.append(head.data(), head.size());
    joined.append(bulk.data(), bulk.size());
    joined.append(tail.data(), tail.size());
    EXPECT_EQ(ToHex(joined), EncodePacket(c.version, data).hex) << c.version << " " << c.size;
    EXPECT_EQ(bulk.data() == bytes->GetData().data(), c.bulk);
    EXPECT_EQ(tail.size(), c.bulk && c.version >= 6 && c.eof ? 1u : 0u);
  }
  std::vector<unsigned char> payload(1000, 0x5A);
  QtSftpPacket data(1, kSftpData, RefPtr<QuantumS>(new QtSftpData(Bytes(payload), true)));
  datavect<unsigned char> head, tail;
  SeqPtr<unsigned char> bulk;
  BvectEncodeContext msgs;
  EXPECT_EQ(SftpEncoder::EncodePieces(head, bulk, tail, msgs, 6, 1 + 4 + 4 + 1000, data, 0), SftpEncoder::kTooLong);
  EXPECT_TRUE(head.empty());
}

TEST(SftpDecoder, NamesAndOwnersFromLongNames) {
  const std::string entry = "00000001 61 00000032 64727778722d78722d7820202032202020616c6963652020207374616666202034303936204a616e20203120303030302061";
  // UIDGID without OWNERGROUP: owner and group from the long name's words.
  Decoded d = DecodePacket(3, Frame("68 00000001 00000001 " + entry + " 00000002 000003e8 00000064"));
  ASSERT_EQ(d.result, 0) << testing::PrintToString(d.messages);
  const QtSftpAttrs& a = d.As<QtSftpNames>().m_names->At(0)->m_attrs.GetRef();
  EXPECT_EQ(Text(a.m_owner), "alice");
  EXPECT_EQ(Text(a.m_group), "staff");
  EXPECT_EQ(a.m_validAttrFlags, 0x82u);
  // Without UIDGID the long name is ignored; so is a long name of two words.
  d = DecodePacket(3, Frame("68 00000001 00000001 " + entry + " 00000000"));
  EXPECT_FALSE(d.As<QtSftpNames>().m_names->At(0)->m_attrs->m_owner);
  d = DecodePacket(3, Frame("68 00000001 00000001 00000001 61 00000003 612062 00000002 00000001 00000002"));
  EXPECT_EQ(d.As<QtSftpNames>().m_names->At(0)->m_attrs->m_validAttrFlags, 2u);

  // A count the packet cannot hold fails before anything is allocated for
  // it; a count of 2 with one entry fails at the missing entry.
  d = DecodePacket(3, Frame("68 00000001 ffffffff 00000001 61"));
  EXPECT_EQ(d.result, SftpDecoder::kBadBody);
  EXPECT_EQ(d.messages.back(), "SftpPacket.Names: failed at decoding count");
  d = DecodePacket(4, Frame("68 00000001 00000002 00000001 61 00000000 05 00000000 00000001"));
  EXPECT_EQ(d.result, SftpDecoder::kBadBody);
  EXPECT_EQ(d.messages.back(), "SftpPacket.Names: failed at decoding attributes");
  d = DecodePacket(4, Frame("68 00000001 00000002 00000001 61 00000000 05 00000009 0000"));
  EXPECT_EQ(d.messages.back(), "SftpPacket.Names: failed at decoding file name");
}

TEST(SftpDecoder, BodyFailureMessages) {
  struct Case {
    uint32_t version;
    std::string body;
    Msgs last2;
  };
  const Case cases[] = {
      {3, "03 00000001 00000001 66 0000", {"DecodeWord32(): premature end of input data", "SftpPacket.Open: failed at decoding pflags"}},
      {5, "03 00000001 00000001 66 00000001", {"DecodeWord32(): premature end of input data", "SftpPacket.Open: failed at decoding flags"}},
      {3, "03 00000001 00000001 66 00000001", {"DecodeSftpAttrs(): failed at decoding valid attribute flags()", "SftpPacket.Open: failed at decoding attributes"}},
      {3, "05 00000001 00000000 00000000", {"DecodeWord64(): premature end of input data", "SftpPacket.Read: failed at decoding offset"}},
      {3, "06 00000001 00000000 0000000000000000 00000005 01", {"DecodeString(): premature end of input data", "SftpPacket.Write: failed at decoding data"}},
      {6, "15 00000001 00000000 00000000", {"DecodeBoolean(): failed at DecodeByte()", "SftpPacket.Link: failed at decoding symlink"}},
      {3, "14 00000001 00000000", {"DecodeWStrAsUtf8(): error decoding UTF-8 string", "SftpPacket.Symlink: failed at decoding existing path"}},
      {3, "02 00000003 00000001 61", {"DecodeString(): failed at DecodeWord32()", "SftpPacket.Version: failed at decoding extension data"}},
      {3, "0c 00000001 000000", {"DecodeString(): failed at DecodeWord32()", "SftpPacket.ReadDir: failed at decoding handle"}},
      {3, "65 00000001 00000002 00000000", {"DecodeWStrAsUtf8(): error decoding UTF-8 string", "SftpPacket.Status: failed at decoding language tag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Decoded d = DecodePacket(c.version, Frame(c.body));
    EXPECT_EQ(d.result, SftpDecoder::kBadBody);
    ASSERT_GE(d.messages.size(), 2u);
    EXPECT_EQ(Msgs(d.messages.end() - 2, d.messages.end()), c.last2);
    EXPECT_FALSE(d.packet->m_content);
  }
}

// A WRITE decoded from a byte queue shows the queued block's bytes: the
// payload is not copied on its way to the file.
TEST(SftpDecoder, WritePayloadIsAViewOfTheInput) {
  std::vector<unsigned char> payload(32768);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
  QtSftpPacket w(3, kSftpWrite, RefPtr<QuantumS>(new QtSftpWrite(Bytes({1, 2, 3, 4}), 65536, Bytes(payload))));
  const std::vector<unsigned char> wire = Hex(EncodePacket(3, w).hex);

  RefPtr<QtBytes> block = Bytes(wire);
  BytesQueue q;
  q.Append(block);
  q.AppendCopy(SeqPtr<unsigned char>(wire.data(), 10));  // the start of the next packet
  OpCx errors;
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  ASSERT_EQ(SftpDecoder::Decode(q, errors, 3, SftpDecoder::kServerLimit, p.GetRef(), 0), SftpDecoder::kDecoded);
  EXPECT_EQ(q.Size(), 10u);
  const QtSftpWrite& m = *QtSftpWrite::Cast(p->m_content);
  const SeqPtr<unsigned char> data = m.m_data->GetData();
  ASSERT_EQ(data.size(), payload.size());
  EXPECT_EQ(data.data(), block->GetData().data() + (wire.size() - payload.size()));
  EXPECT_EQ(memcmp(data.data(), payload.data(), payload.size()), 0);
  EXPECT_EQ(m.m_offset, 65536u);
  EXPECT_EQ(HexOf(m.m_handle), "01 02 03 04");
  // The rest is an incomplete packet and stays queued.
  EXPECT_EQ(SftpDecoder::Decode(q, errors, 3, SftpDecoder::kServerLimit, p.GetRef(), 0), SftpDecoder::kIncomplete);
  EXPECT_EQ(q.Size(), 10u);

  // The same through a plain context with the backing bytes named.
  StaticDecodeContext ctx(block->GetData());
  RefPtr<QtSftpPacket> p2(new QtSftpPacket);
  ASSERT_EQ(SftpDecoder::Decode(ctx, 3, SftpDecoder::kServerLimit, p2.GetRef(), 0, block), SftpDecoder::kDecoded);
  EXPECT_EQ(QtSftpWrite::Cast(p2->m_content)->m_data->GetData().data(), data.data());
  // Re-encoding copies the payload once into the output, as it was.
  EXPECT_EQ(EncodePacket(3, p2.GetRef()).hex, ToHex(wire));
}

}  // namespace

namespace {

// However small its entries, one packet cannot make the decoder build more
// objects than the decode budget allows.
TEST(SftpDecoder, ObjectBudget) {
  // Nine bytes each in version 4: an empty name, flags 0 and the type.
  const uint32_t count = 250000;
  std::vector<unsigned char> p = Hex("00000000 68 00000001");
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<unsigned char>(count >> shift));
  for (uint32_t i = 0; i < count; ++i) p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0, 0, 5});
  const uint32_t len = static_cast<uint32_t>(p.size() - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(len >> (24 - 8 * i));
  StaticDecodeContext in(p.data(), p.size());
  QtSftpPacket packet;
  EXPECT_EQ(SftpDecoder::Decode(in, 4, SftpDecoder::kServerLimit, packet, 0), SftpDecoder::kBadBody);
  EXPECT_EQ(Messages(in), (Msgs{"Decoding would create more than 1000000 objects",
                                "SftpPacket.Names: failed at decoding file name"}));
  EXPECT_EQ(in.Position(), p.size());
  // A listing of 100 entries is far below it.
  p.resize(13 + 100 * 9);
  p[9] = p[10] = p[11] = 0;
  p[12] = 100;
  const uint32_t small = static_cast<uint32_t>(p.size() - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(small >> (24 - 8 * i));
  StaticDecodeContext in2(p.data(), p.size());
  EXPECT_EQ(SftpDecoder::Decode(in2, 4, SftpDecoder::kServerLimit, packet, 0), SftpDecoder::kDecoded);
  EXPECT_EQ(QtSftpNames::Cast(packet.m_content)->m_names->Size(), 100u);
}

}  // namespace

namespace {

// A STAT packet (version 6, id 7) with a path of the given bytes.
std::vector<unsigned char> StatPacket(const std::string& path) {
  std::vector<unsigned char> p = Hex("00000000 11 00000007 00000000");
  const uint32_t n = static_cast<uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) p[9 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
  p.insert(p.end(), path.begin(), path.end());
  p.insert(p.end(), {0, 0, 0, 0});  // flags
  const uint32_t len = static_cast<uint32_t>(p.size() - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(len >> (24 - 8 * i));
  return p;
}

// With kBoundPaths a path longer than any file system path (32,767 UTF-16
// units) is refused as such, by its byte count alone where that shows it,
// the packet consumed and its type and id kept for the answer; without the
// option (the embedded client) texts are taken at any length.
TEST(SftpDecoder, PathsLongerThanAnyFileSystemPath) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, 2 units
  std::string pairs;
  for (int i = 0; i < 16384; ++i) pairs += emoji;  // 65,536 bytes, 32,768 units
  struct Case {
    const char* name;
    std::string path;
    uint32_t options;
    int result;
  } cases[] = {
      {"32767 units", std::string(32767, 'a'), SftpDecoder::kBoundPaths, SftpDecoder::kDecoded},
      {"32768 units", std::string(32768, 'a'), SftpDecoder::kBoundPaths, SftpDecoder::kPathTooLong},
      {"32768 units in 4-byte sequences", pairs, SftpDecoder::kBoundPaths, SftpDecoder::kPathTooLong},
      {"8 MiB", std::string(0x7FFF00, 'a'), SftpDecoder::kBoundPaths, SftpDecoder::kPathTooLong},
      {"8 MiB without the bound", std::string(0x7FFF00, 'a'), 0, SftpDecoder::kDecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> p = StatPacket(c.path);
    StaticDecodeContext in(p.data(), p.size());
    QtSftpPacket packet;
    EXPECT_EQ(SftpDecoder::Decode(in, 6, SftpDecoder::kServerLimit, packet, c.options), c.result);
    EXPECT_EQ(in.Position(), p.size());
    EXPECT_EQ(packet.m_type, 17);
    EXPECT_EQ(packet.m_id, 7u);
  }
  // The compose paths of a REALPATH are joined into one path: together they
  // are bounded as one.
  const std::string part(20000, 'a');
  auto realpath = [&](int parts) {
    std::vector<unsigned char> p = Hex("00000000 10 00000009");
    auto text = [&p](const std::string& t) {
      const uint32_t n = static_cast<uint32_t>(t.size());
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(n >> (24 - 8 * i)));
      p.insert(p.end(), t.begin(), t.end());
    };
    text("/x");
    p.push_back(1);  // control byte
    for (int i = 0; i < parts; ++i) text(part);
    const uint32_t len = static_cast<uint32_t>(p.size() - 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(len >> (24 - 8 * i));
    StaticDecodeContext in(p.data(), p.size());
    QtSftpPacket packet;
    return SftpDecoder::Decode(in, 6, SftpDecoder::kServerLimit, packet, SftpDecoder::kBoundPaths);
  };
  EXPECT_EQ(realpath(1), SftpDecoder::kDecoded);
  EXPECT_EQ(realpath(2), SftpDecoder::kPathTooLong);
}

// With kBoundPaths a path that is not valid UTF-8 is refused as such (the
// packet consumed, its type and id kept for the answer) instead of having
// its bad bytes replaced, which would make "a\xff" and "a\xfe" one name;
// without the option (the embedded client) texts are taken as before.
TEST(SftpDecoder, PathsThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string path;
    uint32_t options;
    int result;
  } cases[] = {
      {"a lone byte above 0x7F", "/a\xff", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"a continuation byte alone", "/a\x80" "b", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"an overlong slash", "/a\xc0\xaf", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"an encoded surrogate", "/\xed\xa0\x80", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"above U+10FFFF", "/\xf4\x90\x80\x80", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"a sequence cut short", "/caf\xc3", SftpDecoder::kBoundPaths, SftpDecoder::kNameNotUtf8},
      {"UTF-8 beyond ASCII", "/caf\xc3\xa9 \xf0\x9f\x98\x80", SftpDecoder::kBoundPaths, SftpDecoder::kDecoded},
      {"U+FFFD itself", "/a\xef\xbf\xbd", SftpDecoder::kBoundPaths, SftpDecoder::kDecoded},
      {"without the bound", "/a\xff", 0, SftpDecoder::kDecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> p = StatPacket(c.path);
    StaticDecodeContext in(p.data(), p.size());
    QtSftpPacket packet;
    EXPECT_EQ(SftpDecoder::Decode(in, 6, SftpDecoder::kServerLimit, packet, c.options), c.result);
    EXPECT_EQ(in.Position(), p.size());
    EXPECT_EQ(packet.m_type, 17);
    EXPECT_EQ(packet.m_id, 7u);
  }
}

// The embedded client's NAME replies (kEscapeBadNames): a file name that is
// not UTF-8 keeps each bad byte as the unit 0xDC00 + byte, so that names
// differing in their bad bytes stay different and are known as no UTF-8;
// valid names, U+FFFD itself among them, decode as ever.
TEST(SftpDecoder, FileNamesThatAreNotUtf8KeepTheirBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"plain", "plain", u"plain"},
      {"a lone byte above 0x7F", "m\xff", u"m\xdcff"},
      {"another one", "m\xfe", u"m\xdcfe"},
      {"U+FFFD itself", "m\xef\xbf\xbd", u"m\xfffd"},
      {"a continuation byte alone", "a\x80" "b", u"a\xdc80" "b"},
      {"an overlong slash", "\xc0\xaf", u"\xdcc0\xdcaf"},
      {"an encoded surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
      {"a sequence cut short", "caf\xc3", u"caf\xdcc3"},
      {"a cut sequence before a valid one", "\xe2\x82\xc3\xa9", u"\xdce2\xdc82\xe9"},
      {"four bytes", "\xf0\x9f\x98\x80!", u"\xd83d\xde00!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ncwstring out;
    SftpDecoder::EscapeInvalidUtf8(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                         c.bytes.size()),
                                   out);
    EXPECT_EQ(std::u16string(out.AsSeq().data(), out.size()), c.units);
  }
  // Through the decoder: a NAME reply of two bad names and U+FFFD.
  const std::string names = "00000003 00000002 6dff 00000000 00000000 00000002 6dfe 00000000 00000000 "
                            "00000004 6defbfbd 00000000 00000000";
  for (uint32_t options : {0u, uint32_t(SftpDecoder::kEscapeBadNames)}) {
    SCOPED_TRACE(options);
    Decoded d = DecodePacket(3, Frame("68 00000001 " + names), options);
    ASSERT_EQ(d.result, 0) << testing::PrintToString(d.messages);
    const QtVectS<QtSftpName>& list = d.As<QtSftpNames>().m_names.GetRef();
    ASSERT_EQ(list.Size(), 3u);
    std::vector<std::u16string> got;
    for (uint64_t i = 0; i < 3; ++i) {
      const SeqPtr<WCHAR> n = list.At(i)->m_fileName->AsSeq();
      got.emplace_back(n.data(), n.size());
    }
    if (options)
      EXPECT_EQ(got, (std::vector<std::u16string>{u"m\xdcff", u"m\xdcfe", u"m\xfffd"}));
    else
      EXPECT_EQ(got, (std::vector<std::u16string>{u"m\xfffd", u"m\xfffd", u"m\xfffd"}));
  }
}

}  // namespace
