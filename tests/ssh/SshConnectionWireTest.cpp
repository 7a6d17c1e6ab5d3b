// The connection-side SSH messages on the wire: byte examples in both
// directions, the message chains of short bodies, unknown class names and
// full output, dumps and footprints; ports, factories, counters and the
// obfuscation keyword never reach an encoding, a decoded copy or a dump.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "tests/ssh/AllSshMessages.h"
#include "tests/ssh/SshMessageFill.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// The text after "label: " on the line that starts with label, or "?".
std::string Line(const std::string& dump, const std::string& label) {
  // Finds the first occurrence anywhere in the dump, not just at the start of a line. A label that
  // also ends a longer field name, or appears earlier in a nested message, would pick up the wrong
  // value.
  const size_t at = dump.find(label + ": ");
  if (at == std::string::npos) return "?";
  const size_t from = at + label.size() + 2;
  const size_t end = dump.find('\n', from);
  // The last line of a dump has no line break, so there the text runs to the end of the string.
  return dump.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The rows cover each message with its defaults and, where it has fields worth showing, with
// values. Messages that hold just ports or factories encode as an empty body, four zero bytes,
// whether or not those are set.
TEST(SshConnectionWire, EncodeExamples) {
  // The body is 4 + 3 for the name, 1 for the reply flag and 4 + 2 for the data, 14 bytes (0e), so
  // the whole request takes 18 (12). The send-request rows below reuse it after that outer size.
  const std::string req = "00 00 00 0e 00 00 00 03 61 62 63 01 00 00 00 02 01 02";
  // A null reference costs 4 bytes and so does an absent content name, but the two differ in
  // value: ff ff ff ff for the reference, a zero length for the name. The channel open with
  // information adds up as 11 for the type, 5 for the data, 27 for the class name and 8 for the
  // close notice, 51 bytes (33).
  const std::vector<EncodeCase> cases = {
      {"default channel set-up", [] { return Q(new QtSshChannelSetup); }, "00 00 00 08 00 00 00 00" + Null()},
      {"default channel open", [] { return Q(new QtSshChannelOpen); }, "00 00 00 0c" + Null() + Null() + "00000000"},
      {"channel open with information by name",
       [] { return Q(new QtSshChannelOpen(Text(u"session"), Bytes("01"), new QtSshNotifyChannelClose(5))); },
       "00 00 00 33" + StrHex("session") + "00 00 00 01 01" + StrHex("QtSshNotifyChannelClose") +
           "00 00 00 04 00 00 00 05"},
      {"default confirmation", [] { return Q(new QtSshChannelOpenCfm); }, "00 00 00 08" + Null() + "00000000"},
      {"default failure", [] { return Q(new QtSshChannelOpenFailure); }, "00 00 00 0c 00 00 00 00" + Null() + Null()},
      {"data of type 1 \"AB\"",
       [] {
         RefPtr<QtSshChannelData> d(new QtSshChannelData(Bytes("41 42")));
         // The constructor takes just the data and leaves the type at 0, as the rows with default
         // data show, so the type is set separately. It is written as a full four-byte word,
         // giving 4 + 4 + 2 = 10.
         d->m_type = SshDataType::StdErr;
         return Q(d.Get());
       },
       "00 00 00 0a 00 00 00 01 00 00 00 02 41 42"},
      {"default data", [] { return Q(new QtSshChannelData); }, "00 00 00 08 00 00 00 00" + Null()},
      {"data of no bytes", [] { return Q(new QtSshChannelData(Bytes(""))); }, "00 00 00 08 00 00 00 00 00 00 00 00"},
      {"window 0x12345678",
       [] {
         RefPtr<QtSshChannelWindowAdjust> w(new QtSshChannelWindowAdjust);
         // Four different bytes make the order visible: a little-endian or swapped write would not
         // give 12 34 56 78.
         w->m_amount = 0x12345678;
         return Q(w.Get());
       },
       "00 00 00 04 12 34 56 78"},
      {"close", [] { return Q(new QtSshChannelClose); }, "00 00 00 00"},
      {"default request, 13 bytes", [] { return Q(new QtSshRequest); }, "00 00 00 09" + Null() + "00" + Null()},
      {"request abc wanting a reply, 18 bytes", [] { return Q(new QtSshRequest(Text(u"abc"), Bytes("01 02"))); }, req},
      {"send request with a port, 22 bytes",
       [] {
         // The port is given here and null in the next row, while both expect the same bytes. The
         // receiver therefore cannot tell from the encoding whether a reply port was attached.
         return Q(new QtSshSendRequest(new QtSshRequest(Text(u"abc"), Bytes("01 02")), new QtOutPort<QtSshResponse>));
       },
       "00 00 00 12" + req},
      {"send request without a port",
       [] { return Q(new QtSshSendRequest(new QtSshRequest(Text(u"abc"), Bytes("01 02")), nullptr)); },
       "00 00 00 12" + req},
      {"successful response with no data", [] { return Q(new QtSshResponse(true, Bytes(""))); },
       "00 00 00 05 01 00 00 00 00"},
      {"send channel open with a factory", [] { return Q(new QtSshSendChannelOpen(new sshfill::LocalFactory)); },
       "00 00 00 00"},
      {"outstanding request 261", [] { return Q(new QtSshOutstandingRequest(261)); }, "00 00 00 04 00 00 01 05"},
      {"add request handler factory", [] { return Q(new QtSshAddRequestHandlerFactory(new sshfill::HandlerFactory)); },
       "00 00 00 00"},
      {"add remote channel factory", [] { return Q(new QtSshAddRemoteChannelFactory(new sshfill::RemoteFactory)); },
       "00 00 00 00"},
      {"remove remote channel factory",
       [] {
         RefPtr<QtSshRemoveRemoteChannelFactory> r(new QtSshRemoveRemoteChannelFactory);
         // The factory is an object of this process and has no byte form, so the body stays empty
         // although the field is set.
         r->m_factory = new sshfill::RemoteFactory;
         return Q(r.Get());
       },
       "00 00 00 00"},
      {"initiator bundle with all ports: nothing travels",
       [] { return Q(sshfill::Make<QtSshTunnelInitiatorPorts>(true).Get()); }, "00 00 00 00"},
      {"initiator reply with its ports",
       [] { return Q(new QtSshTunnelInitiatorPortsReply(new QtOutPort<QtBytes>, new QtOutPort<QtEof>)); },
       "00 00 00 00"},
      {"default responder target, 16 bytes", [] { return Q(new QtSshTunnelResponderTarget); },
       "00 00 00 0c" + Null() + "00 00" + Null() + "00 00"},
      {"responder target h:22 to :80, 17 bytes",
       [] {
         // The host takes 4 + 1 bytes, the missing second host 4, and each port number 2, which
         // makes 13 (0d). The port numbers are 16-bit words: 22 is 00 16 and 80 is 00 50.
         return Q(new QtSshTunnelResponderTarget(Text(u"h"), 22, nullptr, 80, new QtOutPort<QtConnectProxy>,
                                                 new QtOutPort<QtError>));
       },
       "00 00 00 0d 00 00 00 01 68 00 16 ff ff ff ff 00 50"},
      {"responder bundle with all ports and an empty host",
       [] {
         // Make with true fills the ports, and the fields that travel are then set to known
         // values. If a port were written, the body would be longer than the 14 bytes expected.
         RefPtr<QtSshTunnelResponderPorts> p = sshfill::Make<QtSshTunnelResponderPorts>(true);
         // An empty host is written as length 0, which is not the null marker seen in the default
         // rows.
         p->m_originHost = Text(u"");
         // The length counts UTF-8 bytes and not characters: this single letter becomes c3 a9 and
         // so has length 2.
         p->m_tunnelHost = Text(u"\u00e9");
         p->m_originPort = 1;
         p->m_tunnelPort = 2;
         return Q(p.Get());
       },
       "00 00 00 0e 00 00 00 00 00 01 00 00 00 02 c3 a9 00 02"},
      {"default responder reply", [] { return Q(new QtSshTunnelResponderPortsReply); },
       "00 00 00 0c" + Null() + "00 00" + Null() + "00 00"},
      {"default encoder status", [] { return Q(new QtSshPacketEncoderStatus); }, "00 00 00 01 00"},
      {"buffer status low full", [] { return Q(new QtSshPacketBufferStatus(true, false)); }, "00 00 00 02 01 00"},
      {"activity 2^32 + 2", [] { return Q(new QtSshNotifyActivity((uint64_t(1) << 32) + 2)); },
       "00 00 00 08 00 00 00 01 00 00 00 02"},
      {"channel 5 closed", [] { return Q(new QtSshNotifyChannelClose(5)); }, "00 00 00 04 00 00 00 05"},
      {"data notice, 20 bytes", [] { return Q(new QtSshNotifyChannelData(7, SshDataType::StdErr, 0, 100)); },
       "00 00 00 10 00 00 00 07 00 00 00 01 00 00 00 00 00 00 00 64"},
      {"default channel-open notice, 16 bytes", [] { return Q(new QtSshNotifyChannelOpen); },
       "00 00 00 0c 00 00 00 00" + Null() + "00 00 00 00"},
      {"channel 3 \"session\" opened, 23 bytes",
       [] { return Q(new QtSshNotifyChannelOpen(3, Text(u"session"), nullptr)); },
       "00 00 00 13 00 00 00 03 00 00 00 07 73 65 73 73 69 6f 6e 00 00 00 00"},
      {"channel-open notice carrying a close notice by name",
       [] { return Q(new QtSshNotifyChannelOpen(3, Text(u"session"), new QtSshNotifyChannelClose(5))); },
       "00 00 00 32 00 00 00 03" + StrHex("session") + "00 00 00 17" + Ascii("QtSshNotifyChannelClose") +
           "00 00 00 04 00 00 00 05"},
      {"shutdown with a port", [] { return Q(new QtSshShutdownHigherLayers(new QtOutPort<QtTrigger>)); },
       "00 00 00 00"},
      {"shutdown without a port", [] { return Q(new QtSshShutdownHigherLayers); }, "00 00 00 00"},
      {"lifeline", [] { return Q(new QtSshLifelinePort(new QtOutPort<QtError>)); }, "00 00 00 00"},
      {"default session options, 90 bytes", [] { return Q(new QtSshOptions); },
       "00 00 00 56 01 00 00 00 00 40 00 00 00 00 00 00 00 00 36 EE 80 00 00 00 64 00 00 00 00 64 00 00 00 00 FF FF "
       "FF FF 00 00 00 00 00 00 00 04 93 E0 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 75 30 00 00 00 00 00 00 4E "
       "20 00 00 00 00 00 01 5F 90 00 00 00 00 00 00 4E 20 00"},
      {"session options with server-sig-algs abc",
       [] {
         RefPtr<QtSshOptions> o(new QtSshOptions);
         // The list sits in the middle of the options, so its length moves all that follows. The
         // null marker of 4 bytes becomes a length of 4 and 3 letters, and the body grows from 86
         // bytes (56) to 89 (59).
         o->m_serverSigAlgs = Text(u"abc");
         return Q(o.Get());
       },
       "00 00 00 59 01 00 00 00 00 40 00 00 00 00 00 00 00 00 36 EE 80 00 00 00 64 00 00 00 00 64 00 00 00 00 00 00 "
       "00 03 61 62 63 00 00 00 00 00 00 00 04 93 E0 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 75 30 00 00 00 00 "
       "00 00 4E 20 00 00 00 00 00 01 5F 90 00 00 00 00 00 00 4E 20 00"},
      {"default channel options", [] { return Q(new QtSshChannelOptions); }, "00 00 00 03 01 01 01"},
      {"tunnel channel options", [] { return Q(QtSshChannelOptions::ForTunnel().Get()); }, "00 00 00 03 00 00 01"},
      {"default debug options", [] { return Q(new QtSshDebugOptions); }, "00 00 00 07 00 00 00 00 00 00 00"},
      {"debug options with a 1 MiB window",
       [] {
         RefPtr<QtSshDebugOptions> d(new QtSshDebugOptions);
         // The window is the last field, after three one-byte flags, so 0x100000 appears as 00 10
         // 00 00 at the end of the 7-byte body.
         d->m_staticMaxInWindowSize = 0x100000;
         return Q(d.Get());
       },
       "00 00 00 07 00 00 00 00 10 00 00"},
      {"keep-alive trigger", [] { return Q(new QtSshRecvBasedKeepAliveTrigger); }, "00 00 00 00"},
      {"default obfuscation, 9 bytes", [] { return Q(new QtSshObfuscation); }, "00 00 00 05 00" + Null()},
      {"default seed", [] { return Q(new QtSshObfsSeed); }, "00 00 00 04" + Null()},
      {"16-byte seed, 24 bytes", [] { return Q(new QtSshObfsSeed(Bytes(Repeat("a7", 16)))); },
       "00 00 00 14 00 00 00 10" + Repeat("a7", 16)},
      {"default obfuscation status", [] { return Q(new QtSshObfsStatus); }, "00 00 00 01 00"},
      {"status NoObfsDetected", [] { return Q(new QtSshObfsStatus(3)); }, "00 00 00 01 03"},
      {"status 07 from its low bits", [] { return Q(new QtSshObfsStatus(0x107)); }, "00 00 00 01 07"},
      {"default reordering", [] { return Q(new QtSshReorderAlgs); }, "00 00 00 04" + Null()},
      {"reordering of a,b with a port", [] { return Q(new QtSshReorderAlgs(Text(u"a,b"), new QtOutPort<QtStr>)); },
       "00 00 00 07 00 00 00 03 61 2c 62"},
  };
  // The table also fixes how wide numbers narrow: a status made from 0x107 is sent as the single
  // byte 07, its low eight bits.
  CheckEncodeCases(cases);
}

// Decoding into a message whose ports and objects are set leaves them null,
// whatever the body holds; members read before a failure keep their values.
TEST(SshConnectionWire, DecodingClearsWhatNeverTravels) {
  // Two filled messages are used: one supplies the bytes, the other is decoded into. Had the
  // target been empty, its null counters and port would prove nothing.
  RefPtr<QtSshChannelSetup> setup = sshfill::Make<QtSshChannelSetup>(true);
  // A number and a text that do travel are set, so the test can tell a field that was carried over
  // from one that was merely cleared.
  setup->m_channelNr = 7;
  setup->m_remoteVersionUnsanitized = Text(u"SSH-2.0-x");
  const std::string wire = EncodeToHex(setup.GetRef()).hex;
  RefPtr<QtSshChannelSetup> into = sshfill::Make<QtSshChannelSetup>(true);
  const std::vector<unsigned char> in = Hex(wire);
  StaticDecodeContext ctx(in.data(), in.size());
  ASSERT_TRUE(into->Decode(ctx).ok);
  EXPECT_EQ(into->m_channelNr, 7u);
  EXPECT_EQ(Narrow(into->m_remoteVersionUnsanitized->AsSeq()), "SSH-2.0-x");
  // The counters and the lifeline port were set in the target and are absent from the input; the
  // decode must drop them, so that a decoded message does not keep objects from its earlier use.
  EXPECT_FALSE(into->m_channelStats);
  EXPECT_FALSE(into->m_outLifeline);

  // A case gives a filled message, the input and the bytes expected to be consumed, which is the
  // declared body size plus 4.
  struct Case {
    std::function<RefPtr<QuantumS>()> make;
    std::string hex;
    uint64_t size;
  };
  // Most inputs have stray bytes after the last field to show that they are passed over. For the
  // responder ports the fields take 4 + 2 + 4 + 2 = 12 bytes and two more follow, so the body is
  // 14 and the total 18.
  const Case cases[] = {
      {[] { return Q(sshfill::Make<QtSshTunnelInitiatorPorts>(true).Get()); }, "00 00 00 00", 4},
      {[] { return Q(sshfill::Make<QtSshTunnelInitiatorPortsReply>(true).Get()); }, "00 00 00 03 01 02 03", 7},
      {[] { return Q(sshfill::Make<QtSshLifelinePort>(true).Get()); }, "00 00 00 03 aa bb cc", 7},
      {[] { return Q(sshfill::Make<QtSshSendChannelOpen>(true).Get()); }, "00 00 00 03 aa bb cc", 7},
      {[] { return Q(sshfill::Make<QtSshRemoveRequestHandlerFactory>(true).Get()); }, "00 00 00 02 aa bb", 6},
      {[] { return Q(sshfill::Make<QtSshAddRemoteChannelFactory>(true).Get()); }, "00 00 00 02 aa bb", 6},
      {[] { return Q(sshfill::Make<QtSshTunnelResponderPorts>(true).Get()); },
       "00 00 00 0e" + Null() + "00 01" + Null() + "00 02 ee ee", 18},
      {[] { return Q(sshfill::Make<QtSshReorderAlgs>(true).Get()); }, "00 00 00 04" + Null(), 8},
      {[] { return Q(sshfill::Make<QtSshSendRequest>(true).Get()); }, "00 00 00 04" + Null(), 8},
  };
  for (const Case& c : cases) {
    RefPtr<QuantumS> q = c.make();
    // Puts the class name into the report of a failed check, since the loop runs the same lines
    // for each case.
    SCOPED_TRACE(Str(q->GetTypeId()));
    const std::vector<unsigned char> bytes = Hex(c.hex);
    StaticDecodeContext dc(bytes.data(), bytes.size());
    const CodecResult r = q->Decode(dc);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.size, c.size);
    // The result's size and the position of the context must agree; a caller that goes on reading
    // from the context would otherwise start at the wrong byte.
    EXPECT_EQ(dc.Position(), c.size);
    // The dump serves as a check over all fields at once: a port that is still set would show its
    // type, and a factory still held would show as present. No per-class code is needed to look at
    // each field.
    EXPECT_EQ(DumpText(q.GetRef()).find("QtOutPort["), std::string::npos);
    EXPECT_EQ(DumpText(q.GetRef()).find("present"), std::string::npos);
  }
  // A body too short for its size word leaves the factory as it was.
  RefPtr<QtSshAddRequestHandlerFactory> add(new QtSshAddRequestHandlerFactory(new sshfill::HandlerFactory));
  // The size word promises 5 bytes and 2 follow. The decode gives up before it touches any field,
  // which is why the factory survives here while a successful decode removes it.
  const std::vector<unsigned char> cut = Hex("00 00 00 05 aa bb");
  StaticDecodeContext dc(cut.data(), cut.size());
  EXPECT_FALSE(add->Decode(dc).ok);
  EXPECT_TRUE(add->m_factory);
  EXPECT_EQ(Messages(dc), (Msgs{"Insufficient input to decode 5 bytes in QtSshAddRequestHandlerFactory::Decode()"}));
}

