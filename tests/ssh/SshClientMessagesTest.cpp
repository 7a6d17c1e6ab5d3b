// The SSH client's own messages: their bytes both ways, the decode failures
// with their texts, dumps, footprints and the enumeration texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/quanta/QtTrigger.h"
#include "tests/ssh/AllSshClientMessages.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// Pins the client's SSH messages to hand-written bytes and texts. A message travels as a four-byte
// big-endian body size followed by its fields; a reference field has a size word of its own, with
// ff ff ff ff for null, and reply ports leave no trace in the bytes. Two tests pass tables of rows
// to CheckEncodeCases and CheckDecodeCases, while the others build messages directly to see what a
// decode leaves in them, how they dump and what they count in memory. B() makes the byte blocks
// the messages are filled with, from hexadecimal text with or without spaces. The tests share no
// state, so they can run in any order.
RefPtr<QtBytes> B(const std::string& hex) { return Bytes(hex); }

// One identity has a comment and the other has a null one, so a list made here covers both forms
// of the field. The encoding, dump and footprint tests all depend on these exact contents; a
// change here changes the expected bytes and texts there.
RefPtr<QtVectS<QtAuthAgentIdentity>> TwoIdentities() {
  RefPtr<QtVectS<QtAuthAgentIdentity>> v(new QtVectS<QtAuthAgentIdentity>);
  v->Add(RefPtr<QtAuthAgentIdentity>(new QtAuthAgentIdentity(B("01 02"), Text(u"a"))));
  v->Add(RefPtr<QtAuthAgentIdentity>(new QtAuthAgentIdentity(B("03"), RefPtrConst<QtStr>())));
  return v;
}

