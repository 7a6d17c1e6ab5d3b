// The attribute block of each version in both directions.
#include "sftp/codec/SftpAttrsCodec.h"
#include "tests/sftp/SftpTestUtil.h"

namespace {

// A failed encode is recorded with the context's messages but doesn't stop the test, so the
// caller's comparison still shows the bytes written so far.
std::string EncodeAttrs(uint32_t version, uint32_t packetType, const QtSftpAttrs& a, uint32_t options = 0) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  EXPECT_TRUE(EncodeSftpAttrs(ctx, version, packetType, a, options)) << testing::PrintToString(Messages(ctx));
  return ToHex(out);
}

struct DecodedAttrs {
  bool ok;
  RefPtr<QtSftpAttrs> attrs;
  uint64_t consumed;
  std::vector<std::string> messages;
};

// The context reads from the local vector b, so position and messages are taken out before both go
// away. They are filled after a failure too, which lets the error cases check the message chain.
DecodedAttrs DecodeAttrs(uint32_t version, const std::string& hex, uint32_t options = 0) {
  const std::vector<unsigned char> b = Hex(hex);
  StaticDecodeContext ctx(b.data(), b.size());
  DecodedAttrs d{false, RefPtr<QtSftpAttrs>(new QtSftpAttrs), 0, {}};
  d.ok = DecodeSftpAttrs(ctx, version, d.attrs.GetRef(), options);
  d.consumed = ctx.Position();
  d.messages = Messages(ctx);
  return d;
}

// The flags are stored without checking that the matching members are set.
// RecordsThatCannotBeWritten relies on this to announce an ACL or owner that isn't there.
RefPtr<QtSftpAttrs> Attrs(uint32_t flags, unsigned char type = kSftpTypeUnknown) {
  RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
  a->m_validAttrFlags = flags;
  a->m_type = type;
  return a;
}

// A record with every member set.
RefPtr<QtSftpAttrs> FullRecord() {
  // Bit 31 announces the extensions and the low sixteen bits the other fields. Each version then
  // writes its own subset, so one record serves as input for versions 3 to 6.
  RefPtr<QtSftpAttrs> a = Attrs(0x8000FFFF, kSftpTypeSocket);
  a->m_size = 0x100;
  a->m_allocSize = 0x200;
  a->m_uid = 1000;
  a->m_gid = 100;
  a->m_owner = Str(u"al");
  a->m_group = Str(u"st");
  a->m_permissions = 0x1ED;
  a->m_accessTime = 1;
  a->m_accessTimeNs = 2;
  a->m_createTime = 3;
  a->m_createTimeNs = 4;
  a->m_modifyTime = 5;
  a->m_modifyTimeNs = 6;
  a->m_cTime = 7;
  a->m_cTimeNs = 8;
  RefPtr<QtSftpAce> ace(new QtSftpAce(1, 2, 3, Str(u"w")));
  a->m_acl = RefPtr<QtSftpAcl>(new QtSftpAcl(9, Vect<QtSftpAce>({ace})));
  a->m_attrBits = 0x11;
  a->m_attrBitsValid = 0x33;
  a->m_textHint = 2;
  a->m_mimeType = Str(u"t/p");
  a->m_linkCount = 3;
  a->m_untranslatedName = Str(u"u");
  RefPtr<QtSftpExtensionPair> ext(new QtSftpExtensionPair(Str(u"e"), Bytes({0xAB})));
  a->m_extensions = Vect<QtSftpExtensionPair>({ext});
  return a;
}

// The ACE of FullRecord on the wire: type, flags, mask, who "w".
const char* const kAce = "00000001 00000002 00000003 00000001 77";
// One pair as count, name length, "e" (65), data length and the byte ab.
const char* const kExt = "00000001 00000001 65 00000001 ab";