// The expected messages are in the order they are raised, from the primitive that failed out to
// the field and its class. A boolean gives three texts because its byte reader reports first, then
// the boolean reader, then the field.
TEST(SshConnectionWire, DecodeChains) {
  // Values without a name, such as data type 5, and trailing bytes are accepted; what fails is a
  // short body or an unknown class name. A missing size word of a reference gives one text, where
  // a short number gives at least two.
  const std::vector<DecodeCase> cases = {
      {"QtSshChannelClose", "00 00 00 02 aa bb", true, 6, {}},
      {"QtSshChannelClose", "00 00 00 03 aa bb cc", true, 7, {}},
      {"QtSshChannelClose", "00 00 00 00", true, 4, {}},
      {"QtSshChannelWindowAdjust",
       "00 00 00 03 12 34 56",
       false,
       4,
       {"DecodeWord32(): premature end of input data",
        "Error decoding m_amount in QtSshChannelWindowAdjust::Decode()"}},
      {"QtSshChannelData", "00 00 00 0a 00 00 00 05 00 00 00 02 41 42", true, 14, {}},
      {"QtSshChannelOpen",
       "00 00 00 14" + Null() + Null() + StrHex("QtNoSuch"),
       false,
       4,
       {"Unrecognized quantum type ID decoded for m_notifyInfo in QtSshChannelOpen::Decode()"}},
      {"QtSshRequest",
       "00 00 00 08 00 00 00 03 61 62 63 01",
       false,
       4,
       {"Error decoding data size of m_data in QtSshRequest::Decode()"}},
      {"QtSshSendRequest",
       "00 00 00 02 00 00",
       false,
       4,
       {"Error decoding data size of m_request in QtSshSendRequest::Decode()"}},
      {"QtSshTunnelInitiatorPorts",
       "00 00 00",
       false,
       0,
       {"DecodeWord32(): premature end of input data",
        "Error decoding data size in QtSshTunnelInitiatorPorts::Decode()"}},
      {"QtSshTunnelInitiatorPortsReply",
       "00 00 00 08 01 02 03 04 05",
       false,
       4,
       {"Insufficient input to decode 8 bytes in QtSshTunnelInitiatorPortsReply::Decode()"}},
      {"QtSshTunnelResponderTarget",
       "00 00 00 00",
       false,
       4,
       {"Error decoding data size of m_originHost in QtSshTunnelResponderTarget::Decode()"}},
      {"QtSshTunnelResponderTarget",
       "00 00 00 0a" + Null() + "00 16" + Null(),
       false,
       4,
       {"DecodeWord16(): premature end of input data",
        "Error decoding m_tunnelPort in QtSshTunnelResponderTarget::Decode()"}},
      {"QtSshPacketBufferStatus",
       "00 00 00 01 01",
       false,
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_higherLayersHighPriorityQueueFull in QtSshPacketBufferStatus::Decode()"}},
      {"QtSshNotifyChannelOpen",
       "00 00 00 1b 00 00 00 03" + StrHex("session") + StrHex("QtNoSuch"),
       false,
       4,
       {"Unrecognized quantum type ID decoded for m_channelInfo in QtSshNotifyChannelOpen::Decode()"}},
      {"QtSshLifelinePort",
       "00 00 00 05 aa",
       false,
       4,
       {"Insufficient input to decode 5 bytes in QtSshLifelinePort::Decode()"}},
      {"QtSshShutdownHigherLayers",
       "00 00 00 05 aa",
       false,
       4,
       {"Insufficient input to decode 5 bytes in QtSshShutdownHigherLayers::Decode()"}},
      {"QtSshOptions",
       "00 00 00 00",
       false,
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_enableStartReexchange in QtSshOptions::Decode()"}},
      {"QtSshOptions",
       "00 00 00 20 01 00 00 00 00 40 00 00 00 00 00 00 00 00 36 EE 80 00 00 00 64 00 00 00 00 64 00 00 00 00 FF FF",
       false,
       4,
       {"Error decoding data size of m_serverSigAlgs in QtSshOptions::Decode()"}},
      {"QtSshChannelOptions", "00 00 00 05 02 00 01 ee ee", true, 9, {}},
      {"QtSshRecvBasedKeepAliveTrigger", "00 00 00 02 aa bb", true, 6, {}},
      {"QtSshObfuscation", "00 00 00 05 02" + Null(), true, 9, {}},
      {"QtSshObfuscation",
       "00 00 00 01 01",
       false,
       4,
       {"Error decoding data size of m_keyword in QtSshObfuscation::Decode()"}},
      {"QtSshObfuscation",
       "00 00 00 00",
       false,
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_enable in QtSshObfuscation::Decode()"}},
      {"QtSshObfsStatus", "00 00 00 03 07 ee ee", true, 7, {}},
      {"QtSshObfsStatus",
       "00 00 00 00",
       false,
       4,
       {"DecodeByte(): premature end of input data", "Error decoding m_status in QtSshObfsStatus::Decode()"}},
      {"QtSshReorderAlgs",
       "00 00 00 03 00 00 00",
       false,
       4,
       {"Error decoding data size of m_existingAlgs in QtSshReorderAlgs::Decode()"}},
  };
  // This call compares results, sizes and messages. The state of the decoded objects is looked at
  // separately below.
  CheckDecodeCases(cases);

  // What the failed or odd decodes left behind.
  const Decoded open = DecodeHex("QtSshChannelOpen", "00 00 00 1c" + StrHex("tcp") + "00 00 00 01 09 00 00 00 08" +
                                                         Ascii("QtNoSuch") + "00 00 00 00");
  // The input is complete: 7 + 5 + 12 + 4 = 28 bytes (1c). The class name is the sole reason for
  // the failure, and the object is still available afterwards for inspection.
  ASSERT_FALSE(open.ok);
  const QtSshChannelOpen* o = open.obj.DynCast<QtSshChannelOpen>();
  // Fields are stored as they are read, so the type and the data that precede the unknown class
  // name are already in place. The assertion also guards the dereference on the next line.
  ASSERT_TRUE(o->m_type && o->m_data);
  EXPECT_EQ(Narrow(o->m_type->AsSeq()), "tcp");
  // The 8 bytes hold the name and the reply flag and end before the data's size word, so the first
  // two fields are set when the decode fails.
  const Decoded req = DecodeHex("QtSshRequest", "00 00 00 08 00 00 00 03 61 62 63 01");
  const QtSshRequest* r = req.obj.DynCast<QtSshRequest>();
  EXPECT_TRUE(r->m_name && r->m_wantReply);
  // The unknown type is kept as its number and not turned into a default. The data has length 0
  // and must be an empty block, not null.
  const Decoded data5 = DecodeHex("QtSshChannelData", "00 00 00 08 00 00 00 05 00 00 00 00");
  EXPECT_EQ(Line(DumpText(data5.obj.GetRef()), "m_type"), "SshDataType.5");
  ASSERT_TRUE(data5.obj.DynCast<QtSshChannelData>()->m_data);
  // A boolean byte need not be 1: 02 reads as true. Such a value does not survive a round trip,
  // because true is written as 01.
  const Decoded buf = DecodeHex("QtSshPacketBufferStatus", "00 00 00 02 02 00");
  EXPECT_TRUE(buf.obj.DynCast<QtSshPacketBufferStatus>()->m_higherLayersLowPriorityQueueFull);
  EXPECT_FALSE(buf.obj.DynCast<QtSshPacketBufferStatus>()->m_higherLayersHighPriorityQueueFull);
  // One byte is enough for the first flag only. It keeps the value that was read although the
  // decode as a whole fails.
  const Decoded part = DecodeHex("QtSshPacketBufferStatus", "00 00 00 01 01");
  EXPECT_TRUE(part.obj.DynCast<QtSshPacketBufferStatus>()->m_higherLayersLowPriorityQueueFull);
  // These are the default options with two changes: the byte after the null algorithm list is 07,
  // a value without a name, and one extra byte follows the declared body.
  const Decoded g7 = DecodeHex("QtSshOptions",
                               "00 00 00 56 01 00 00 00 00 40 00 00 00 00 00 00 00 00 36 EE 80 00 00 "
                               "00 64 00 00 00 00 64 00 00 00 00 FF FF FF FF 07 00 00 00 00 00 04 93 "
                               "E0 01 00 00 00 00 00 00 13 88 00 00 00 00 00 00 75 30 00 00 00 00 00 "
                               "00 4E 20 00 00 00 00 00 01 5F 90 00 00 00 00 00 00 4E 20 00 ee");
  ASSERT_TRUE(g7.ok);
  EXPECT_EQ(g7.consumed, 90u);  // the byte after the declared body is not read
  EXPECT_EQ(Line(DumpText(g7.obj.GetRef()), "m_globalRequests"), "SshGlobalRequests.7");
  // Encoding again must give the 07 back. The search includes the null marker in front of it, so
  // that a 07 elsewhere in the bytes would not satisfy it.
  EXPECT_NE(EncodeToHex(g7.obj.GetRef()).hex.find("ff ff ff ff 07"), std::string::npos);
  // The notice carrying another message by name creates that class.
  const Decoded notice =
      DecodeHex("QtSshNotifyChannelOpen",
                EncodeToHex(QtSshNotifyChannelOpen(3, Text(u"session"), new QtSshNotifyChannelClose(5))).hex);
  // The input came from the encoder itself, so this is a round trip; it has to succeed before the
  // inner object is looked at.
  ASSERT_TRUE(notice.ok);
  // The cast checks that the class named in the input was really created, not some general holder
  // of bytes. It gives null for any other class, which the next assertion catches.
  const QtSshNotifyChannelClose* inner =
      dynamic_cast<const QtSshNotifyChannelClose*>(notice.obj.DynCast<QtSshNotifyChannelOpen>()->m_channelInfo.Get());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->m_channelNr, 5u);
}

// Checks what is left in the output when the space runs out, first before the size word and then
// after it.
TEST(SshConnectionWire, FullOutput) {
  // All three have an empty body, so the total size in the text is 0 and the size word is the only
  // thing to write. Three bytes are one too few for it.
  for (const RefPtr<QuantumS>& q : {Q(new QtSshShutdownHigherLayers(new QtOutPort<QtTrigger>)),
                                    Q(new QtSshTunnelInitiatorPorts), Q(new QtSshRecvBasedKeepAliveTrigger)}) {
    const Encoded e = EncodeInto(q.GetRef(), 3);
    EXPECT_FALSE(e.ok);
    // The class name in the text is taken from the message itself, which lets one expectation
    // serve the different classes.
    EXPECT_EQ(e.msgs, (Msgs{"EncodeWord32(): out of space",
                            "Error encoding total size (0) in " + Str(q->GetTypeId()) + "::Encode()"}));
  }
  // Room for the size word but not for the body: the size word stays.
  const Encoded part = EncodeInto(QtSshDebugOptions(), 6);
  EXPECT_FALSE(part.ok);
  EXPECT_EQ(part.msgs.back(), "Error encoding data of size 7 in QtSshDebugOptions::Encode()");
  EXPECT_EQ(part.hex, NormHex("00 00 00 07"));
}

// The dumps cover defaults, set values and numbers without a name. Objects that cannot be printed
// are shown as present or absent, which is the text the decoding test above searches for.
TEST(SshConnectionWire, Dumps) {
  RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
  // The counters have no text form of their own, so a set field reads present; the lifeline port
  // is left unset and reads null.
  setup->m_channelStats = new sshfill::Stats;
  setup->m_remoteVersionUnsanitized = Text(u"SSH-2.0-OpenSSH_9.2");
  EXPECT_EQ(Dump(setup.GetRef(), 2),
            "QtSshChannelSetup:\n  m_channelNr: 0\n  m_channelStats: present\n"
            "  m_remoteVersionUnsanitized: QtStr, 'SSH-2.0-OpenSSH_9.2'\n  m_outLifeline: null");
  QtSshChannelOpenFailure failure;
  // Zero is the default but has no name among the failure reasons, so it appears as a number until
  // a real reason is set.
  EXPECT_EQ(Line(Dump(failure), "m_reason"), "SshChannelOpen.0");
  failure.m_reason = SshChannelOpen::ConnectFailed;
  EXPECT_EQ(Line(Dump(failure), "m_reason"), "SshChannelOpen.ConnectFailed");
  RefPtr<QtSshChannelData> data(new QtSshChannelData(Bytes("41 42")));
  data->m_type = SshDataType::StdErr;
  EXPECT_EQ(Line(Dump(data.GetRef()), "m_type"), "SshDataType.StdErr");
  // Without fields there is neither a colon nor an indented line, so the indentation of 4 has no
  // effect.
  EXPECT_EQ(Dump(QtSshChannelClose(), 4), "QtSshChannelClose");
  EXPECT_EQ(Dump(QtSshSendRequest()), "QtSshSendRequest:\nm_request: null\nm_outResponse: null");
  EXPECT_EQ(Dump(QtSshSendChannelOpen()), "QtSshSendChannelOpen:\nm_factory: absent");
  EXPECT_EQ(Dump(QtSshOutstandingRequest(261)), "QtSshOutstandingRequest:\nm_sequenceNr: 261");
  // The largest 32-bit value must print as unsigned; a signed conversion would show -1.
  EXPECT_EQ(Dump(QtSshOutstandingRequest(0xFFFFFFFF)), "QtSshOutstandingRequest:\nm_sequenceNr: 4294967295");
  EXPECT_EQ(Dump(QtSshRemoveRemoteChannelFactory()), "QtSshRemoveRemoteChannelFactory:\nm_factory: absent");
  EXPECT_EQ(Dump(QtSshAddRemoteChannelFactory(new sshfill::RemoteFactory), 2),
            "QtSshAddRemoteChannelFactory:\n  m_factory: present");
  EXPECT_EQ(Dump(QtSshTunnelInitiatorPortsReply()),
            "QtSshTunnelInitiatorPortsReply:\nm_outSocketWriterData: null\nm_outSocketWriterEof: null");
  EXPECT_EQ(Dump(QtSshTunnelInitiatorPortsReply(), 2),
            "QtSshTunnelInitiatorPortsReply:\n  m_outSocketWriterData: null\n  m_outSocketWriterEof: null");
  EXPECT_EQ(Dump(QtSshTunnelResponderPortsReply()),
            "QtSshTunnelResponderPortsReply:\nm_targetHost: null\nm_targetPort: 0\nm_localHost: null\nm_localPort: 0\n"
            "m_outSocketWriterData: null\nm_outSocketWriterEof: null");
  // The port is kept in a variable so that its own dump, with its address, can serve as the
  // expected text. This works through Line() because a port's dump is a single line.
  RefPtr<QtOutPort<QtError>> port(new QtOutPort<QtError>);
  EXPECT_EQ(Line(Dump(QtSshTunnelResponderTarget(Text(u"h"), 22, nullptr, 80, nullptr, port)), "m_outError"),
            Dump(port.GetRef()));
  EXPECT_EQ(Dump(QtSshPacketEncoderStatus(true), 2), "QtSshPacketEncoderStatus:\n  m_higherLayersActive: true");
  EXPECT_EQ(Dump(QtSshPacketBufferStatus(true, false)),
            "QtSshPacketBufferStatus:\nm_higherLayersLowPriorityQueueFull: true\n"
            "m_higherLayersHighPriorityQueueFull: false");
  // The value lies above 32 bits, so a timestamp cut to its low half would print 2.
  EXPECT_EQ(Dump(QtSshNotifyActivity((uint64_t(1) << 32) + 2)), "QtSshNotifyActivity:\nm_timestamp: 4294967298");
  EXPECT_EQ(Dump(QtSshNotifyChannelData(7, SshDataType::StdErr, 0, 100)),
            "QtSshNotifyChannelData:\nm_channelNr: 7\nm_dataType: SshDataType.StdErr\nm_deltaBytesIn: 0\n"
            "m_deltaBytesOut: 100");
  EXPECT_EQ(Line(Dump(QtSshNotifyChannelData(7, static_cast<SshDataType>(5), 0, 0)), "m_dataType"), "SshDataType.5");
  EXPECT_EQ(Dump(QtSshNotifyChannelOpen()),
            "QtSshNotifyChannelOpen:\nm_channelNr: 0\nm_channelType: null\n"
            "m_channelInfo: null");
  // The inner notice starts on the field's line, and its own fields are indented two spaces more
  // than those of the outer one.
  EXPECT_EQ(Dump(QtSshNotifyChannelOpen(3, Text(u"session"), new QtSshNotifyChannelClose(5))),
            "QtSshNotifyChannelOpen:\nm_channelNr: 3\nm_channelType: QtStr, 'session'\n"
            "m_channelInfo: QtSshNotifyChannelClose:\n  m_channelNr: 5");
  EXPECT_EQ(Dump(QtSshLifelinePort(), 2), "QtSshLifelinePort:\n  m_outLifeline: null");
  RefPtr<QtOutPort<QtTrigger>> trig(new QtOutPort<QtTrigger>);
  EXPECT_EQ(Line(Dump(QtSshShutdownHigherLayers(trig)), "m_outHigherLayersFlushed"), Dump(trig.GetRef()));
  // The full list fixes the order and the defaults of the options in readable form. The same
  // defaults appear as bytes in the encoding test: 1073741824 is 40 00 00 00 and 3600000 is 36 EE
  // 80. A changed default has to be changed in both places.
  EXPECT_EQ(Dump(QtSshOptions()),
            "QtSshOptions:\nm_enableStartReexchange: true\nm_reexchangeMaxBytes: 1073741824\n"
            "m_reexchangeTimeoutMs: 3600000\nm_sendExtInfo: SshSendExtInfo.Default\nm_delayCompression: false\n"
            "m_elevation: SshElevation.Default\nm_noFlowControl: SshNoFlowControl.Unspecified\nm_serverSigAlgs: null\n"
            "m_globalRequests: SshGlobalRequests.AutoDetect\nm_enableConnectionTimeout: false\n"
            "m_connectionTimeoutMs: 300000\nm_enableDisconnectTimeout: true\nm_disconnectTimeoutMs: 5000\n"
            "m_sendBasedKeepAliveTimeoutMs: 30000\nm_recvBasedKeepAliveTimeoutMs: 20000\n"
            "m_recvBasedKeepAliveRelaxedTimeoutMs: 90000\nm_recvBasedUnresponsivenessTimeoutMs: 20000\n"
            "m_requireStrictKex: false");
  EXPECT_EQ(Dump(QtSshChannelOptions()),
            "QtSshChannelOptions:\nm_keepRequestsInSync: true\nm_keepResponsesInSync: true\nm_mergeDataPackets: true");
  QtSshDebugOptions debug;
  // The dump prints the number in decimal, so 0x100000 is expected as 1048576.
  debug.m_staticMaxInWindowSize = 0x100000;
  EXPECT_EQ(Dump(debug),
            "QtSshDebugOptions:\nm_enableInWindowDebugMode: false\nm_adjustInWindowImmediately: false\n"
            "m_adjustInWindowIndividually: false\nm_staticMaxInWindowSize: 1048576");
  EXPECT_EQ(Dump(QtSshRecvBasedKeepAliveTrigger(), 6), "QtSshRecvBasedKeepAliveTrigger");
  EXPECT_EQ(Dump(QtSshObfuscation()), "QtSshObfuscation:\nm_enable: false\nm_keyword: null");
  EXPECT_EQ(Dump(QtSshObfsStatus()), "QtSshObfsStatus:\nm_status: SshObfsStatus.Ok");
  EXPECT_EQ(Dump(QtSshObfsStatus(3)), "QtSshObfsStatus:\nm_status: SshObfsStatus.NoObfsDetected");
  // Status 3 has a name and 7 has none; the second falls back to the number, as with the other
  // enumerations.
  EXPECT_EQ(Dump(QtSshObfsStatus(7)), "QtSshObfsStatus:\nm_status: SshObfsStatus.7");
  EXPECT_EQ(Dump(QtSshReorderAlgs()), "QtSshReorderAlgs:\nm_existingAlgs: null\nm_outNewAlgs: null");
}

// The keyword is held protected: neither the dump of the settings nor their
// encoding shows it, and a decoded copy gives it back in this process.
TEST(SshConnectionWire, ObfuscationKeywordNeverShows) {
  // The word is distinctive, so that finding a part of it in a dump or an encoding cannot be
  // chance.
  const std::string keyword = "Sesame-Keyword-91";
  RefPtr<QtCrypt> k(new QtCrypt);
  k->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size()),
                     u"test");
  const QtSshObfuscation o(k);
  // Constructing the message with a keyword switches it on, whereas the default one is off with a
  // null keyword.
  EXPECT_TRUE(o.m_enable);
  const std::string dump = Dump(o);
  // Searching for just the start of the keyword also catches a dump that shows it shortened. The
  // next check makes sure that the field is listed at all, with its size in place of its contents.
  EXPECT_EQ(dump.find("Sesame"), std::string::npos) << dump;
  EXPECT_NE(dump.find("m_keyword: QtCrypt, size "), std::string::npos) << dump;
  const Encoded e = EncodeToHex(o);
  // The fixed part is 9 bytes: the size word, the enable byte and the keyword's length. There must
  // be more than that, or the subtraction below would give 0 or wrap around.
  ASSERT_GT(e.size, 9u);
  const uint32_t n = static_cast<uint32_t>(e.size - 9);
  // Nine bytes in spaced hexadecimal are 9 * 3 - 1 = 26 characters. The expected bytes put each
  // size into one byte, so the comparison holds only while 5 + n stays below 256.
  EXPECT_EQ(e.hex.substr(0, 26), NormHex(ToHex(std::vector<unsigned char>{0, 0, 0, static_cast<unsigned char>(5 + n), 1,
                                                                          0, 0, 0, static_cast<unsigned char>(n)})));
  // Six bytes take 17 characters without a trailing space. Cutting the pattern there lets it match
  // wherever the bytes occur, even at the very end of the text.
  EXPECT_EQ(e.hex.find(Ascii("Sesame").substr(0, 17)), std::string::npos);
  // The protected form has to be usable after the trip, so the copy is made from the encoded bytes
  // alone and not from the original object.
  const Decoded d = DecodeHex("QtSshObfuscation", e.hex);
  ASSERT_TRUE(d.ok);
  datavect<unsigned char> plain;
  OpCx errors;
  // Reading the secret back does not change the message's block.
  QtCrypt* key = const_cast<QtCrypt*>(d.obj.DynCast<QtSshObfuscation>()->m_keyword.Get());
  ASSERT_TRUE(key->TryGetPlainFromCrypt(plain, errors));
  // The string is built from the pointer and the length, because the buffer holds raw bytes and
  // nothing here promises a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.p_), plain.s_), keyword);
}

