// The transport-side SSH messages on the wire: byte examples in both
// directions, the message chains of short bodies, short inputs and full
// output, dumps, footprints, and the fields that never travel (reply ports,
// the signer).
#include <gtest/gtest.h>

#include <functional>

#include "tests/ssh/AllSshMessages.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// The new object goes straight into a counted reference, so callers can pass the result on or
// share it between messages without freeing it.
RefPtrConst<QtSshKexStart> Start(uint64_t nr, SshKexTriggerType t) { return new QtSshKexStart(nr, t); }

// A signer without a key: carried, never asked to sign.
class TestSigner : public SshSigner {
 public:
  // Sign() and GetSigAlgs() throw on a signer without a key, as the signer's own tests check. A
  // message that asked its signer for either while being encoded or dumped would therefore be
  // noticed.
  TestSigner() : SshSigner(RefPtr<Xe::PkPriv>()) {}
};

// Each example encodes to its bytes, and those bytes decode (by registered
// name) to a message that encodes to them again and dumps the same, ports and
// signer aside.
TEST(SshTransportWire, EncodeExamples) {
  // The size word 12 counts the 8-byte number and the 4-byte trigger, not itself, so the whole
  // message takes 16 bytes. Inside another message it appears in just this form, size word
  // included.
  const std::string start1 = "00 00 00 0c 0000000000000001 00000000 ";
  // In every row the hex opens with the body size, which leaves out its own four bytes. A null
  // field is written as ff ff ff ff and an empty one as 00 00 00 00, so both take four bytes but
  // stay distinct. The rows hold functions, so each message is built only when its row is checked.
  const std::vector<EncodeCase> cases = {
      {"version verify: only the text travels",
       [] {
         // Body size 13: a 4-byte length and the 9 characters. Both ports are set here, yet they
         // add neither bytes nor null markers.
         return Q(
             new QtSshVersionVerify(Text(u"SSH-2.0-x"), new QtOutPort<QtSshVersionVerified>, new QtOutPort<QtError>));
       },
       "00 00 00 0d" + StrHex("SSH-2.0-x")},
      {"version verified", [] { return Q(new QtSshVersionVerified); }, "00 00 00 00"},
      {"debug with the flag set and no texts", [] { return Q(new QtSshDebug(true, nullptr, nullptr)); },
       "00 00 00 09 01" + Null() + Null()},
      {"algorithm lists all null", [] { return Q(new QtSshAlgs); }, "00 00 00 0c" + Repeat(Null(), 3)},
      {"host key with texts, a 3-byte blob and ports",
       [] {
         // Body size 0x23 = 35: 4 + 7 for the key algorithm, 4 + 12 for the signature algorithm, 4
         // + 3 for the blob and 1 for the trust flag, which is false by default.
         RefPtr<QtSshHostKey> k(new QtSshHostKey);
         k->m_hostKeyAlg = Text(u"ssh-rsa");
         k->m_hostKeySigAlg = Text(u"rsa-sha2-256");
         k->m_hostKey = Bytes("0a 0b 0c");
         k->m_outHostKeyVerified = new QtOutPort<QtSshHostKeyVerified>;
         k->m_outHostKeyError = new QtOutPort<QtError>;
         // Q() takes a reference of its own before the local k gives up its one, so the message
         // outlives this function. That works because the count is shared by references made from
         // the same raw pointer.
         return Q(k.Get());
       },
       "00 00 00 23" + StrHex("ssh-rsa") + StrHex("rsa-sha2-256") + "00 00 00 03 0a 0b 0c 00"},
      {"host key without a blob", [] { return Q(new QtSshHostKey); }, "00 00 00 0d" + Repeat(Null(), 3) + "00"},
      {"host key with an empty blob",
       [] {
         // The body size is 13, just as for the row without a blob; only the length field, 0 in
         // place of ff ff ff ff, shows that a blob was set.
         RefPtr<QtSshHostKey> k(new QtSshHostKey);
         k->m_hostKey = Bytes("");
         k->m_trustEstablished = true;
         return Q(k.Get());
       },
       "00 00 00 0d" + Null() + Null() + "00 00 00 00 01"},
      {"host key verified", [] { return Q(new QtSshHostKeyVerified); }, "00 00 00 00"},
      {"inbound packet 5, type 94", [] { return Q(new QtSshInPacket(5, SshMsg::ChannelData, Bytes("01 02 03"))); },
       "00 00 00 0c 00 00 00 05 5e 00 00 00 03 01 02 03"},
      {"outbound packet without payload", [] { return Q(new QtSshOutPacket(SshMsg::Ignore, nullptr)); },
       "00 00 00 05 02" + Null()},
      {"outbound packet with an empty payload", [] { return Q(new QtSshOutPacket(SshMsg::Ignore, Bytes(""))); },
       "00 00 00 05 02 00 00 00 00"},
      {"group without a name", [] { return Q(new QtSshDhGroupInfo(nullptr, 2048)); },
       "00 00 00 08" + Null() + "00 00 08 00"},
      {"group from a group exchange: an empty name", [] { return Q(new QtSshDhGroupInfo(Text(u""), 4096)); },
       "00 00 00 08 00 00 00 00 00 00 10 00"},
      {"key-exchange result with only the count", [] { return Q(new QtSshKexResult(nullptr, nullptr, nullptr, 5)); },
       "00 00 00 14" + Repeat(Null(), 3) + "00 00 00 00 00 00 00 05"},
      {"key-exchange result with a group",
       [] {
         // Body size 0x27 = 39: 4 + 2 and 4 + 1 for the two byte fields, 20 for the nested group
         // with its size word, 8 for the count. The group's own size of 16 is 4 + 8 for the name
         // and 4 for the bits.
         return Q(new QtSshKexResult(Bytes("aa bb"), Bytes("cc"), new QtSshDhGroupInfo(Text(u"group 14"), 2048), 3));
       },
       "00 00 00 27 00 00 00 02 aa bb 00 00 00 01 cc 00 00 00 10" + StrHex("group 14") +
           "00 00 08 00 00 00 00 00 00 00 00 03"},
      {"key material",
       [] {
         // Body size 0x36 = 54: 14 + 6 + 5 for cipher name, IV and key, 13 + 7 for MAC name and
         // key, 8 for the compression name and 1 for the strict flag.
         return Q(new QtSshKeyMaterial(Text(u"aes128-ctr"), Bytes("01 02"), Bytes("03"), Text(u"hmac-sha1"),
                                       Bytes("04 05 06"), Text(u"none"), true));
       },
       "00 00 00 36" + StrHex("aes128-ctr") + "00 00 00 02 01 02 00 00 00 01 03" + StrHex("hmac-sha1") +
           "00 00 00 03 04 05 06" + StrHex("none") + "01"},
      {"additional information of an unnamed step",
       [] { return Q(new QtSshXeAddInfo(static_cast<XeAddInfoStep>(7), true, Text(u"ok"))); },
       "00 00 00 0b 00 00 00 07 01" + StrHex("ok")},
      {"GSS error 13/0", [] { return Q(new QtSshKexGssError(13, 0, nullptr, nullptr)); },
       "00 00 00 10 00 00 00 0d 00 00 00 00" + Null() + Null()},
      {"key-exchange information, first exchange",
       [] {
         // Body size 0x20 = 32: 8 bytes for the exchange number and six null fields of 4 each.
         RefPtr<QtSshKexInfo> k(new QtSshKexInfo);
         k->m_kexNr = 1;
         return Q(k.Get());
       },
       "00 00 00 20 00 00 00 00 00 00 00 01" + Repeat(Null(), 6)},
      {"key-exchange information with a signer: the signer never travels",
       [] {
         RefPtr<QtSshKexInfo> k(new QtSshKexInfo);
         k->m_kexNr = 1;
         // The expected bytes equal those of the row before, so a signer leaves no trace, not even
         // a null marker. CheckEncodeCases() also refuses the word "present" in the decoded dump.
         k->m_signer = new TestSigner;
         return Q(k.Get());
       },
       "00 00 00 20 00 00 00 00 00 00 00 01" + Repeat(Null(), 6)},
      {"key-exchange information without a host key: an empty name",
       [] {
         // Body size 0x2f = 47: the number 8, two nulls 8, the outbound packet 4 + 6, the inbound
         // one 4 + 9, a null 4 and the empty name 4. The inbound packet is 3 bytes longer because
         // it has a 4-byte sequence number but no payload byte.
         RefPtr<QtSshKexInfo> k(new QtSshKexInfo);
         k->m_kexNr = 2;
         k->m_localKexInit = new QtSshOutPacket(SshMsg::KexInit, Bytes("01"));
         k->m_remoteKexInit = new QtSshInPacket(0, SshMsg::KexInit, Bytes(""));
         k->m_negHostKeyAlg = Text(u"");
         return Q(k.Get());
       },
       "00 00 00 2f 00 00 00 00 00 00 00 02" + Null() + Null() + "00 00 00 06 14 00 00 00 01 01" +
           "00 00 00 09 00 00 00 00 14 00 00 00 00" + Null() + "00 00 00 00"},
      {"trigger", [] { return Q(new QtSshKexTrigger); }, "00 00 00 00"},
      {"start {1, First}", [] { return Q(new QtSshKexStart(1, SshKexTriggerType::First)); }, start1},
      {"start {2^64-1, Remote}", [] { return Q(new QtSshKexStart(~uint64_t(0), SshKexTriggerType::Remote)); },
       "00 00 00 0c ff ff ff ff ff ff ff ff 00 00 00 02"},
      {"host-key algorithms, 39 bytes",
       [] { return Q(new QtSshHostKeyAlgs(Start(1, SshKexTriggerType::First), Text(u"ssh-ed25519"), nullptr)); },
       "00 00 00 23" + start1 + StrHex("ssh-ed25519") + Null()},
      {"mismatch of the inbound ciphers, 35 bytes",
       [] { return Q(new QtSshKexMismatch(nullptr, SshAlgKind::CipherIn, Text(u"aes256-ctr"), Text(u"3des-cbc"))); },
       "00 00 00 1f" + Null() + "02" + StrHex("aes256-ctr") + StrHex("3des-cbc")},
      {"mismatch of an unnamed kind: one byte",
       [] { return Q(new QtSshKexMismatch(nullptr, static_cast<SshAlgKind>(200), nullptr, nullptr)); },
       "00 00 00 0d" + Null() + "c8" + Null() + Null()},
      {"inbound completion, all null, 29 bytes", [] { return Q(new QtSshInKexDone); },
       "00 00 00 19" + Repeat(Null(), 6) + "00"},
      {"outbound completion, all null, strict, 33 bytes",
       [] {
         // Seven nulls and the flag make 29 bytes. The inbound counterpart has six nulls, since
         // only the outbound message carries group information.
         RefPtr<QtSshOutKexDone> d(new QtSshOutKexDone);
         d->m_kexStrict = true;
         return Q(d.Get());
       },
       "00 00 00 1d" + Repeat(Null(), 7) + "01"},
      {"inbound completion of the dump example, 96 bytes",
       [] {
         // 92 bytes of body: 16 for the nested start, then 21, 15, 14, 17 and 8 for the five names
         // with their lengths, and 1 for the flag. The size word brings it to 96.
         return Q(new QtSshInKexDone(Start(2, SshKexTriggerType::Local), Text(u"curve25519-sha256"),
                                     Text(u"ssh-ed25519"), Text(u"aes256-ctr"), Text(u"hmac-sha2-256"), Text(u"none"),
                                     true));
       },
       "00 00 00 5c 00 00 00 0c 0000000000000002 00000001" + StrHex("curve25519-sha256") + StrHex("ssh-ed25519") +
           StrHex("aes256-ctr") + StrHex("hmac-sha2-256") + StrHex("none") + "01"},
      {"outbound completion with a group",
       [] {
         // Body size 0x3d = 61: 16 for the start, five one-letter names at 5 each, 19 for the
         // nested group and 1 for the flag.
         return Q(new QtSshOutKexDone(Start(1, SshKexTriggerType::First), Text(u"k"), Text(u"h"), Text(u"c"),
                                      Text(u"m"), Text(u"z"), new QtSshDhGroupInfo(Text(u"group 1"), 1024), false));
       },
       "00 00 00 3d" + start1 + StrHex("k") + StrHex("h") + StrHex("c") + StrHex("m") + StrHex("z") + "00 00 00 0f" +
           StrHex("group 1") + "00 00 04 00 00"},
      {"default extension information, 30 bytes", [] { return Q(new QtSshExtInfo); },
       "00 00 00 1a" + Null() + "00 00 00 01 00 00 00 01" + Null() + "00 00" + Null() + Null()},
      {"extension information with the second delay-compression list",
       [] {
         // Both preferences travel as 32-bit numbers, and the two flags follow as single bytes,
         // m_globalRequestsOk second. With "zlib" the last field grows from 4 bytes to 8, so the
         // body goes from the default 26 to 30.
         RefPtr<QtSshExtInfo> x(new QtSshExtInfo);
         x->m_delayCompressionS2C = Text(u"zlib");
         x->m_elevationPref = SshElevation::Yes;
         x->m_noFlowControl = SshNoFlowControl::Preferred;
         x->m_globalRequestsOk = true;
         return Q(x.Get());
       },
       "00 00 00 1e" + Null() + "00 00 00 79 00 00 00 70" + Null() + "00 01" + Null() + StrHex("zlib")},
      {"default extensions, 9 bytes", [] { return Q(new QtSshExtensions); }, "00 00 00 05 00" + Null()},
      {"extensions with an empty odd value", [] { return Q(new QtSshExtensions(true, Text(u"(empty)"))); },
       "00 00 00 0c 01" + StrHex("(empty)")},
      {"no new compression", [] { return Q(new QtSshNewCompressState); }, "00 00 00 04" + Null()},
      {"new compression with nothing in common", [] { return Q(new QtSshNewCompressState(Text(u""))); },
       "00 00 00 04 00 00 00 00"},
      {"new compression zlib", [] { return Q(new QtSshNewCompressState(Text(u"zlib"))); },
       "00 00 00 08" + StrHex("zlib")},
      {"elevated", [] { return Q(new QtSshElevated(true)); }, "00 00 00 01 01"},
      {"service accept", [] { return Q(new QtSshServiceAccept(Text(u"ssh-userauth"))); },
       "00 00 00 10" + StrHex("ssh-userauth")},
      {"default service accept", [] { return Q(new QtSshServiceAccept); }, "00 00 00 04" + Null()},
      {"service request", [] { return Q(new QtSshServiceRequest(Text(u"ssh-userauth"))); },
       "00 00 00 10" + StrHex("ssh-userauth")},
      {"session identifier of 32 bytes", [] { return Q(new QtSshSessionId(Bytes(Repeat("5a", 32)))); },
       "00 00 00 24 00 00 00 20" + Repeat("5a", 32)},
      {"authentication success", [] { return Q(new QtSshUserAuthSuccess); }, "00 00 00 00"},
      {"authentication success sent", [] { return Q(new QtSshUserAuthSuccessSent); }, "00 00 00 00"},
      {"unimplemented FF FF FF FF: a number, not a null marker", [] { return Q(new QtSshUnimplemented(4294967295u)); },
       "00 00 00 04 ff ff ff ff"},
      {"default unimplemented", [] { return Q(new QtSshUnimplemented); }, "00 00 00 04 00 00 00 00"},
  };
  // An ASSERT that fails inside the helper leaves it, so the rows after the failing one do not
  // run; the trace carries the row's name.
  CheckEncodeCases(cases);
}