TEST(SftpAttrsEncode, EachVersionCarriesWhatItCan) {
  // The first value is the default for directories, the second for other types. The cases below
  // that have no permissions bit depend on both: 0x1F8 appears as 000041f8 and 000001f8, 0x1B0 as
  // 000001b0.
  SetSftpDefaultPermissions(0x1F8, 0x1B0);
  struct Case {
    const char* name;
    uint32_t version;
    uint32_t packetType;
    RefPtr<QtSftpAttrs> attrs;
    std::string hex;
  };
  // Version 3 has no type byte, so the socket type goes into the permissions: 0xC000 | 0x1ED =
  // 0xC1ED. Times shrink to 32-bit seconds, access 1 and modification 5; create time and
  // nanoseconds are dropped.
  const std::string full3 = "8000000f 0000000000000100 000003e8 00000064 0000c1ed 00000001 00000005 " + std::string(kExt);
  // Flags 0x1FD lack the numeric ids (0x2), since owner and group travel as text. The socket type
  // 6 is written as 4. The ACL string is 0x15 = 21 bytes: a 4-byte count and one 17-byte ACE.
  const std::string full4 =
      "800001fd 04 0000000000000100 00000002 616c 00000002 7374 000001ed 0000000000000001 00000002 "
      "0000000000000003 00000004 0000000000000005 00000006 00000015 00000001 " +
      std::string(kAce) + " " + kExt;
  // Here the ACL string also starts with the ACL's own flags, 9, so its length grows from 0x15 to
  // 0x19. The attribute bits 0x11 are followed by their valid mask 0x33, which version 5 doesn't
  // write.
  const std::string full6 =
      "8000fffd 06 0000000000000100 0000000000000200 00000002 616c 00000002 7374 000001ed "
      "0000000000000001 00000002 0000000000000003 00000004 0000000000000005 00000006 0000000000000007 00000008 "
      "00000019 00000009 00000001 " +
      std::string(kAce) + " 00000011 00000033 02 00000003 742f70 00000003 00000001 75 " + kExt;
  // The version 5 text is cut from full4: substr skips the 11 characters "800001fd 04" and drops
  // the blank and kExt at the end. That puts the attribute bits between ACL and extensions, and
  // their flag 0x200 turns 1fd into 3fd.
  const Case cases[] = {
      {"v3 request without bits", 3, kSftpSetStat, Attrs(0), "00000000"},
      {"v3 reply gets default permissions", 3, kSftpAttrs, Attrs(0), "00000004 000001b0"},
      {"v4 request without bits", 4, kSftpOpen, Attrs(0), "00000000 05"},
      {"v3 NAME directory: type in the permissions", 3, kSftpNames, Attrs(0, kSftpTypeDirectory),
       "00000004 000041f8"},
      {"v4 reply directory", 4, kSftpAttrs, Attrs(0, kSftpTypeDirectory), "00000004 02 000001f8"},
      {"v4 clamps the type", 4, kSftpOpen, Attrs(0, kSftpTypeSocket), "00000000 04"},
      {"v5 keeps the type", 5, kSftpOpen, Attrs(0, kSftpTypeSocket), "00000000 06"},
      {"v3 request permissions unchanged", 3, kSftpSetStat,
       [] { auto a = Attrs(kSftpAttrPermissions, kSftpTypeRegular); a->m_permissions = 0x81A4; return a; }(),
       "00000004 000081a4"},
      {"v3 full record", 3, kSftpAttrs, FullRecord(), full3},
      {"v4 full record", 4, kSftpAttrs, FullRecord(), full4},
      {"v5 full record adds attribute bits", 5, kSftpAttrs, FullRecord(),
       "800003fd 06" + full4.substr(11, full4.size() - 11 - std::string(kExt).size() - 1) + " 00000011 " + kExt},
      {"v6 full record", 6, kSftpAttrs, FullRecord(), full6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeAttrs(c.version, c.packetType, c.attrs.GetRef()), NormHex(c.hex));
  }
}