TEST(SshClientMessages, Bytes) {
  // The body is 11 bytes: 4 for the blob's size, 2 for the blob, 4 for the comment's size and 1
  // for the letter a. With its own size word the identity takes 15 bytes.
  const std::string id1 = "00 00 00 0b 00 00 00 02 01 02 00 00 00 01 61 ";
  // The null comment adds only its ff ff ff ff marker, so the body is 4 + 1 + 4 = 9 bytes and the
  // identity takes 13. Both together give the 15 + 13 = 28 bytes (1c) expected for the list.
  const std::string id2 = "00 00 00 09 00 00 00 01 03 ff ff ff ff ";
  // Each row gives a label, a maker and the expected bytes. The rows come in pairs where it
  // matters that an empty value is not a null one: an empty block is written as length 0, an unset
  // one as ff ff ff ff.
  CheckEncodeCases({
      {"close notice abc", [] { return Q(new QtSshChannelCloseEx(B("61 62 63"))); }, "00 00 00 07 00 00 00 03 61 62 63"},
      {"close notice unset", [] { return Q(new QtSshChannelCloseEx); }, "00 00 00 04 ff ff ff ff"},
      {"end of file, empty", [] { return Q(new QtSshChannelEofEx(B(""))); }, "00 00 00 04 00 00 00 00"},
      {"end of file unset", [] { return Q(new QtSshChannelEofEx); }, "00 00 00 04 ff ff ff ff"},
      {"response failure unset", [] { return Q(new QtSshResponseFailure); }, "00 00 00 08 ff ff ff ff ff ff ff ff"},
      {"response failure",
       [] {
         // The two fields are set differently on purpose: one byte of data gives 4 + 1 bytes, and
         // the empty error block gives just a zero length of 4, which makes a body of 9.
         auto* f = new QtSshResponseFailure;
         f->m_responseData = B("aa");
         f->m_channelStdErr = B("");
         return Q(f);
       },
       "00 00 00 09 00 00 00 01 aa 00 00 00 00"},
      {"handle request, port not sent",
       [] {
         auto* h = new QtSshClientHandleRequest;
         // The port is set but the request is not. The body is therefore only the request's null
         // marker, 4 bytes, which shows that a port does not even leave a placeholder.
         h->m_outResponse = new QtOutPort<QtSshResponse>;
         return Q(h);
       },
       "00 00 00 04 ff ff ff ff"},
      {"handle request",
       [] {
         auto* h = new QtSshClientHandleRequest;
         // The request is nested with its own size word. Its body is 4 + 13 for the name, 1 for
         // the reply flag and 4 + 1 for the data, 23 bytes (17); the outer body adds the 4 bytes
         // of that size word and comes to 27 (1b).
         auto* req = new QtSshRequest(Text(u"tcpip-forward"), B("01"));
         h->m_request = req;
         return Q(h);
       },
       "00 00 00 1b 00 00 00 17 " + StrHex("tcpip-forward") + "01 00 00 00 01 01"},
      {"ftp line ab", [] {
         auto* l = new QtFtpBridgeLine;
         // Only the command is set, so the row also checks that the parameters are written as null
         // and not left out: 4 + 2 + 4 = 10 bytes.
         l->m_command = Text(u"ab");
         return Q(l);
       }, "00 00 00 0a 00 00 00 02 61 62 ff ff ff ff"},
      {"ftp line unset", [] { return Q(new QtFtpBridgeLine); }, "00 00 00 08 ff ff ff ff ff ff ff ff"},
      {"ftp abort with port",
       [] { return Q(new QtFtpBridgeAbort(RefPtr<QtOutPort<QtSuccess>>(new QtOutPort<QtSuccess>))); }, "00 00 00 00"},
      {"config request", [] { return Q(new QtTerminalConfigRequest(TerminalConfigType::ConsoleSettings)); },
       "00 00 00 01 01"},
      {"config unset", [] { return Q(new QtTerminalConfig(TerminalConfigType::ConsoleSettings, {})); },
       "00 00 00 05 01 00 00 00 00"},
      {"config with bytes",
       [] { return Q(new QtTerminalConfig(TerminalConfigType::ConsoleSettings, RefPtrConst<QuantumS>(B("61 62 63").Get()))); },
       "00 00 00 13 01 00 00 00 07 " + Ascii("QtBytes") + "00 00 00 03 61 62 63"},
      {"log hi", [] { return Q(new QtTerminalLog(TerminalLogType::Warning, Text(u"hi"))); },
       "00 00 00 07 02 00 00 00 02 68 69"},
      {"log unset", [] { return Q(new QtTerminalLog(TerminalLogType::Warning, {})); }, "00 00 00 05 02 ff ff ff ff"},
      {"log type 9", [] { return Q(new QtTerminalLog(TerminalLogType(9), {})); }, "00 00 00 05 09 ff ff ff ff"},
      {"agent control", [] { return Q(new QtAuthAgentCtrl); }, "00 00 00 0a 00 00 00 01 00 00 ff ff ff ff"},
      {"agent control, key",
       [] { return Q(new QtAuthAgentCtrl(AuthAgentType::OpenSsh, B("0102"))); },
       "00 00 00 0c 00 00 00 00 00 00 00 00 00 02 01 02"},
      {"request identities", [] { return Q(new QtAuthAgentRequestIdentities); }, "00 00 00 00"},
      {"default packet", [] { return Q(new QtAuthAgentPacket); }, "00 00 00 05 05 00 00 00 00"},
      {"type-11 packet",
       [] {
         // Content of an open type is preceded by its class name. The body is 1 byte of type (11),
         // 4 + 28 for the name and 4 for the content's own zero size word, 37 bytes (25).
         return Q(new QtAuthAgentPacket(AuthAgentPacket::RequestIdentities,
                                        RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities)));
       },
       "00 00 00 25 0b 00 00 00 1c " + Ascii("QtAuthAgentRequestIdentities") + "00 00 00 00"},
      {"sign request", [] { return Q(new QtAuthAgentSignRequest(B("01 02 03"), B(""), 4)); },
       "00 00 00 0f 00 00 00 03 01 02 03 00 00 00 00 00 00 00 04"},
      {"sign request, no data", [] { return Q(new QtAuthAgentSignRequest(B("01 02 03"), {}, 4)); },
       "00 00 00 0f 00 00 00 03 01 02 03 ff ff ff ff 00 00 00 04"},
      {"sign response unset", [] { return Q(new QtAuthAgentSignResponse); }, "00 00 00 04 ff ff ff ff"},
      {"identity", [] { return Q(new QtAuthAgentIdentity(B("01 02"), Text(u"a"))); }, id1},
      {"identities answer",
       [] { return Q(new QtAuthAgentIdentitiesAnswer(RefPtrConst<QtVectS<QtAuthAgentIdentity>>(TwoIdentities().Get()))); },
       "00 00 00 20 00 00 00 1c " + id1 + id2},
      {"list of identities", [] { return Q(TwoIdentities().Get()); }, "00 00 00 1c " + id1 + id2},
      {"sign response packet",
       [] {
         // Here the named content has a body as well: 1 + 4 + 23 for the type and name, then a
         // size word of 4 and the 6 bytes holding the length-prefixed signature, 38 bytes (26) in
         // all.
         return Q(new QtAuthAgentPacket(AuthAgentPacket::SignResponse,
                                        RefPtrConst<QuantumS>(new QtAuthAgentSignResponse(B("aa bb")))));
       },
       "00 00 00 26 0e 00 00 00 17 " + Ascii("QtAuthAgentSignResponse") + "00 00 00 06 00 00 00 02 aa bb"},
  });
}