// What a decoded copy holds: values as sent, empty texts as empty (not null),
// no ports and no signer.
TEST(SshTransportWire, DecodedCopies) {
  RefPtr<QtSshVersionVerify> v(
      new QtSshVersionVerify(Text(u"SSH-2.0-x"), new QtOutPort<QtSshVersionVerified>, new QtOutPort<QtError>));
  const Decoded dv = DecodeHex("QtSshVersionVerify", EncodeToHex(v.GetRef()).hex);
  ASSERT_TRUE(dv.ok);
  // Both ports were set in the original, so the nulls here show that they were dropped on the way.
  EXPECT_EQ(DumpText(dv.obj.GetRef()),
            "QtSshVersionVerify:\nm_versionUnsanitized: QtStr, 'SSH-2.0-x'\nm_outVersionVerified: null\n"
            "m_outVersionVerifyError: null");

  RefPtr<QtSshKexInfo> k(new QtSshKexInfo);
  k->m_signer = new TestSigner;
  k->m_negHostKeyAlg = Text(u"");
  // The original must show its signer first; otherwise the "absent" of the decoded copy would
  // prove nothing.
  EXPECT_NE(DumpText(k.GetRef()).find("m_signer: present"), std::string::npos);
  const Decoded dk = DecodeHex("QtSshKexInfo", EncodeToHex(k.GetRef()).hex);
  ASSERT_TRUE(dk.ok);
  const QtSshKexInfo* ki = dk.obj.DynCast<QtSshKexInfo>();
  ASSERT_TRUE(ki);
  EXPECT_FALSE(ki->m_signer);
  // The reference is set although the text is empty: the zero length came back as an empty text
  // and not as null.
  ASSERT_TRUE(ki->m_negHostKeyAlg);
  EXPECT_TRUE(ki->m_negHostKeyAlg->empty());
  // Cuts out what follows the last line break, so this also requires the signer to be the last
  // field of the dump.
  EXPECT_EQ(DumpText(dk.obj.GetRef()).substr(DumpText(dk.obj.GetRef()).rfind('\n') + 1), "m_signer: absent");

  // Flag bytes other than 0 and 1 read as true and are written as 01.
  struct FlagCase {
    const char* type;
    std::string in, out;
  };
  // Each input differs from its output in one flag byte: 07, 02 and 80 are all non-zero and all
  // come back as 01. In the extension information the neighbouring flag stays 00, so the two are
  // handled separately.
  const FlagCase flags[] = {
      {"QtSshDebug", "00 00 00 09 07" + Null() + Null(), "00 00 00 09 01" + Null() + Null()},
      {"QtSshHostKey", "00 00 00 0d" + Repeat(Null(), 3) + "02", "00 00 00 0d" + Repeat(Null(), 3) + "01"},
      {"QtSshInKexDone", "00 00 00 19" + Repeat(Null(), 6) + "02", "00 00 00 19" + Repeat(Null(), 6) + "01"},
      {"QtSshKeyMaterial", "00 00 00 19" + Repeat(Null(), 6) + "80", "00 00 00 19" + Repeat(Null(), 6) + "01"},
      {"QtSshExtInfo", "00 00 00 1a" + Null() + "00 00 00 01 00 00 00 01" + Null() + "02 00" + Null() + Null(),
       "00 00 00 1a" + Null() + "00 00 00 01 00 00 00 01" + Null() + "01 00" + Null() + Null()},
  };
  for (const FlagCase& f : flags) {
    SCOPED_TRACE(f.type);
    const Decoded d = DecodeHex(f.type, f.in);
    ASSERT_TRUE(d.ok);
    // Decoding must turn the byte into a real bool, as the odd value would otherwise be seen again
    // here.
    EXPECT_EQ(EncodeToHex(d.obj.GetRef()).hex, NormHex(f.out));
  }

  // Unnamed enumeration values are kept.
  const Decoded ds = DecodeHex("QtSshKexStart", "00 00 00 0c 0000000000000003 00000007");
  ASSERT_TRUE(ds.ok);
  // The number 7 has no name in the enumeration, so the dump puts the number where the name would
  // stand. A peer's unknown value thus stays visible and is no decoding error.
  EXPECT_EQ(DumpText(ds.obj.GetRef()), "QtSshKexStart:\nm_kexNr: 3\nm_kexTriggerType: SshKexTriggerType.7");
  const Decoded dx = DecodeHex("QtSshExtInfo",
                               "00 00 00 1a" + Null() + "00 00 00 79 00 00 00 07" + Null() + "00 00" + Null() + Null());
  ASSERT_TRUE(dx.ok);
  // Named and unnamed values side by side: 0x79 gives its name here, while the 7 of the next field
  // remains a number. The line breaks on both sides make the search match the whole line.
  EXPECT_NE(DumpText(dx.obj.GetRef()).find("\nm_elevationPref: SshElevation.Yes\n"), std::string::npos);
  EXPECT_NE(DumpText(dx.obj.GetRef()).find("\nm_noFlowControl: SshNoFlowControl.7\n"), std::string::npos);
  // The second delay-compression list is shown like the other fields.
  RefPtr<QtSshExtInfo> s2c(new QtSshExtInfo);
  s2c->m_delayCompressionS2C = Text(u"zlib@openssh.com");
  EXPECT_EQ(DumpText(s2c.GetRef()).substr(DumpText(s2c.GetRef()).rfind('\n') + 1),
            "m_delayCompressionS2C: QtStr, 'zlib@openssh.com'");
  const QtSshExtInfo* xi = dx.obj.DynCast<QtSshExtInfo>();
  // The field itself holds 7, so the dump text above is no mere display of a value that was
  // replaced.
  EXPECT_EQ(xi->m_noFlowControl, static_cast<SshNoFlowControl>(7));
  // The default ones: Unsupported, and nulls in the texts.
  const Decoded d0 = DecodeHex("QtSshExtInfo", EncodeToHex(QtSshExtInfo()).hex);
  const QtSshExtInfo* x0 = d0.obj.DynCast<QtSshExtInfo>();
  EXPECT_EQ(x0->m_elevationPref, SshElevation::Unsupported);
  EXPECT_EQ(x0->m_noFlowControl, SshNoFlowControl::Unsupported);
  EXPECT_FALSE(x0->m_serverSigAlgs || x0->m_noFlowControlNonStdValDesc || x0->m_delayCompressionC2S ||
               x0->m_delayCompressionS2C);
}