// Extends the counting rule to ports and factories: a port counts its own footprint plus 64, while
// a factory adds nothing even when it is set.
TEST(SshConnectionWire, Footprints) {
  EXPECT_EQ(QtSshOptions().Footprint(), sizeof(QtSshOptions));
  EXPECT_EQ(QtSshChannelClose().Footprint(), sizeof(QtSshChannelClose));
  // Factories and counters count nothing; ports count.
  EXPECT_EQ(QtSshSendChannelOpen(new sshfill::LocalFactory).Footprint(), sizeof(QtSshSendChannelOpen));
  const uint64_t portFp = QtOutPort<QtError>().Footprint();
  RefPtr<QtSshTunnelInitiatorPorts> all = sshfill::Make<QtSshTunnelInitiatorPorts>(true);
  // The bundle has six ports. The footprint of one port type is used for all of them, so the sum
  // relies on ports of different message types having the same footprint.
  EXPECT_EQ(all->Footprint(), sizeof(QtSshTunnelInitiatorPorts) + 6 * (portFp + 64));
  RefPtr<QtStr> t = Text(u"session");
  RefPtr<QtSshNotifyChannelClose> c(new QtSshNotifyChannelClose(5));
  // Two references are set, a text and a notice, and each adds its footprint and 64; the channel
  // number is already part of the object's size.
  EXPECT_EQ(QtSshNotifyChannelOpen(3, t, c).Footprint(),
            sizeof(QtSshNotifyChannelOpen) + t->Footprint() + 64 + c->Footprint() + 64);
}