// A row gives the class name, the input, whether decoding succeeds, the bytes consumed and the
// messages, innermost first. A failure consumes 0 bytes when the outer size word is incomplete and
// 4 once it has been read, even if some fields were decoded before the error. A success consumes 4
// plus the declared size.
TEST(SshClientMessages, DecodeFailures) {
  const Msgs premature = {"DecodeWord32(): premature end of input data"};
  // Takes the list by value, so appending the outer text leaves the shared premature list as it
  // was for the next row.
  auto with = [](Msgs a, const std::string& b) {
    a.push_back(b);
    return a;
  };
  CheckDecodeCases({
      // Frame texts, the same for every class.
      {"QtSshChannelEofEx", "00 00 00", false, 0,
       with(premature, "Error decoding data size in QtSshChannelEofEx::Decode()")},
      {"QtSshResponseFailure", "00 00 00 09 ff ff ff ff", false, 4,
       {"Insufficient input to decode 9 bytes in QtSshResponseFailure::Decode()"}},
      {"QtFtpBridgeAbort", "00 00 00 05 aa bb", false, 4,
       {"Insufficient input to decode 5 bytes in QtFtpBridgeAbort::Decode()"}},
      // A reference field without its size word: one text only.
      {"QtSshChannelEofEx", "00 00 00 00", false, 4,
       {"Error decoding data size of m_channelStdErr in QtSshChannelEofEx::Decode()"}},
      {"QtSshResponseFailure", "00 00 00 04 ff ff ff ff", false, 4,
       {"Error decoding data size of m_channelStdErr in QtSshResponseFailure::Decode()"}},
      {"QtSshResponseFailure", "00 00 00 08 ff ff ff ff 00 00 00 02", false, 4,
       {"DecodeString(): premature end of input data", "Error decoding data in QtBytes::Decode()",
        "Error decoding m_channelStdErr in QtSshResponseFailure::Decode()"}},
      {"QtFtpBridgeLine", "00 00 00 06 00 00 00 02 61 62", false, 4,
       {"Error decoding data size of m_params in QtFtpBridgeLine::Decode()"}},
      {"QtAuthAgentCtrl", "00 00 00 06 00 00 00 00 00 07", false, 4,
       {"Error decoding data size of m_openSshKey in QtAuthAgentCtrl::Decode()"}},
      // Numbers.
      {"QtTerminalConfigRequest", "00 00 00 00", false, 4,
       {"DecodeByte(): premature end of input data", "Error decoding m_type in QtTerminalConfigRequest::Decode()"}},
      {"QtAuthAgentCtrl", "00 00 00 00", false, 4, with(premature, "Error decoding m_type in QtAuthAgentCtrl::Decode()")},
      // Contents by name: the terminal configuration takes QtBytes only, the
      // agent packet any registered class.
      {"QtTerminalConfig", "00 00 00 0f 01 00 00 00 05 " + Ascii("QtStr") + "00 00 00 01 61", false, 4,
       {"Unrecognized quantum type ID decoded for m_content in QtTerminalConfig::Decode()"}},
      {"QtTerminalConfig", "00 00 00 0b 01 00 00 00 06 " + Ascii("QtNone"), false, 4,
       {"Unrecognized quantum type ID decoded for m_content in QtTerminalConfig::Decode()"}},
      {"QtTerminalConfig", "00 00 00 05 01 00 00 00 07", false, 4,
       {"DecodeString(): premature end of input data", "Error decoding m_content in QtTerminalConfig::Decode()"}},
      {"QtAuthAgentPacket", "00 00 00 0b 0c 00 00 00 06 " + Ascii("QtNone"), false, 4,
       {"Unrecognized quantum type ID decoded for m_content in QtAuthAgentPacket::Decode()"}},
      {"QtAuthAgentPacket", "00 00 00 0e 0c 00 00 00 09 " + Ascii("QtTrigger"), false, 4,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtTrigger::Decode()",
        "Error decoding m_content in QtAuthAgentPacket::Decode()"}},
      // Bodies longer than the fields: the rest is consumed unread.
      {"QtSshChannelEofEx", "00 00 00 06 ff ff ff ff 12 34", true, 10, {}},
      {"QtTerminalConfigRequest", "00 00 00 03 01 aa bb", true, 7, {}},
      {"QtAuthAgentRequestIdentities", "00 00 00 02 aa bb", true, 6, {}},
      {"QtFtpBridgeAbort", "00 00 00 02 aa bb", true, 6, {}},
  });
}