TEST(SftpAttrsEncode, NameEntriesCarryATimeWhenAsked) {
  // Version 3: ACMODTIME with the current time as access time and 0 as
  // modification time.
  int64_t before, after;
  uint32_t ns;
  // The clock is read before and after encoding, because the encoder takes its own time in between
  // and no exact value can be expected.
  ASSERT_TRUE(SftpCurrentTime(&before, &ns));
  const std::vector<unsigned char> v3 = Hex(EncodeAttrs(3, kSftpNames, Attrs(0).GetRef(), kSftpAttrsNamesCarryModifyTime));
  ASSERT_TRUE(SftpCurrentTime(&after, &ns));
  // Four words: flags, permissions, access time, modification time. This must stop the test on a
  // mismatch, as the lines below index up to byte 15.
  ASSERT_EQ(v3.size(), 16u);
  // 0x0C is the default permissions' bit 0x4 plus ACMODTIME 0x8.
  EXPECT_EQ(ToHex(v3.data(), 4), "00 00 00 0c");
  const uint32_t atime = (v3[8] << 24) | (v3[9] << 16) | (v3[10] << 8) | v3[11];
  EXPECT_GE(atime, static_cast<uint32_t>(before));
  EXPECT_LE(atime, static_cast<uint32_t>(after));
  EXPECT_EQ(ToHex(v3.data() + 12, 4), "00 00 00 00");
  // Version 4: MODIFYTIME with seconds 0 (no subsecond bit, no nanoseconds).
  EXPECT_EQ(EncodeAttrs(4, kSftpNames, Attrs(0).GetRef(), kSftpAttrsNamesCarryModifyTime),
            NormHex("00000024 05 000001b0 0000000000000000"));
  // Requests never get one.
  EXPECT_EQ(EncodeAttrs(4, kSftpOpen, Attrs(0).GetRef(), kSftpAttrsNamesCarryModifyTime), NormHex("00000000 05"));
}

TEST(SftpAttrsEncode, RecordsThatCannotBeWritten) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  // The flag announces an ACL but the record has none. This ends in a false return with a message,
  // while the missing owner below throws.
  EXPECT_FALSE(EncodeSftpAttrs(ctx, 6, kSftpAttrs, Attrs(kSftpAttrAcl).GetRef(), 0));
  EXPECT_EQ(Messages(ctx).back(), "EncodeSftpAttrs(): failed at encoding ACL bytes");
  // An owner the flags announce must be there.
  EXPECT_THROW(EncodeSftpAttrs(ctx, 6, kSftpAttrs, Attrs(kSftpAttrOwnerGroup).GetRef(), 0), std::exception);
}

TEST(SftpAttrsDecode, VersionRules) {
  // Version 4: a zero flags word alone at the end is a complete block; with
  // more data the next byte is the type.
  DecodedAttrs d = DecodeAttrs(4, "00000000");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.attrs->m_type, kSftpTypeUnknown);
  d = DecodeAttrs(4, "00000000 01 ff");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.attrs->m_type, kSftpTypeRegular);
  // Four bytes of flags and one of type; the trailing ff stays unread for whatever follows the
  // block.
  EXPECT_EQ(d.consumed, 5u);

  // Version 3: the type comes from the permissions' file-type field.
  d = DecodeAttrs(3, "00000004 000081a4");
  EXPECT_EQ(d.attrs->m_type, kSftpTypeRegular);
  // The file-type field is removed once the type is known: 0x81A4 splits into 0x8000, a regular
  // file, and 0x1A4.
  EXPECT_EQ(d.attrs->m_permissions, 0x1A4u);
  d = DecodeAttrs(3, "00000004 000001a4");
  EXPECT_EQ(d.attrs->m_type, kSftpTypeUnknown);
  EXPECT_EQ(d.attrs->m_permissions, 0x1A4u);

  // Version 3 ACMODTIME: create, subsecond and ctime bits go, MODIFYTIME comes.
  d = DecodeAttrs(3, "00008118 00000010 00000020");
  ASSERT_TRUE(d.ok);
  // 0x8118 is 0x8000 + 0x100 + 0x10 + 0x8. The first three are cleared, 0x8 stays for the access
  // time and 0x20 is added for the modification time.
  EXPECT_EQ(d.attrs->m_validAttrFlags, 0x28u);
  EXPECT_EQ(d.attrs->m_accessTime, 0x10u);
  EXPECT_EQ(d.attrs->m_modifyTime, 0x20u);

  // Attribute bits: version 4 has none, version 5 no valid mask.
  d = DecodeAttrs(4, "00000200 01");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.attrs->m_validAttrFlags, 0u);
  // The bit 0x200 is cleared without reading a word for it, so the block ends after the type byte.
  EXPECT_EQ(d.consumed, 5u);
  d = DecodeAttrs(5, "00000200 01 00000011");
  EXPECT_EQ(d.attrs->m_attrBits, 0x11u);
  // With no mask on the wire, the decoder supplies 0x7FF, which marks the low eleven bits as
  // valid.
  EXPECT_EQ(d.attrs->m_attrBitsValid, 0x7FFu);
}