// Bodies of any size for the classes without fields; short bodies and short
// inputs fail with the texts of the failing field, innermost first.
TEST(SshTransportWire, DecodeChains) {
  // A row gives the class, the input, the outcome, the bytes consumed and the messages. Success
  // consumes the size word and the whole declared body: 00 00 00 06 consumes 10 bytes although the
  // one field needs only 4. A failure in the body reports 4, the size word alone, and a failure in
  // the size word reports 0. A body one byte short names the field it cut: size 11 holds the
  // 8-byte number but only 3 of the trigger's 4 bytes.
  const std::vector<DecodeCase> cases = {
      {"QtSshVersionVerified", "00 00 00 05 01 02 03 04 05", true, 9, {}},
      {"QtSshHostKeyVerified", "00 00 00 01 ff", true, 5, {}},
      {"QtSshKexTrigger", "00 00 00 03 01 02 03", true, 7, {}},
      {"QtSshUserAuthSuccess", "00 00 00 02 aa bb", true, 6, {}},
      {"QtSshUserAuthSuccessSent", "00 00 00 02 aa bb", true, 6, {}},
      {"QtSshUserAuthSuccess",
       "00 00 00",
       false,
       0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtSshUserAuthSuccess::Decode()"}},
      {"QtSshUserAuthSuccessSent",
       "",
       false,
       0,
       {"DecodeWord32(): premature end of input data",
        "Error decoding data size in QtSshUserAuthSuccessSent::Decode()"}},
      // A longer body than the fields need: the rest is skipped.
      {"QtSshUnimplemented", "00 00 00 06 00 00 00 07 ee ee", true, 10, {}},
      {"QtSshUnimplemented",
       "00 00 00 03 00 00 00",
       false,
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_seqNr in QtSshUnimplemented::Decode()"}},
      {"QtSshUnimplemented",
       "00 00 00 08 00 00 00 01",
       false,
       4,
       {"Insufficient input to decode 8 bytes in QtSshUnimplemented::Decode()"}},
      {"QtSshKexStart",
       "00 00 00 0b 0000000000000001 000000",
       false,
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_kexTriggerType in QtSshKexStart::Decode()"}},
      {"QtSshKexStart",
       "00 00 00 07 00000000000000",
       false,
       4,
       {"DecodeWord64(): premature end of input data", "Error decoding m_kexNr in QtSshKexStart::Decode()"}},
      {"QtSshKexMismatch",
       "00 00 00 04" + Null(),
       false,
       4,
       {"DecodeByte(): premature end of input data", "Error decoding m_algKind in QtSshKexMismatch::Decode()"}},
      {"QtSshOutKexDone",
       "00 00 00 1c" + Repeat(Null(), 7),
       false,
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_kexStrict in QtSshOutKexDone::Decode()"}},
      {"QtSshElevated",
       "00 00 00 00",
       false,
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_elevated in QtSshElevated::Decode()"}},
      {"QtSshExtInfo",
       "00 00 00 16" + Null() + "00 00 00 01 00 00 00 01" + Null() + "00 00" + Null(),
       false,
       4,
       {"Error decoding data size of m_delayCompressionS2C in QtSshExtInfo::Decode()"}},
      {"QtSshSessionId",
       "00 00 00 02 00 00",
       false,
       4,
       {"Error decoding data size of m_sessionId in QtSshSessionId::Decode()"}},
      {"QtSshServiceAccept",
       "00 00 00 00",
       false,
       4,
       {"Error decoding data size of m_serviceName in QtSshServiceAccept::Decode()"}},
      {"QtSshDhGroupInfo",
       "00 00 00 03 00 00 00",
       false,
       4,
       {"Error decoding data size of m_name in QtSshDhGroupInfo::Decode()"}},
      {"QtSshXeAddInfo",
       "00 00 00 02 00 00",
       false,
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_step in QtSshXeAddInfo::Decode()"}},
      // A text whose length runs past the body: the text's own text first.
      {"QtSshKexGssError",
       "00 00 00 11 00000001 00000002" + Null() + "00 00 00 05 61",
       false,
       4,
       {"DecodeString(): premature end of input data", "DecodeWStrAsUtf8(): error decoding UTF-8 string",
        "Error decoding string in QtStr::Decode()",
        "Error decoding m_langTagUnsanitized in QtSshKexGssError::Decode()"}},
      // A nested message cut short: its texts, then the field's.
      {"QtSshKexInfo",
       "00 00 00 18 0000000000000001" + Null() + Null() + "00 00 00 05 14 00 00 00",
       false,
       4,
       {"Insufficient input to decode 5 bytes in QtSshOutPacket::Decode()",
        "Error decoding m_localKexInit in QtSshKexInfo::Decode()"}},
  };
  // For failed rows the helper also expects a decoded size of 0, whatever size the input declared.
  CheckDecodeCases(cases);
  // Fields read before a failure keep their new values.
  const Decoded d =
      DecodeHex("QtSshOutKexDone", "00 00 00 20 00 00 00 0c 0000000000000004 00000002" + Repeat(Null(), 6));
  // The declared 32 bytes hold the 16-byte start and four nulls, while a full body needs at least
  // 41: 16, five texts and a group at 4 each, and the flag. The failure therefore comes after
  // m_kexStart was read.
  ASSERT_FALSE(d.ok);
  const QtSshOutKexDone* o = d.obj.DynCast<QtSshOutKexDone>();
  // The failed decode still hands out its object. The pointer is asserted before the next line
  // looks inside it.
  ASSERT_TRUE(o->m_kexStart);
  EXPECT_EQ(o->m_kexStart->m_kexNr, 4u);
}

// Encoding into a context without room: the size word, then the body.
TEST(SshTransportWire, FullOutput) {
  // Needs 16 bytes in all, 4 for the size word and 12 for the body; the capacities below fall
  // before, between and exactly on these limits.
  const QtSshKexStart s(1, SshKexTriggerType::First);
  // Three bytes cannot even take the size word, so nothing is written and the reported size is 0.
  const Encoded none = EncodeInto(s, 3);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.msgs,
            (Msgs{"EncodeWord32(): out of space", "Error encoding total size (12) in QtSshKexStart::Encode()"}));
  // After the size word 6 bytes remain, too few for the 8-byte exchange number, so the body fails.
  const Encoded part = EncodeInto(s, 10);
  EXPECT_FALSE(part.ok);
  // Only the last message is compared: it is the outermost one and names the body size, 12.
  EXPECT_EQ(part.msgs.back(), "Error encoding data of size 12 in QtSshKexStart::Encode()");
  // An exact fit must succeed; the encoder may not ask for spare room.
  const Encoded exact = EncodeInto(s, 16);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.size, 16u);
  // A message without fields needs its four bytes.
  EXPECT_EQ(EncodeInto(QtSshKexTrigger(), 3).msgs,
            (Msgs{"EncodeWord32(): out of space", "Error encoding total size (0) in QtSshKexTrigger::Encode()"}));
  // The lower limit for any message without fields: four bytes for a size word of zero.
  EXPECT_TRUE(EncodeInto(QtSshKexTrigger(), 4).ok);
}

// A dump starts with the class name and a colon, then gives one line per field in a fixed order.
// These exact texts pin field names, order, null markers and the lack of a line break at the end.
TEST(SshTransportWire, Dumps) {
  // The examples at indentation {0, 2}.
  EXPECT_EQ(Dump(QtSshKexStart(1, SshKexTriggerType::First)),
            "QtSshKexStart:\nm_kexNr: 1\nm_kexTriggerType: SshKexTriggerType.First");
  // The largest 64-bit number has to be printed unsigned; read as signed it would show as -1.
  EXPECT_EQ(Dump(QtSshKexStart(~uint64_t(0), SshKexTriggerType::Remote)),
            "QtSshKexStart:\nm_kexNr: 18446744073709551615\nm_kexTriggerType: SshKexTriggerType.Remote");
  // The nested message starts on its field's own line, and its fields go one step of 2 deeper. The
  // next field of the outer message returns to the outer indentation.
  EXPECT_EQ(Dump(QtSshHostKeyAlgs(Start(1, SshKexTriggerType::First), Text(u"ssh-ed25519"), nullptr)),
            "QtSshHostKeyAlgs:\nm_kexStart: QtSshKexStart:\n  m_kexNr: 1\n  m_kexTriggerType: SshKexTriggerType.First"
            "\nm_localAlgs: QtStr, 'ssh-ed25519'\nm_remoteAlgs: null");
  // 200 lies in the upper half of a byte, so it also shows that the kind is printed as an unsigned
  // number.
  EXPECT_EQ(Dump(QtSshKexMismatch(nullptr, static_cast<SshAlgKind>(200), nullptr, nullptr)),
            "QtSshKexMismatch:\nm_kexStart: null\nm_algKind: SshAlgKind.200\nm_localAlgs: null\nm_remoteAlgs: null");
  EXPECT_EQ(Dump(QtSshInKexDone(Start(2, SshKexTriggerType::Local), Text(u"curve25519-sha256"), Text(u"ssh-ed25519"),
                                Text(u"aes256-ctr"), Text(u"hmac-sha2-256"), Text(u"none"), true)),
            "QtSshInKexDone:\nm_kexStart: QtSshKexStart:\n  m_kexNr: 2\n  m_kexTriggerType: SshKexTriggerType.Local\n"
            "m_negKexAlg: QtStr, 'curve25519-sha256'\nm_negHostKeyAlg: QtStr, 'ssh-ed25519'\n"
            "m_negCipherAlgIn: QtStr, 'aes256-ctr'\nm_negMacAlgIn: QtStr, 'hmac-sha2-256'\n"
            "m_negComprAlgIn: QtStr, 'none'\nm_kexStrict: true");
  EXPECT_EQ(Dump(QtSshDhGroupInfo(Text(u"group 14"), 2048)),
            "QtSshDhGroupInfo:\nm_name: QtStr, 'group 14'\nm_bits: 2048");
  QtSshOutKexDone out;
  // With a line break on each side the search accepts only a complete line in the middle of the
  // dump.
  EXPECT_NE(Dump(out).find("\nm_dhGroupInfo: null\n"), std::string::npos);
  EXPECT_NE(Dump(QtSshKexResult()).find("\nm_dhGroupInfo: null\n"), std::string::npos);
  EXPECT_EQ(Dump(QtSshXeAddInfo(static_cast<XeAddInfoStep>(7), false, nullptr)),
            "QtSshXeAddInfo:\nm_step: XeAddInfoStep.7\nm_success: false\nm_addInfo: null");
  EXPECT_EQ(Dump(QtSshInPacket(0, static_cast<SshMsg>(62), nullptr)),
            "QtSshInPacket:\nm_seqNr: 0\nm_type: SshMsg.62\nm_data: null");
  // At indentation 4 only the field lines move. The heading stays put, because in a nested dump
  // the field's name already stands in front of it.
  EXPECT_EQ(Dump(QtSshOutPacket(SshMsg::ChannelData, nullptr), 4),
            "QtSshOutPacket:\n    m_type: SshMsg.ChannelData\n"
            "    m_data: null");
  EXPECT_EQ(Dump(QtSshElevated(true)), "QtSshElevated:\nm_elevated: true");
  // On the wire these are the four bytes of a null marker, but the field is a plain number and is
  // shown as one.
  EXPECT_EQ(Dump(QtSshUnimplemented(4294967295u)), "QtSshUnimplemented:\nm_seqNr: 4294967295");
  // Without fields there is just the class name: no colon, no line break, and no effect of the
  // indentation 6 passed below.
  for (const Quantum* bare :
       std::initializer_list<const Quantum*>{new QtSshVersionVerified, new QtSshHostKeyVerified, new QtSshKexTrigger,
                                             new QtSshUserAuthSuccess, new QtSshUserAuthSuccessSent}) {
    // The list holds raw pointers from new; this reference owns each object for its pass and frees
    // it at the end.
    RefPtrConst<Quantum> hold(bare);
    EXPECT_EQ(Dump(*bare, 6), Str(bare->GetTypeId()));
  }
  // Peer texts are shown as they came, control characters included.
  const Decoded g = DecodeHex("QtSshKexGssError", "00 00 00 13 00000001 00000002 00 00 00 03 61 0a 07" + Null());
  ASSERT_TRUE(g.ok);
  // Bytes 0a and 07 reach the dump as a raw line break and a bell, so one field can spread over
  // several lines here. Whoever reads such a dump line by line must allow for that.
  EXPECT_EQ(DumpText(g.obj.GetRef()),
            "QtSshKexGssError:\nm_majorStatus: 1\nm_minorStatus: 2\nm_messageUnsanitized: QtStr, 'a\n\a'\n"
            "m_langTagUnsanitized: null");
  // The control characters survive a second encoding too, so the decoder stores the text
  // unaltered.
  EXPECT_EQ(EncodeToHex(g.obj.GetRef()).hex, NormHex("00 00 00 13 00000001 00000002 00 00 00 03 61 0a 07" + Null()));
}

// Key material and the shared secret dump their sizes, never their bytes;
// their encoding is unchanged (it never leaves the process).
TEST(SshTransportWire, KeysDumpTheirSizeOnly) {
  // IV, cipher key and MAC key have different lengths, 5, 16 and 20, so a dump that mixed up two
  // of them would fail.
  const QtSshKeyMaterial m(Text(u"aes128-ctr"), Bytes("de ad be ef 01"), Bytes(Repeat("c1", 16)), Text(u"hmac-sha1"),
                           Bytes(Repeat("e2", 20)), Text(u"none"), false);
  EXPECT_EQ(Dump(m),
            "QtSshKeyMaterial:\nm_cipherAlg: QtStr, 'aes128-ctr'\nm_iv: <5 bytes>\nm_cipherKey: <16 bytes>\n"
            "m_macAlg: QtStr, 'hmac-sha1'\nm_macKey: <20 bytes>\nm_comprAlg: QtStr, 'none'\nm_kexStrict: false");
  // Unset keys show as null and not as a size. Position 36 is 18 for "QtSshKeyMaterial:" with its
  // line break plus 18 for "m_cipherAlg: null" with its own, which puts m_iv straight after the
  // cipher name.
  EXPECT_EQ(Dump(QtSshKeyMaterial()).find("m_iv: null\nm_cipherKey: null"), 36u);
  // The secret repeats a single byte value that nothing else in the message contains, so finding
  // it in the dump could only mean that the secret leaked.
  const QtSshKexResult r(Bytes(Repeat("5e", 32)), Bytes("48 48"), nullptr, 2);
  const std::string d = Dump(r);
  // Both fields hold bytes but are shown differently: the secret m_k as a bare size, m_h in the
  // ordinary form with its type name.
  EXPECT_NE(d.find("m_k: <32 bytes>\nm_h: QtBytes, 2 bytes\n"), std::string::npos) << d;
  // Searched in upper case and, below, in lower case, so the check does not depend on how a dump
  // would spell hex digits.
  EXPECT_EQ(d.find("5E"), std::string::npos);
  EXPECT_EQ(d.find("5e"), std::string::npos);
  // The secret is on the wire as it stands.
  EXPECT_NE(EncodeToHex(r).hex.find(NormHex("00 00 00 20" + Repeat("5e", 32))), std::string::npos);
}

// Footprint() is an estimate built by adding up references, so these tests state the sums with
// sizeof and stay valid when a class gains a field.
TEST(SshTransportWire, Footprints) {
  // Without references: the object's own size.
  EXPECT_EQ(QtSshKexStart().Footprint(), sizeof(QtSshKexStart));
  EXPECT_EQ(QtSshKexTrigger().Footprint(), sizeof(QtSshKexTrigger));
  EXPECT_EQ(QtSshExtInfo().Footprint(), sizeof(QtSshExtInfo));
  // Many references but none set: null ones add nothing, not even the fixed 64.
  EXPECT_EQ(QtSshKexInfo().Footprint(), sizeof(QtSshKexInfo));
  // Each set reference adds 64 and its own footprint; ports count, the
  // signer does not.
  RefPtr<QtStr> t = Text(u"abc");
  RefPtr<QtOutPort<QtSshHostKeyVerified>> port(new QtOutPort<QtSshHostKeyVerified>);
  QtSshHostKey k;
  k.m_hostKeyAlg = t;
  k.m_outHostKeyVerified = port;
  // Two references are set: 64 plus the text's own footprint, and 64 plus 120 for the port. The
  // fields left null add nothing.
  EXPECT_EQ(k.Footprint(), sizeof(QtSshHostKey) + 64 + t->Footprint() + 64 + 120);
  QtSshKexInfo i;
  i.m_signer = new TestSigner;
  // The signer is set, yet the sum stays at the object's own size.
  EXPECT_EQ(i.Footprint(), sizeof(QtSshKexInfo));
  // A shared start counts in each message that holds it.
  RefPtrConst<QtSshKexStart> s = Start(1, SshKexTriggerType::First);
  QtSshOutKexDone o;
  o.m_kexStart = s;
  // The full amount is counted although the local s holds the same start. Adding up several
  // messages that share one start therefore counts it once per message.
  EXPECT_EQ(o.Footprint(), sizeof(QtSshOutKexDone) + 64 + sizeof(QtSshKexStart));
}

TEST(SshTransportWire, NoFlowControlValueDescription) {
  // Gives the word "null" for a null result, so that a missing description and an empty one stay
  // distinct in the comparisons.
  auto desc = [](const std::string& v) -> std::string {
    RefPtrConst<QtStr> d =
        NoFlowControlValueDesc(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(v.data()), v.size()));
    return d ? Narrow(d->AsSeq()) : "null";
  };
  // "p" and "s" are the two values that need no description, so the result is null; every other
  // value tried below gets one.
  EXPECT_EQ(desc("p"), "null");
  EXPECT_EQ(desc("s"), "null");
  EXPECT_EQ(desc(""), "(empty)");
  // The odd value is shown as hex, since its bytes need not be printable: 'x' is 0x78.
  EXPECT_EQ(desc("x"), "78");
  // The whole value is compared, not its first letter: "ps" is odd although "p" and "s" alone are
  // not.
  EXPECT_EQ(desc("ps"), "7073");
  // The explicit length 2 is needed, as a string built from the bare literal would end at the zero
  // byte. The result also fixes upper-case digits and two digits per byte.
  EXPECT_EQ(desc(std::string("\x00\xff", 2)), "00FF");
  // 54 bytes are the longest value shown in full, as 108 digits.
  EXPECT_EQ(desc(std::string(54, 'x')), Repeat("78", 54));
  // From 55 bytes on only the first 40 are shown, followed by a note with both counts. The limit
  // for cutting and the length kept are thus two different numbers, and the pair 54 and 55 pins
  // the first.
  EXPECT_EQ(desc(std::string(55, 'x')), Repeat("78", 40) + "... (40 of 55 bytes shown)");
  EXPECT_EQ(desc(std::string(60, 'x')), Repeat("78", 40) + "... (40 of 60 bytes shown)");
}

}  // namespace