// Every target is filled before it is decoded into, because a fresh message would have null fields
// anyway and could not show that the decode cleared them.
TEST(SshClientMessages, DecodingReplacesFieldsAndDropsPorts) {
  // Decodes over an existing message and returns the bytes consumed. The vector stays alive until
  // the decode is done, since the context is built on its storage. A failed decode is reported
  // here with its messages, so callers only compare sizes and fields.
  auto decodeInto = [](QuantumS& q, const std::string& hex) {
    const std::vector<unsigned char> in = Hex(hex);
    StaticDecodeContext ctx(in.data(), in.size());
    const CodecResult r = q.Decode(ctx);
    EXPECT_TRUE(r.ok) << testing::PrintToString(Messages(ctx));
    return r.size;
  };
  QtSshChannelCloseEx close(B("61"));
  // The null marker must clear the block set above. The 8 bytes are the size word and the marker.
  EXPECT_EQ(decodeInto(close, "00 00 00 04 ff ff ff ff"), 8u);
  EXPECT_FALSE(close.m_channelStdErr);

  QtFtpBridgeAbort abort(RefPtr<QtOutPort<QtSuccess>>(new QtOutPort<QtSuccess>));
  // The body of two stray bytes is skipped, giving 4 + 2 = 6, and the port is cleared although
  // nothing in the input speaks of it.
  EXPECT_EQ(decodeInto(abort, "00 00 00 02 aa bb"), 6u);
  EXPECT_FALSE(abort.m_outSuccess);

  QtSshClientHandleRequest handle;
  handle.m_outResponse = new QtOutPort<QtSshResponse>;
  handle.m_request = new QtSshRequest;
  // The input carries a null request and nothing for the port, yet both fields must end up null;
  // otherwise a reused message could answer through an old port.
  EXPECT_EQ(decodeInto(handle, "00 00 00 04 ff ff ff ff"), 8u);
  EXPECT_FALSE(handle.m_outResponse);
  EXPECT_FALSE(handle.m_request);

  QtTerminalConfig config(TerminalConfigType::ConsoleSettings, RefPtrConst<QuantumS>(B("01").Get()));
  // A class name of length 0 stands for no content, so the previous block goes. The total is 4 for
  // the size word, 1 for the type and 4 for the name length.
  EXPECT_EQ(decodeInto(config, "00 00 00 05 01 00 00 00 00"), 9u);
  EXPECT_FALSE(config.m_content);
  // The same object is used again, now going from no content to some. The body is 1 + 4 + 7 + 4 +
  // 3 = 19 bytes (13), and with the size word 23.
  EXPECT_EQ(decodeInto(config, "00 00 00 13 01 00 00 00 07 " + Ascii("QtBytes") + "00 00 00 03 61 62 63"), 23u);
  ASSERT_TRUE(config.m_content);
  EXPECT_EQ(Str(config.m_content->GetTypeId()), "QtBytes");
  // Encoding the content alone leaves out the class name, which belongs to the enclosing message,
  // so just the block's length and its three bytes remain.
  EXPECT_EQ(EncodeToHex(config.m_content.GetRef()).hex, NormHex("00 00 00 03 61 62 63"));

  // A failed content keeps the previous one; the type is already stored.
  QtTerminalConfig kept(TerminalConfigType::ConsoleSettings, RefPtrConst<QuantumS>(B("01").Get()));
  // The type byte is 07, unlike the 1 already in the message, so that its arrival can be seen. The
  // class name that follows is one this field does not accept, and decoding stops there.
  const std::vector<unsigned char> in = Hex("00 00 00 0f 07 00 00 00 05 " + Ascii("QtStr") + "00 00 00 01 61");
  StaticDecodeContext ctx(in.data(), in.size());
  EXPECT_FALSE(kept.Decode(ctx).ok);
  EXPECT_EQ(uint32_t(kept.m_type), 7u);
  ASSERT_TRUE(kept.m_content);
  EXPECT_EQ(Str(kept.m_content->GetTypeId()), "QtBytes");

  QtAuthAgentPacket packet;
  // The 38-byte body and its size word make 42. The packet creates its content from the class name
  // in the input, which the type ID below confirms.
  EXPECT_EQ(decodeInto(packet, "00 00 00 26 0e 00 00 00 17 " + Ascii("QtAuthAgentSignResponse") +
                                   "00 00 00 06 00 00 00 02 aa bb"),
            42u);
  EXPECT_EQ(packet.m_type, AuthAgentPacket::SignResponse);
  ASSERT_TRUE(packet.m_content);
  EXPECT_EQ(Str(packet.m_content->GetTypeId()), "QtAuthAgentSignResponse");
  // The second decode names no content, so the signature response left by the first one must not
  // survive it.
  EXPECT_EQ(decodeInto(packet, "00 00 00 05 05 00 00 00 00"), 9u);
  EXPECT_FALSE(packet.m_content);
}