// The answer may change the order of the current names but may not add or remove any. Names it
// lists move to the front in its order, and the rest follow in their old order.
TEST(SshConnectionWire, ReorderOnlyReorders) {
  struct Case {
    const char16_t* current;
    const char16_t* answer;
    const char* want;
  };
  // In the first case the answer's first name moves to the front, ssh-dss is ignored because the
  // current list lacks it, and the repeated name is not added twice. In the case with stray commas
  // the empty names vanish from both lists, so the result is b,a without a gap.
  const Case cases[] = {
      {u"ssh-ed25519,rsa-sha2-512,ecdsa-sha2-nistp256", u"ecdsa-sha2-nistp256,ssh-dss,ecdsa-sha2-nistp256",
       "ecdsa-sha2-nistp256,ssh-ed25519,rsa-sha2-512"},
      {u"a,b,c", u"", "a,b,c"},
      {u"a,b,c", u"c,b,a", "c,b,a"},
      {u"a,b,c", u"x,y", "a,b,c"},
      {u"a,b,c", u"b", "b,a,c"},
      {u"a,,b", u",b,", "b,a"},
      {u"ab,a", u"a", "a,ab"},  // names compare whole, not by prefix
      {u"", u"a", ""},
  };
  // Both input lists are added to the report, since the expected text alone would not tell which
  // case failed.
  for (const Case& c : cases)
    EXPECT_EQ(Narrow(ReorderAlgList(SeqPtr<WCHAR>(c.current), SeqPtr<WCHAR>(c.answer)).AsSeq()), c.want)
        << Narrow(SeqPtr<WCHAR>(c.current)) << " / " << Narrow(SeqPtr<WCHAR>(c.answer));
}