TEST(SftpAttrsDecode, FullRecordsRoundTrip) {
  for (uint32_t v = 3; v <= 6; ++v) {
    SCOPED_TRACE(v);
    const std::string hex = EncodeAttrs(v, kSftpAttrs, FullRecord().GetRef());
    DecodedAttrs d = DecodeAttrs(v, hex);
    ASSERT_TRUE(d.ok) << testing::PrintToString(d.messages);
    EXPECT_EQ(d.consumed, Hex(hex).size());
    // The comparison is between two encodings, not with FullRecord, because the first encoding has
    // already dropped what the version can't carry.
    EXPECT_EQ(EncodeAttrs(v, kSftpAttrs, d.attrs.GetRef()), hex);
  }
  DecodedAttrs d6 = DecodeAttrs(6, EncodeAttrs(6, kSftpAttrs, FullRecord().GetRef()));
  EXPECT_EQ(d6.attrs->m_acl->m_flags, 9u);
  EXPECT_EQ(Text(d6.attrs->m_acl->m_aces->At(0)->m_who), "w");
  EXPECT_EQ(Text(d6.attrs->m_mimeType), "t/p");
  DecodedAttrs d4 = DecodeAttrs(4, EncodeAttrs(4, kSftpAttrs, FullRecord().GetRef()));
  // Version 4 doesn't transmit ACL flags, so the 9 of the record is lost and the decoder fills in
  // 3.
  EXPECT_EQ(d4.attrs->m_acl->m_flags, 3u);
}

TEST(SftpAttrsDecode, Acls) {
  // Version 6: an ACL string longer than its entries; the next field
  // follows the string.
  DecodedAttrs d =
      DecodeAttrs(6, "80000044 01 00000004 0000001b 00000000 00000001 " + std::string(kAce) + " 0000 00000000");
  // The ACL string is 0x1B = 27 bytes: flags 4, count 4, ACE 17 and 2 left over. If those two
  // weren't skipped, the extension count would be read from the wrong place.
  ASSERT_TRUE(d.ok) << testing::PrintToString(d.messages);
  EXPECT_EQ(d.attrs->m_permissions, 4u);
  EXPECT_EQ(d.attrs->m_acl->m_aces->Size(), 1u);
  EXPECT_EQ(d.attrs->m_extensions->Size(), 0u);

  // Versions 4 and 5: an audit or alarm entry keeps the ACL and the block,
  // with the flag that says such entries are included.
  for (uint32_t v : {4u, 5u}) {
    d = DecodeAttrs(v, "80000044 01 00000004 00000015 00000001 00000002 00000000 00000000 00000001 77 00000000");
    ASSERT_TRUE(d.ok) << testing::PrintToString(d.messages);
    // 0x13 is the usual 3 plus 0x10 for the audit or alarm entry, here of type 2.
    EXPECT_EQ(d.attrs->m_acl->m_flags, 0x13u);
    EXPECT_EQ(d.attrs->m_acl->m_aces->At(0)->m_type, 2u);
    EXPECT_EQ(d.attrs->m_permissions, 4u);
    // A list that exists, though its count is 0, shows that decoding went on past the ACL.
    EXPECT_TRUE(d.attrs->m_extensions);
  }
}