// Covers two kinds of failure: a content class the message refuses, and a buffer too small for the
// size word or for the body.
TEST(SshClientMessages, EncodeFailures) {
  // A terminal configuration refuses a content of another class.
  QtTerminalConfig config(TerminalConfigType::ConsoleSettings, RefPtrConst<QuantumS>(new QtTrigger));
  Encoded e = EncodeToHex(config);
  EXPECT_FALSE(e.ok);
  // The refusal comes before anything is written: not even the size word is in the output.
  EXPECT_EQ(e.hex, "");
  ASSERT_FALSE(e.msgs.empty());
  // Just the last message is compared, which leaves room for others ahead of it.
  EXPECT_EQ(e.msgs.back(), "Quantum type ID not allowed for m_content in QtTerminalConfig::Encode()");

  // No room: nothing written, the frame's texts.
  e = EncodeInto(QtFtpBridgeAbort(), 3);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.msgs, (Msgs{"EncodeWord32(): out of space", "Error encoding total size (0) in QtFtpBridgeAbort::Encode()"}));
  // Six bytes have room for the size word but not for the 10-byte body (4 + 2 + 4). Unlike the
  // case above, the size word stays in the output after the failure, so a caller cannot take a
  // failed encode to mean an untouched buffer.
  e = EncodeInto(QtAuthAgentCtrl(), 6);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.hex, "00 00 00 0a");
  EXPECT_EQ(e.msgs, (Msgs{"Error encoding data of size 10 in QtAuthAgentCtrl::Encode()"}));
}