// The domain comes from the environment and is looked up again on each call; a value remembered
// from the first call would fail the later checks. The environment belongs to the whole process,
// so the test must not run beside code that reads or changes the same variable.
TEST(SshConnectionWire, KeepAliveRequestName) {
  // Removes a value the caller's environment may have set, so that the first check really sees the
  // default.
  unsetenv("KRO_SSH_KEEPALIVE_DOMAIN");
  EXPECT_EQ(std::string(SshKeepAliveRequestName().c_str()), "keep-alive@kroserver64.net");
  // The last argument asks for an existing value to be replaced.
  setenv("KRO_SSH_KEEPALIVE_DOMAIN", "example.org", 1);
  EXPECT_EQ(std::string(SshKeepAliveRequestName().c_str()), "keep-alive@example.org");
  // Other vendor names go through the same domain, so they must follow the variable as well.
  EXPECT_EQ(std::string(SshVendorName(SeqPtr<char>("srvside-c2s")).c_str()), "srvside-c2s@example.org");
  // An empty value counts as not set. Otherwise the name would end right after the @ sign.
  setenv("KRO_SSH_KEEPALIVE_DOMAIN", "", 1);
  EXPECT_EQ(std::string(SshKeepAliveRequestName().c_str()), "keep-alive@kroserver64.net");
  // Leaves the variable unset for later tests in the process. The checks above do not stop the
  // test when they fail, so this line is still reached.
  unsetenv("KRO_SSH_KEEPALIVE_DOMAIN");
}

}  // namespace