TEST(SftpAttrsDecode, CountsAreCheckedAgainstTheBytesLeft) {
  struct Case {
    const char* name;
    uint32_t version;
    const char* hex;
    std::vector<std::string> messages;
  };
  // Messages run from the innermost failure outwards, so their order is part of what is checked.
  // In the ACE case the string has 0x14 = 20 bytes; flags and count take 8, which leaves the 12 in
  // the message.
  const Case cases[] = {
      {"extension count without data", 3, "80000000 00000001",
       {"DecodeSftpAttrs(): extension count 1 is more than the 0 bytes left can hold",
        "DecodeSftpAttrs(): failed at decoding extended count"}},
      {"huge extension count", 3, "80000000 ffffffff 00000000 00000000",
       {"DecodeSftpAttrs(): extension count 4294967295 is more than the 8 bytes left can hold",
        "DecodeSftpAttrs(): failed at decoding extended count"}},
      {"extension data past the end", 3, "80000000 00000001 00000000 00000064",
       {"DecodeString(): premature end of input data", "DecodeSftpAttrs(): failed at decoding extension data"}},
      {"ACL size past the end", 6, "00000040 01 00000100 00000000",
       {"DecodeSftpAttrs(): ACL size 256 is more than the 4 bytes left",
        "DecodeSftpAttrs(): failed at decoding ACL size"}},
      {"huge ACE count", 6, "00000040 01 00000014 00000000 7fffffff 00000000 00000000 00000000",
       {"DecodeSftpAttrs(): ACE count 2147483647 is more than the 12 bytes left can hold",
        "DecodeSftpAttrs(): failed at decoding ACE count"}},
      {"flags missing", 6, "0000",
       {"DecodeWord32(): premature end of input data", "DecodeSftpAttrs(): failed at decoding valid attribute flags()"}},
      {"owner missing", 4, "00000080 01",
       {"DecodeWord32(): premature end of input data", "DecodeString(): failed at DecodeWord32()",
        "DecodeWStrAsUtf8(): error decoding UTF-8 string", "DecodeSftpAttrs(): failed at decoding owner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedAttrs d = DecodeAttrs(c.version, c.hex);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.messages, c.messages);
  }
}

TEST(SftpAttrsDecode, TimeRepair) {
  int64_t before, after;
  uint32_t ns;
  ASSERT_TRUE(SftpCurrentTime(&before, &ns));
  // Epoch option: one day after the epoch becomes now, 93601 stays.
  DecodedAttrs d = DecodeAttrs(4, "00000028 01 0000000000015180 0000000000016da1", kSftpAttrsRepairEpochTimes);
  ASSERT_TRUE(SftpCurrentTime(&after, &ns));
  // 0x15180 is 86400 seconds, exactly one day, and 0x16DA1 is 93601, one second more than 26
  // hours.
  EXPECT_GE(static_cast<int64_t>(d.attrs->m_accessTime), before);
  EXPECT_LE(static_cast<int64_t>(d.attrs->m_accessTime), after);
  EXPECT_EQ(d.attrs->m_modifyTime, 93601u);
  // Zero option alone: 0 and -1 are replaced, 5 stays.
  d = DecodeAttrs(4, "00000028 01 ffffffffffffffff 0000000000000005", kSftpAttrsRepairZeroTimes);
  // There is no upper bound here, because after was read before this decode and the replacement
  // time may already be later.
  EXPECT_GE(static_cast<int64_t>(d.attrs->m_accessTime), before);
  EXPECT_EQ(d.attrs->m_modifyTime, 5u);
  // Without options nothing changes.
  d = DecodeAttrs(4, "00000028 01 0000000000000000 0000000000000000");
  EXPECT_EQ(d.attrs->m_accessTime, 0u);
}

}  // namespace