// The second argument of Dump is the indentation of the field lines; the first line with the class
// name is not indented, because the caller has already placed it.
TEST(SshClientMessages, Dumps) {
  EXPECT_EQ(Dump(QtSshChannelEofEx(), 2), "QtSshChannelEofEx:\n  m_channelStdErr: null");
  EXPECT_EQ(Dump(QtSshResponseFailure()), "QtSshResponseFailure:\nm_responseData: null\nm_channelStdErr: null");
  EXPECT_EQ(Dump(QtFtpBridgeAbort()), "QtFtpBridgeAbort:\nm_outSuccess: null");
  EXPECT_EQ(Dump(QtTerminalLog(TerminalLogType::Error, {})), "QtTerminalLog:\nm_type: TerminalLogType.Error\nm_msg: null");
  // A value without a name is shown as its number, so a dump still tells which value arrived.
  EXPECT_EQ(Dump(QtTerminalLog(TerminalLogType(9), {})), "QtTerminalLog:\nm_type: TerminalLogType.9\nm_msg: null");
  EXPECT_EQ(Dump(QtTerminalConfigRequest(TerminalConfigType::ConsoleSettings)),
            "QtTerminalConfigRequest:\nm_type: TerminalConfigType.ConsoleSettings");
  EXPECT_EQ(Dump(QtTerminalConfigRequest(TerminalConfigType(2))), "QtTerminalConfigRequest:\nm_type: TerminalConfigType.2");
  EXPECT_EQ(Dump(QtAuthAgentCtrl()), "QtAuthAgentCtrl:\nm_type: AuthAgentType.Putty\nm_openSshPort: 0\nm_openSshKey: null");
  EXPECT_EQ(Dump(QtAuthAgentCtrl(), 2),
            "QtAuthAgentCtrl:\n  m_type: AuthAgentType.Putty\n  m_openSshPort: 0\n  m_openSshKey: null");
  // A message without fields is only its name, with no colon, whatever the indentation.
  EXPECT_EQ(Dump(QtAuthAgentRequestIdentities(), 4), "QtAuthAgentRequestIdentities");
  EXPECT_EQ(Dump(QtAuthAgentPacket(AuthAgentPacket::RequestIdentities,
                                   RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities))),
            "QtAuthAgentPacket:\nm_type: AuthAgentPacket.RequestIdentities\nm_content: QtAuthAgentRequestIdentities");
  // The blob's text is taken from its own dump at indentation 2, so this line checks the nesting
  // and does not depend on how a byte block is laid out.
  EXPECT_EQ(Dump(QtAuthAgentSignRequest(B("01"), {}, 2)),
            "QtAuthAgentSignRequest:\nm_keyBlob: " + Dump(B("01").GetRef(), 2) + "\nm_data: null\nm_flags: 2");
  // The key list is dumped one level deeper, its identities one more.
  EXPECT_EQ(Dump(QtAuthAgentIdentitiesAnswer(RefPtrConst<QtVectS<QtAuthAgentIdentity>>(TwoIdentities().Get()))),
            "QtAuthAgentIdentitiesAnswer:\nm_keys: QtVectS, 2 objects\n  [0] QtAuthAgentIdentity:\n"
            "    m_keyBlob: " + Dump(B("01 02").GetRef(), 6) + "\n    m_comment: QtStr, 'a'\n"
            "  [1] QtAuthAgentIdentity:\n    m_keyBlob: " + Dump(B("03").GetRef(), 6) + "\n    m_comment: null");

  // A reply port shows its type and address (upper-case hexadecimal).
  QtSshClientHandleRequest h;
  h.m_outResponse = new QtOutPort<QtSshResponse>;
  // A 64-bit address needs at most 16 hexadecimal digits and the terminator, so 32 characters are
  // ample. The text is built at run time because the address differs from run to run.
  char addr[32];
  snprintf(addr, sizeof addr, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h.m_outResponse.Get())));
  EXPECT_EQ(Dump(h), std::string("QtSshClientHandleRequest:\nm_request: null\nm_outResponse: QtOutPort[QtSshResponse]: 0x") + addr);
}

// Besides the named values the table has numbers outside the named set: 0 and 99 at the ends, 7
// and 24 in gaps. They must come back as plain numbers.
TEST(SshClientMessages, EnumerationTexts) {
  const std::vector<std::pair<uint32_t, std::string>> packets = {
      {5, "Failure"},           {6, "Success"},          {11, "RequestIdentities"}, {12, "IdentitiesAnswer"},
      {13, "SignRequest"},      {14, "SignResponse"},    {17, "AddIdenitity"},      {18, "RemoveIdentity"},
      {19, "RemoveAllIdentities"}, {20, "AddSmartCardKey"}, {21, "RemoveSmartCardKey"}, {22, "Lock"},
      {23, "Unlock"},           {25, "AddIdConstrained"}, {26, "AddSmartCardKeyConstrained"}, {0, "0"},
      {7, "7"},                 {24, "24"},              {99, "99"}};
  for (const auto& [v, name] : packets)
    EXPECT_EQ(Narrow(DescribeAuthAgentPacket(v).AsSeq()), "AuthAgentPacket." + name) << v;
  EXPECT_EQ(Narrow(DescribeAuthAgentType(0).AsSeq()), "AuthAgentType.OpenSsh");
  EXPECT_EQ(Narrow(DescribeAuthAgentType(1).AsSeq()), "AuthAgentType.Putty");
  EXPECT_EQ(Narrow(DescribeAuthAgentType(7).AsSeq()), "AuthAgentType.7");
  // The argument of EnumTextOf picks the enumeration by its type; the number to describe is the
  // one given to Text(). That is why the same argument yields Info for 3 and a bare 0 for 0.
  EXPECT_EQ(Narrow(EnumTextOf(TerminalLogType{}).Text(3).AsSeq()), "TerminalLogType.Info");
  EXPECT_EQ(Narrow(EnumTextOf(TerminalLogType{}).Text(0).AsSeq()), "TerminalLogType.0");
}

// The rule under test is the size of the object plus, for each reference that is set, the
// footprint of what it points to and 64 more. A null reference adds nothing.
TEST(SshClientMessages, Footprints) {
  QtSshChannelEofEx eof;
  EXPECT_EQ(eof.Footprint(), sizeof(QtSshChannelEofEx));
  RefPtr<QtBytes> b = B("01 02 03");
  eof.m_channelStdErr = b;
  EXPECT_EQ(eof.Footprint(), sizeof(QtSshChannelEofEx) + b->Footprint() + 64);
  // Clearing the field must bring the count back to the bare size, so the footprint follows the
  // current fields and is not remembered from the earlier call.
  eof.m_channelStdErr.Reset();
  EXPECT_EQ(eof.Footprint(), sizeof(QtSshChannelEofEx));

  // A reply port counts like any reference.
  QtFtpBridgeAbort abort(RefPtr<QtOutPort<QtSuccess>>(new QtOutPort<QtSuccess>));
  EXPECT_EQ(abort.Footprint(), sizeof(QtFtpBridgeAbort) + abort.m_outSuccess->Footprint() + 64);

  // The list is held here as well as in the answer, so that its own footprint can be asked for and
  // used in the expected sum.
  RefPtr<QtVectS<QtAuthAgentIdentity>> keys = TwoIdentities();
  QtAuthAgentIdentitiesAnswer answer(RefPtrConst<QtVectS<QtAuthAgentIdentity>>(keys.Get()));
  EXPECT_EQ(answer.Footprint(), sizeof(QtAuthAgentIdentitiesAnswer) + keys->Footprint() + 64);
}

}  // namespace
