// The server-link messages on the wire: the byte examples in both
// directions with their dumps, what a peer's odd but valid input decodes
// to, the failures it can cause, and the enumeration texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/QtSubsysAgentFwd.h"
#include "link/QtSubsysCtrlEvent.h"
#include "link/QtSubsysExecs.h"
#include "link/QtSubsysKro.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysPasswd.h"
#include "link/QtSubsysPasswdReply.h"
#include "link/QtSubsysQuillos.h"
#include "link/QtSubsysScp.h"
#include "link/QtSubsysSftp.h"
#include "link/QtSubsysStdEof.h"
#include "link/QtSubsysStdErr.h"
#include "link/QtSubsysTermInfo.h"
#include "link/QtSubsysTrterm.h"
#include "link/QtSubsysUpload.h"
#include "link/QtSubsysWindowChange.h"
#include "link/SubsysEnums.h"
#include "link/SubsysLog.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;
using Maker = std::function<RefPtr<QuantumS>()>;

// Makes a new default T on each call, so the make and fresh makers of one case share no state. T
// needs a default constructor and QuantumS as a base.
template <class T>
Maker Fresh() {
  return [] { return RefPtr<QuantumS>(new T); };
}

// An object made by f from a default T.
template <class T>
Maker With(std::function<void(T&)> f) {
  // The lambda keeps its own copy of f, because the Maker runs later, in the loop over the cases,
  // when the argument of With is gone.
  return [f] {
    RefPtr<T> q(new T);
    f(*q.Get());
    // Both pointers count on the same object: q holds it until the returned pointer has taken its
    // own reference, so it survives the end of the lambda.
    return RefPtr<QuantumS>(q.Get());
  };
}

// An empty literal gives a string object of length 0, which is not the same as a null member: on
// the wire the first is 00 00 00 00, the second FF FF FF FF.
RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

// An empty list still gives an object, sent as size 0. The log case with empty data relies on this
// to differ from the default log, whose null data is sent as FF FF FF FF.
RefPtr<QtBytes> Bytes(std::initializer_list<unsigned char> b) {
  RefPtr<QtBytes> q(new QtBytes);
  for (unsigned char c : b) q->GetWritable().push_back(c);
  return q;
}

// Encodes into a growing vector and returns the bytes as hex. A successful encode must report the
// number of bytes it really wrote and leave no message. These are EXPECT checks because gtest's
// ASSERT macros need a function that returns void.
std::string Encoded(const QuantumS& q) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult r = q.Encode(ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, out.size());
  EXPECT_TRUE(Messages(ctx).empty());
  return ToHex(out);
}

std::string DumpText(const Quantum& q, DumpIndent indent = {2, 2}) { return Narrow(q.Dump(indent, false).AsSeq()); }

// The hex bytes decoded into a fresh object: the result, how far the
// context was read, and its messages.
struct Decoded {
  // Kept after a failed decode as well; whether it holds anything useful depends on r.ok.
  RefPtr<QuantumS> q;
  CodecResult r;
  // Held apart from r.size because the two differ on failure: a body that cannot be decoded gives
  // r.size 0 while the position is 4, just past the size word.
  uint64_t position;
  Msgs msgs;
};

// Checks nothing itself, so the tests for good and for bad input can both use it. The context
// reads from the local vector, so position and messages are taken out before that vector goes
// away.
Decoded DecodeHex(const Maker& fresh, const char* hex) {
  const std::vector<unsigned char> in = Hex(hex);
  StaticDecodeContext ctx(SeqPtr<unsigned char>(in.data(), in.size()));
  Decoded d{fresh(), {}, 0, {}};
  d.r = d.q->Decode(ctx);
  d.position = ctx.Position();
  d.msgs = Messages(ctx);
  return d;
}

// One message as object, bytes and dump. The make and fresh makers are separate so that decoding
// starts from a default object and cannot pass on values the sender had already set.
struct WireCase {
  const char* name;
  Maker make;   // as a sender builds it
  Maker fresh;  // an empty object of the class to decode into
  const char* hex;
  const char* dump;  // with width 2 and step 2; null: not checked here
};

// Encoding gives exactly the bytes; decoding them consumes all and gives an
// object that encodes and dumps the same again.
TEST(LinkQuantaWire, ByteExamplesInBothDirections) {
  // A message is a big-endian size word, which does not count itself, then the members in dump
  // order. FF FF FF FF stands for a null member. The default sftp body is 4 (null version) + 1
  // (limit) + 2 + 2 (permissions) + 4 (null tree) + 1 (display type) = 14, hence 00 00 00 0E and
  // 18 bytes in all.
  const std::vector<WireCase> cases = {
      // protocol selection
      {"default sftp", Fresh<QtSubsysSftp>(), Fresh<QtSubsysSftp>(), "00 00 00 0E FF FF FF FF 00 00 00 00 00 FF FF FF FF 02",
       "QtSubsysSftp:\n  m_remoteVersionUnsanitized: null\n  m_limitToSftp3: false\n  m_posixPermDir: 0\n"
       "  m_posixPermFile: 0\n  m_kroParams: null\n  m_displayTime: SubsysSftpDisplayTimeType.ServerLocalTime"},
      {"sftp with version, limit, 0755/0644, empty tree, UTC",
       With<QtSubsysSftp>([](QtSubsysSftp& m) {
         // Nine ASCII characters travel as the size 00 00 00 09 and nine bytes. With the tree
         // below, the body grows from 14 to 14 + 9 + 12 = 35, or 0x23.
         m.m_remoteVersionUnsanitized = Str(u"SSH-2.0-x");
         m.m_limitToSftp3 = true;
         // Octal in the source, two big-endian bytes on the wire, decimal in the dump: 0755 is 493
         // or 01 ED, and 0644 is 420 or 01 A4.
         m.m_posixPermDir = 0755;
         m.m_posixPermFile = 0644;
         // An empty tree is not a null one. It has its own size word, 00 00 00 0C, followed by
         // three null markers for name, value and nested list.
         m.m_kroParams = new QtNameValueTree;
         m.m_displayTime = SubsysSftpDisplayTimeType::Utc;
       }),
       Fresh<QtSubsysSftp>(),
       "00 00 00 23 00 00 00 09 53 53 48 2D 32 2E 30 2D 78 01 01 ED 01 A4"
       " 00 00 00 0C FF FF FF FF FF FF FF FF FF FF FF FF 03",
       "QtSubsysSftp:\n  m_remoteVersionUnsanitized: QtStr, 'SSH-2.0-x'\n  m_limitToSftp3: true\n"
       "  m_posixPermDir: 493\n  m_posixPermFile: 420\n  m_kroParams: QtNameValueTree:\n"
       "    m_name: null\n    m_value: null\n    m_nested: null\n  m_displayTime: SubsysSftpDisplayTimeType.Utc"},
      {"default scp", Fresh<QtSubsysScp>(), Fresh<QtSubsysScp>(),
       "00 00 00 10 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF", nullptr},
      {"scp -t / with 0755 and 0644",
       With<QtSubsysScp>([](QtSubsysScp& m) {
         m.m_posixPermDir = 0755;
         m.m_posixPermFile = 0644;
         // The command comes after m_kroParams, so the null marker of the tree stands between the
         // permissions and the text. The body is 4 + 2 + 2 + 4 + 4 + 8 = 24, or 0x18.
         m.m_command = Str(u"scp -t /");
       }),
       Fresh<QtSubsysScp>(), "00 00 00 18 FF FF FF FF 01 ED 01 A4 FF FF FF FF 00 00 00 08 73 63 70 20 2D 74 20 2F",
       "QtSubsysScp:\n  m_remoteVersionUnsanitized: null\n  m_posixPermDir: 493\n  m_posixPermFile: 420\n"
       "  m_kroParams: null\n  m_command: QtStr, 'scp -t /'"},
      {"default kro", Fresh<QtSubsysKro>(), Fresh<QtSubsysKro>(), "00 00 00 04 FF FF FF FF",
       "QtSubsysKro:\n  m_kroParams: null"},
      {"kro with an empty tree", With<QtSubsysKro>([](QtSubsysKro& m) { m.m_kroParams = new QtNameValueTree; }),
       Fresh<QtSubsysKro>(), "00 00 00 10 00 00 00 0C FF FF FF FF FF FF FF FF FF FF FF FF", nullptr},
      // log and upload
      {"default log", Fresh<QtSubsysLog>(), Fresh<QtSubsysLog>(), "00 00 00 0C 00 00 00 00 00 00 00 00 FF FF FF FF",
       "QtSubsysLog:\n  m_code: 0\n  m_suppressTo: 0\n  m_data: null"},
      {"log 160234 with AA BB CC", [] { return RefPtr<QuantumS>(new QtSubsysLog(160234, 0, Bytes({0xAA, 0xBB, 0xCC}))); },
       Fresh<QtSubsysLog>(), "00 00 00 0F 00 02 71 EA 00 00 00 00 00 00 00 03 AA BB CC", nullptr},
      {"log with empty data", [] { return RefPtr<QuantumS>(new QtSubsysLog(266579, 366860, Bytes({}))); },
       Fresh<QtSubsysLog>(), "00 00 00 0C 00 04 11 53 00 05 99 0C 00 00 00 00", nullptr},
      {"default upload", Fresh<QtSubsysUpload>(), Fresh<QtSubsysUpload>(),
       "00 00 00 19 00 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00",
       "QtSubsysUpload:\n  m_provider: SubsysProvider.DllProvider\n  m_mountPath: null\n  m_rootPath: null\n"
       "  m_nativePath: null\n  m_removed: false\n  m_createdNewFile: false\n  m_resizedFile: false\n"
       "  m_bytesWritten: 0\n  m_endedBy: SubsysEndedBy.Unknown"},
      {"upload of a new file under /",
       [] {
         // The arguments follow the member order, and the three booleans in the middle are easy to
         // swap: removed, createdNewFile, resizedFile. The count takes eight bytes, so 1024 ends
         // in 04 00, and the one-byte provider and endedBy frame the body of 1 + 5 + 4 + 4 + 3 + 8
         // + 1 = 26 bytes.
         return RefPtr<QuantumS>(new QtSubsysUpload(SubsysProvider::StrellKroWinProvider, Str(u"/"), nullptr, nullptr,
                                                    false, true, false, 1024, SubsysEndedBy::Client));
       },
       Fresh<QtSubsysUpload>(),
       "00 00 00 1A 01 00 00 00 01 2F FF FF FF FF FF FF FF FF 00 01 00 00 00 00 00 00 00 04 00 01",
       "QtSubsysUpload:\n  m_provider: SubsysProvider.StrellKroWinProvider\n  m_mountPath: QtStr, '/'\n"
       "  m_rootPath: null\n  m_nativePath: null\n  m_removed: false\n  m_createdNewFile: true\n"
       "  m_resizedFile: false\n  m_bytesWritten: 1024\n  m_endedBy: SubsysEndedBy.Client"},
      // password change
      {"default password change", Fresh<QtSubsysPasswd>(), Fresh<QtSubsysPasswd>(), "00 00 00 08 00 00 00 00 FF FF FF FF",
       "QtSubsysPasswd:\n  m_id: 0\n  m_changePassword: null"},
      {"default password reply", Fresh<QtSubsysPasswdReply>(), Fresh<QtSubsysPasswdReply>(),
       "00 00 00 08 00 00 00 00 FF FF FF FF", "QtSubsysPasswdReply:\n  m_id: 0\n  m_status: null"},
      {"password reply 7, status Ok",
       With<QtSubsysPasswdReply>([](QtSubsysPasswdReply& m) {
         m.m_id = 7;
         // A default status is code Ok with two null texts, 4 + 4 + 4 = 12 bytes. The reply's body
         // is then 4 for the id, 4 for the nested size and 12, together 20 or 0x14.
         m.m_status = new QtKroStatus;
       }),
       Fresh<QtSubsysPasswdReply>(), "00 00 00 14 00 00 00 07 00 00 00 0C 00 00 00 00 FF FF FF FF FF FF FF FF",
       "QtSubsysPasswdReply:\n  m_id: 7\n  m_status: QtKroStatus:\n    m_statusCode: KroStatusCode.Ok\n"
       "    m_errorMessage: null\n    m_languageTag: null"},
      // The passwords travel as they are but never show in a dump.
      {"password change 3",
       With<QtSubsysPasswd>([](QtSubsysPasswd& m) {
         m.m_id = 3;
         // The member is null in a default message, so the object has to exist before its two
         // passwords can be set.
         m.m_changePassword = new QtKroChangePassword;
         m.m_changePassword->m_curPassword = Str(u"old");
         // Four characters but five bytes, since the accented letter takes two in UTF-8 (C3 A9).
         // The wire therefore says 5 and the dump says 4, which shows that the dump counts
         // characters and not bytes.
         m.m_changePassword->m_newPassword = Str(u"n\u00e9w!");
       }),
       Fresh<QtSubsysPasswd>(), "00 00 00 18 00 00 00 03 00 00 00 10 00 00 00 03 6F 6C 64 00 00 00 05 6E C3 A9 77 21",
       "QtSubsysPasswd:\n  m_id: 3\n  m_changePassword: QtKroChangePassword:\n    m_curPassword: <3 characters>\n"
       "    m_newPassword: <4 characters>"},
      // standard streams and agent forwarding
      {"end of stream", Fresh<QtSubsysStdEof>(), Fresh<QtSubsysStdEof>(), "00 00 00 00", "QtSubsysStdEof"},
      {"default stderr", Fresh<QtSubsysStdErr>(), Fresh<QtSubsysStdErr>(), "00 00 00 04 FF FF FF FF",
       "QtSubsysStdErr:\n  m_data: null"},
      {"stderr ab", [] { return RefPtr<QuantumS>(new QtSubsysStdErr(Bytes({0x61, 0x62}))); }, Fresh<QtSubsysStdErr>(),
       "00 00 00 06 00 00 00 02 61 62", nullptr},
      {"default agent forwarding", Fresh<QtSubsysAgentFwd>(), Fresh<QtSubsysAgentFwd>(), "00 00 00 06 01 01 00 00 00 00",
       "QtSubsysAgentFwd:\n  m_acceptCygwin: true\n  m_acceptPutty: true\n  m_socketProvider: SocketProvider.Any"},
      {"agent forwarding, provider 5",
       With<QtSubsysAgentFwd>([](QtSubsysAgentFwd& m) {
         m.m_acceptPutty = false;
         // A value without a name: the cast lets a sender build it, and the dump falls back to the
         // number. This enumeration takes four bytes on the wire, while the exec and display types
         // take one.
         m.m_socketProvider = static_cast<SocketProvider>(5);
       }),
       Fresh<QtSubsysAgentFwd>(), "00 00 00 06 01 00 00 00 00 05",
       "QtSubsysAgentFwd:\n  m_acceptCygwin: true\n  m_acceptPutty: false\n  m_socketProvider: SocketProvider.5"},
      // terminal bridge
      {"default trterm", Fresh<QtSubsysTrterm>(), Fresh<QtSubsysTrterm>(),
       "00 00 00 1C 00 00 27 0F 00 00 27 0F 00 00 00 50 00 00 00 64 00 00 00 50 00 00 00 19 FF FF FF FF",
       "QtSubsysTrterm:\n  m_maxBufWidth: 9999\n  m_maxBufHeight: 9999\n  m_bufWidth: 80\n  m_bufHeight: 100\n"
       "  m_wndWidth: 80\n  m_wndHeight: 25\n  m_versions: null"},
      {"default term info", Fresh<QtSubsysTermInfo>(), Fresh<QtSubsysTermInfo>(),
       "00 00 00 20 FF FF FF FF 00 00 FD E9 00 00 00 00 00 00 27 0F 00 00 27 0F 00 00 00 50 00 00 00 18 FF FF FF FF",
       nullptr},
      {"term info xterm",
       With<QtSubsysTermInfo>([](QtSubsysTermInfo& m) {
         m.m_term = Str(u"xterm");
         // One byte with the value zero is still data: it goes out as size 1 and 00 where the
         // default has a null marker. Together with the five letters of the terminal name the body
         // grows from 32 to 38, or 0x26.
         m.m_modes = Bytes({0x00});
       }),
       Fresh<QtSubsysTermInfo>(),
       "00 00 00 26 00 00 00 05 78 74 65 72 6D 00 00 FD E9 00 00 00 00 00 00 27 0F 00 00 27 0F 00 00 00 50"
       " 00 00 00 18 00 00 00 01 00",
       nullptr},
      {"default quillos", Fresh<QtSubsysQuillos>(), Fresh<QtSubsysQuillos>(),
       "00 00 00 31 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 01 FF FF FF FF FF FF FF FF"
       " FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 20 00 00 00 00 14",
       "QtSubsysQuillos:\n  m_remoteVersionUnsanitized: null\n  m_options: 0\n  m_quillohPath: null\n"
       "  m_initDir: null\n  m_command: null\n  m_execType: SubsysExecType.Shell\n  m_execRequest: null\n"
       "  m_trterm: null\n  m_termInfo: null\n  m_posixPermDir: 0\n  m_posixPermFile: 0\n  m_kroParams: null\n"
       "  m_msgsInterleave: 8192\n  m_msgsWaitDelayMs: 20"},
      {"quillos with default terminal records",
       With<QtSubsysQuillos>([](QtSubsysQuillos& m) {
         // Each nested record replaces a four-byte null marker with a four-byte size word and its
         // body. The message thus grows by the bodies alone: 49 + 28 + 32 = 109, or 0x6D.
         m.m_trterm = new QtSubsysTrterm;
         m.m_termInfo = new QtSubsysTermInfo;
       }),
       Fresh<QtSubsysQuillos>(),
       "00 00 00 6D FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 01 FF FF FF FF"
       " 00 00 00 1C 00 00 27 0F 00 00 27 0F 00 00 00 50 00 00 00 64 00 00 00 50 00 00 00 19 FF FF FF FF"
       " 00 00 00 20 FF FF FF FF 00 00 FD E9 00 00 00 00 00 00 27 0F 00 00 27 0F 00 00 00 50 00 00 00 18 FF FF FF FF"
       " 00 00 00 00 FF FF FF FF 00 00 20 00 00 00 00 14",
       nullptr},
      // exec, window change, control event
      {"default execs", Fresh<QtSubsysExecs>(), Fresh<QtSubsysExecs>(),
       "00 00 00 19 FF FF FF FF FF FF FF FF FF FF FF FF 00 FF FF FF FF 00 00 00 00 FF FF FF FF",
       "QtSubsysExecs:\n  m_remoteVersionUnsanitized: null\n  m_initDir: null\n  m_command: null\n"
       "  m_execType: SubsysExecType.ExecRequest\n  m_execRequest: null\n  m_posixPermDir: 0\n"
       "  m_posixPermFile: 0\n  m_kroParams: null"},
      {"execs of a custom subsystem with an empty command",
       With<QtSubsysExecs>([](QtSubsysExecs& m) {
         // An empty command and a null one take the same four bytes, so the body size stays 25 and
         // the marker itself is what tells them apart: 00 00 00 00 here, FF FF FF FF in the
         // default.
         m.m_command = Str(u"");
         m.m_execType = SubsysExecType::CustomSubsystem;
       }),
       Fresh<QtSubsysExecs>(), "00 00 00 19 FF FF FF FF FF FF FF FF 00 00 00 00 03 FF FF FF FF 00 00 00 00 FF FF FF FF",
       nullptr},
      {"default window change", Fresh<QtSubsysWindowChange>(), Fresh<QtSubsysWindowChange>(),
       "00 00 00 08 00 00 00 50 00 00 00 18", "QtSubsysWindowChange:\n  m_newWidth: 80\n  m_newHeight: 24"},
      {"default control event", Fresh<QtSubsysCtrlEvent>(), Fresh<QtSubsysCtrlEvent>(), "00 00 00 04 00 00 00 00",
       "QtSubsysCtrlEvent:\n  m_ctrlEvent: 0"},
  };
  // Encoding and decoding are checked separately against the table's bytes. A mistake made alike
  // in both directions would pass a plain round trip but not this.
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RefPtr<QuantumS> sent = c.make();
    EXPECT_EQ(Encoded(*sent.Get()), NormHex(c.hex));
    // Without a dump text in the table, the dump is still compared below between the sent and the
    // decoded object.
    if (c.dump) {
      EXPECT_EQ(DumpText(*sent.Get()), c.dump);
    }

    const Decoded d = DecodeHex(c.fresh, c.hex);
    const RefPtr<QuantumS>& got = d.q;
    EXPECT_TRUE(d.r.ok);
    // The result counts the size word as well as the body: 18 for the default sftp, whose body is
    // 14.
    EXPECT_EQ(d.r.size, Hex(c.hex).size());
    EXPECT_EQ(d.position, Hex(c.hex).size());
    EXPECT_TRUE(d.msgs.empty());
    // Encoding the decoded object again shows that no member was lost, including values the dump
    // hides: two passwords of equal length dump alike but differ here.
    EXPECT_EQ(Encoded(*got.Get()), NormHex(c.hex));
    EXPECT_EQ(DumpText(*got.Get()), DumpText(*sent.Get()));
    EXPECT_EQ(got->Footprint(), sent->Footprint());
  }
}

// The server may send values this side has no name for, non-canonical
// booleans and fields this side does not know: all decode, keep their
// value and re-encode as read (booleans as 1).
TEST(LinkQuantaWire, OddButValidInputDecodesCleanly) {
  // The input may differ from what this side would write, so the table has separate bytes for what
  // is read and what is written back.
  struct Case {
    const char* name;
    Maker fresh;
    const char* in;
    // The size word plus the announced body, which can be less than the whole input. Whatever lies
    // behind it belongs to the next message and must stay unread.
    uint64_t consumed;
    const char* reencoded;
    // Holds the two leading spaces of a top-level member. Null for the message that has no members
    // to show.
    const char* dumpHas;  // a line of the dump
  };
  // In the case with trailing bytes, the size word says 16: 14 bytes of known members, then AB CD.
  // Decoding takes 4 + 16 = 20 bytes, leaves the 99 alone, and writes back a body of 14, so the
  // unknown bytes are dropped and not carried along.
  const std::vector<Case> cases = {
      {"limit byte 02", Fresh<QtSubsysSftp>(), "00 00 00 0E FF FF FF FF 02 00 00 00 00 FF FF FF FF 02", 18,
       "00 00 00 0E FF FF FF FF 01 00 00 00 00 FF FF FF FF 02", "  m_limitToSftp3: true"},
      {"display type 7", Fresh<QtSubsysSftp>(), "00 00 00 0E FF FF FF FF 00 00 00 00 00 FF FF FF FF 07", 18,
       "00 00 00 0E FF FF FF FF 00 00 00 00 00 FF FF FF FF 07", "  m_displayTime: SubsysSftpDisplayTimeType.7"},
      {"sftp with two unknown trailing bytes", Fresh<QtSubsysSftp>(),
       "00 00 00 10 FF FF FF FF 00 00 00 00 00 FF FF FF FF 01 AB CD 99", 20,
       "00 00 00 0E FF FF FF FF 00 00 00 00 00 FF FF FF FF 01",
       "  m_displayTime: SubsysSftpDisplayTimeType.ServerLocalTimeWithOffset"},
      {"provider 200", Fresh<QtSubsysUpload>(),
       "00 00 00 19 C8 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 09", 29,
       "00 00 00 19 C8 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 09",
       "  m_provider: SubsysProvider.200"},
      {"stdeof with a body", Fresh<QtSubsysStdEof>(), "00 00 00 03 AA BB CC 00 00 00 00", 7, "00 00 00 00", nullptr},
      {"agent forwarding 05 00 1", Fresh<QtSubsysAgentFwd>(), "00 00 00 06 05 00 00 00 00 01", 10,
       "00 00 00 06 01 00 00 00 00 01", "  m_socketProvider: SocketProvider.Trusted"},
      {"exec type 7 in quillos", Fresh<QtSubsysQuillos>(),
       "00 00 00 31 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 07 FF FF FF FF FF FF FF FF"
       " FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 20 00 00 00 00 14",
       53,
       "00 00 00 31 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 07 FF FF FF FF FF FF FF FF"
       " FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 20 00 00 00 00 14",
       "  m_execType: SubsysExecType.7"},
      {"exec type 200", Fresh<QtSubsysExecs>(),
       "00 00 00 19 FF FF FF FF FF FF FF FF FF FF FF FF C8 FF FF FF FF 00 00 00 00 FF FF FF FF", 29,
       "00 00 00 19 FF FF FF FF FF FF FF FF FF FF FF FF C8 FF FF FF FF 00 00 00 00 FF FF FF FF",
       "  m_execType: SubsysExecType.200"},
      {"window change with 4 extra bytes", Fresh<QtSubsysWindowChange>(),
       "00 00 00 0C 00 00 00 84 00 00 00 2B 01 02 03 04", 16, "00 00 00 08 00 00 00 84 00 00 00 2B",
       "  m_newHeight: 43"},
      {"control event 2", Fresh<QtSubsysCtrlEvent>(), "00 00 00 04 00 00 00 02", 8, "00 00 00 04 00 00 00 02",
       "  m_ctrlEvent: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = DecodeHex(c.fresh, c.in);
    const RefPtr<QuantumS>& got = d.q;
    EXPECT_TRUE(d.r.ok);
    EXPECT_EQ(d.r.size, c.consumed);
    EXPECT_EQ(d.position, c.consumed);
    // The context must stand at the end of the announced body even when the members end earlier;
    // otherwise the next message would be read from the middle of this one.
    EXPECT_TRUE(d.msgs.empty());
    EXPECT_EQ(Encoded(*got.Get()), NormHex(c.reencoded));
    if (c.dumpHas) {
      // The newline ties the match to the start of a line. With the two spaces in the table text
      // this finds a member of the message itself, not one of a nested record, which is indented
      // further.
      EXPECT_NE(DumpText(*got.Get()).find(std::string("\n") + c.dumpHas), std::string::npos) << DumpText(*got.Get());
    }
  }
}

// Bad input fails with the exact message chain, consumes only the size
// word, and never throws.
TEST(LinkQuantaWire, DecodeFailuresReportTheMemberAndConsumeOnlyTheSize) {
  // The messages are listed from the innermost failure outwards: the primitive that ran out of
  // data first, then the member, then the enclosing record.
  struct Case {
    const char* name;
    Maker fresh;
    const char* in;
    Msgs msgs;
    // 4 when the size word could be read and the failure came later, 0 when the size word itself
    // was cut short.
    uint64_t consumed;
  };
  // Two kinds of shortage give different messages. If fewer bytes remain than the size word
  // announces, the result is "Insufficient input" and no member is tried. If the body is there but
  // too small, the member that runs out is named: the upload body of 21 bytes has 1 + 12 + 3
  // before the count, which leaves 5 of the 8 bytes it needs. Bytes behind a short body do not
  // help, as the sftp case with 13 bytes shows.
  const std::vector<Case> cases = {
      {"sftp without the display byte", Fresh<QtSubsysSftp>(), "00 00 00 0D FF FF FF FF 00 00 00 00 00 FF FF FF FF 02",
       {"DecodeByte(): premature end of input data", "Error decoding m_displayTime in QtSubsysSftp::Decode()"}, 4},
      {"sftp body 0", Fresh<QtSubsysSftp>(), "00 00 00 00",
       {"Error decoding data size of m_remoteVersionUnsanitized in QtSubsysSftp::Decode()"}, 4},
      {"kro body 0", Fresh<QtSubsysKro>(), "00 00 00 00 FF FF FF FF",
       {"Error decoding data size of m_kroParams in QtSubsysKro::Decode()"}, 4},
      {"sftp body 14 with 13 bytes", Fresh<QtSubsysSftp>(), "00 00 00 0E FF FF FF FF 00 00 00 00 00 FF FF FF FF",
       {"Insufficient input to decode 14 bytes in QtSubsysSftp::Decode()"}, 4},
      {"no size word", Fresh<QtSubsysScp>(), "00 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtSubsysScp::Decode()"}, 0},
      {"upload ends inside bytes written", Fresh<QtSubsysUpload>(),
       "00 00 00 15 00 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00",
       {"DecodeWord64(): premature end of input data", "Error decoding m_bytesWritten in QtSubsysUpload::Decode()"}, 4},
      {"stdeof body 3 with 2 bytes", Fresh<QtSubsysStdEof>(), "00 00 00 03 AA BB",
       {"Insufficient input to decode 3 bytes in QtSubsysStdEof::Decode()"}, 4},
      {"agent forwarding body of one byte", Fresh<QtSubsysAgentFwd>(), "00 00 00 01 01",
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_acceptPutty in QtSubsysAgentFwd::Decode()"},
       4},
      {"quillos body 0", Fresh<QtSubsysQuillos>(), "00 00 00 00",
       {"Error decoding data size of m_remoteVersionUnsanitized in QtSubsysQuillos::Decode()"}, 4},
      {"trterm body 0", Fresh<QtSubsysTrterm>(), "00 00 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding m_maxBufWidth in QtSubsysTrterm::Decode()"}, 4},
      {"term text cut inside quillos", Fresh<QtSubsysQuillos>(),
       "00 00 00 24 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 01 FF FF FF FF FF FF FF FF"
       " 00 00 00 0C 00 00 00 05 78 74",
       {"Insufficient input to decode 12 bytes in QtSubsysTermInfo::Decode()",
        "Error decoding m_termInfo in QtSubsysQuillos::Decode()"},
       4},
      {"term text longer than its record", Fresh<QtSubsysQuillos>(),
       "00 00 00 27 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 01 FF FF FF FF FF FF FF FF"
       " 00 00 00 06 00 00 00 05 78 74",
       {"DecodeString(): premature end of input data", "DecodeWStrAsUtf8(): error decoding UTF-8 string",
        "Error decoding string in QtStr::Decode()", "Error decoding m_term in QtSubsysTermInfo::Decode()",
        "Error decoding m_termInfo in QtSubsysQuillos::Decode()"},
       4},
      {"control event body 2, 1 byte behind", Fresh<QtSubsysCtrlEvent>(), "00 00 00 02 00",
       {"Insufficient input to decode 2 bytes in QtSubsysCtrlEvent::Decode()"}, 4},
      {"control event body 2, 2 bytes behind", Fresh<QtSubsysCtrlEvent>(), "00 00 00 02 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding m_ctrlEvent in QtSubsysCtrlEvent::Decode()"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = DecodeHex(c.fresh, c.in);
    EXPECT_FALSE(d.r.ok);
    // A failed decode reports size 0 although the context may have moved past the size word, so a
    // caller cannot derive the position from the result.
    EXPECT_EQ(d.r.size, 0u);
    // Compares the whole chain, so an extra, missing or reordered message fails the test too.
    EXPECT_EQ(d.msgs, c.msgs);
    EXPECT_EQ(d.position, c.consumed);
  }
}

// A null marker empties a member that held an object; a failed nested
// decode leaves the previous object in place.
TEST(LinkQuantaWire, NestedMembersAreReplacedOnlyBySuccessfulDecodes) {
  // Starts with both members filled, because a decode that merely skipped null markers would go
  // unnoticed on a default object.
  RefPtr<QtSubsysExecs> m(new QtSubsysExecs);
  m->m_command = Str(u"old");
  m->m_kroParams = new QtNameValueTree;
  // The encoding of a default message serves as input, as its object members are all null markers.
  // The vector must outlive the context that reads from it.
  const std::vector<unsigned char> nulls = Hex(Encoded(QtSubsysExecs()));
  StaticDecodeContext a(SeqPtr<unsigned char>(nulls.data(), nulls.size()));
  ASSERT_TRUE(m->Decode(a).ok);
  EXPECT_FALSE(m->m_command);
  EXPECT_FALSE(m->m_kroParams);

  RefPtr<QtSubsysStdErr> e(new QtSubsysStdErr(Bytes({1})));
  // The address before the decode: the check at the end is about identity, so a new object with
  // equal content would fail it.
  const QtBytes* before = e->m_data.Get();
  // The outer size 6 matches the six bytes that follow, so the outer check passes. The inner size
  // claims 3 bytes where 2 are left, which moves the failure into the nested decode, the place
  // this test is about.
  const std::vector<unsigned char> cut = Hex("00 00 00 06 00 00 00 03 61 62");
  StaticDecodeContext b(SeqPtr<unsigned char>(cut.data(), cut.size()));
  EXPECT_FALSE(e->Decode(b).ok);
  EXPECT_EQ(e->m_data.Get(), before);
}

// Output that cannot take the message: nothing of it is written and the
// messages name the member or the frame step.
TEST(LinkQuantaWire, EncodeFailuresWhenTheOutputIsFull) {
  // Gives the encoder a buffer of fixed size and looks at the end of the message list.
  struct Case {
    const char* name;
    Maker make;
    uint64_t room;
    // Just the end of the list is fixed; messages before it, such as those of the output itself,
    // are allowed and not compared.
    Msgs tail;  // the last messages
  };
  // The rooms hit the two steps of an encode. With 0 or 3 bytes the size word does not fit; with 4
  // it fits exactly and the body fails. The sizes in the texts are those of the body: 14 for sftp,
  // and 4 + 4 + 4 = 12 for the log.
  const std::vector<Case> cases = {
      {"stdeof, no room", Fresh<QtSubsysStdEof>(), 0, {"Error encoding total size (0) in QtSubsysStdEof::Encode()"}},
      {"sftp, room for the size only", Fresh<QtSubsysSftp>(), 4,
       {"Error encoding data of size 14 in QtSubsysSftp::Encode()"}},
      {"log, no room", Fresh<QtSubsysLog>(), 3, {"Error encoding total size (12) in QtSubsysLog::Encode()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the context is told about, so that data() points at a real element even
    // when the room is 0.
    std::vector<unsigned char> buf(c.room + 1);
    StaticEncodeContext ctx(buf.data(), c.room);
    const CodecResult r = c.make()->Encode(ctx);
    EXPECT_FALSE(r.ok);
    // Also 0 in the case where the size word had room: a partly encoded message does not count as
    // output.
    EXPECT_EQ(r.size, 0u);
    const Msgs got = Messages(ctx);
    // Has to stop the test on failure, since the next line steps back from the end by the length
    // of the tail and would otherwise leave the vector.
    ASSERT_GE(got.size(), c.tail.size());
    EXPECT_EQ(Msgs(got.end() - c.tail.size(), got.end()), c.tail);
  }
}

// Named values give the enumeration's name, a dot and the value's name; any other value in the
// table gives its decimal number in that place.
TEST(LinkQuantaWire, EnumerationTexts) {
  struct Case {
    // Takes the full 32 bits although some of these enumerations are one byte on the wire, so
    // values such as 4294967295 must print unsigned and uncut.
    ncwstring (*fn)(uint32_t);
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {SubsysSftpDisplayTimeTypeToText, 1, "SubsysSftpDisplayTimeType.ServerLocalTimeWithOffset"},
      {SubsysSftpDisplayTimeTypeToText, 3, "SubsysSftpDisplayTimeType.Utc"},
      {SubsysSftpDisplayTimeTypeToText, 0, "SubsysSftpDisplayTimeType.0"},
      {SubsysProviderToText, 1, "SubsysProvider.StrellKroWinProvider"},
      {SubsysProviderToText, 5, "SubsysProvider.StrellKroVirtualProvider"},
      {SubsysProviderToText, 9, "SubsysProvider.9"},
      {SubsysEndedByToText, 2, "SubsysEndedBy.Cleanup"},
      {SubsysEndedByToText, 3, "SubsysEndedBy.3"},
      {SubsysExecTypeToText, 3, "SubsysExecType.CustomSubsystem"},
      {SubsysExecTypeToText, 4, "SubsysExecType.4"},
      {SubsysExecTypeToText, 255, "SubsysExecType.255"},
      {SubsysExecTypeToText, 4294967295u, "SubsysExecType.4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(c.fn(c.value).AsSeq()), c.text) << c.value;
  EXPECT_EQ(Narrow(SubsysProviderName(0)), "SubsysProvider.DllProvider");
  // Unlike the ToText function, which prints SubsysProvider.9, the name function returns an empty
  // text for a value without a name. A caller can use that to tell the two cases apart.
  EXPECT_TRUE(SubsysProviderName(6).empty());
  EXPECT_TRUE(SubsysProviderName(9).empty());
}

// A record for the server: the ids, the "parameters" heading, and bytes that
// read back as the same record.
TEST(LinkQuantaWire, SubsysLogBecomesAQuantumWithItsRecord) {
  // Builds a record, turns it into a message and parses the message's data with ServiceLog, so
  // that writer and reader are checked against each other and not against fixed bytes.
  SubsysLog log;
  log.m_code = 266579;
  log.m_suppressTo = 366860;
  // The heading and the number become two entries in the data, in this order, which is why two are
  // expected below.
  log.AddParameters().AddNum(u"packetType", 7, 0);
  const RefPtr<QtSubsysLog> q = log.MakeQuantum();
  EXPECT_EQ(q->m_code, 266579u);
  EXPECT_EQ(q->m_suppressTo, 366860u);
  // Stops here when there is no data, because the next lines go through the pointer.
  ASSERT_TRUE(q->m_data);
  ServiceLog back;
  back.AddLogs(q->m_data->GetData());
  // The entries are fetched by index below, so a wrong count must end the test first.
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_EQ(Narrow(back.At(0).Name()), "parameters");
  EXPECT_EQ(back.At(0).type, ServiceLog::GrpType);
  EXPECT_EQ(Narrow(back.At(1).Name()), "packetType");
  EXPECT_EQ(back.At(1).value, 7u);
  // The record stays and converts again to the same bytes.
  EXPECT_EQ(ToHex(q->m_data->GetData().data(), q->m_data->GetData().size()),
            ToHex(log.MakeQuantum()->m_data->GetData().data(), q->m_data->GetData().size()));
}

}  // namespace

namespace {

// A leaf of the settings tree. A null value stays null and does not become an empty string; the
// entry without a password below needs that difference.
RefPtr<QtNameValueTree> Setting(const char16_t* name, const char16_t* value) {
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(name), value ? Str(value) : nullptr, nullptr));
}

// A settings tree carries secrets (the password of a remote mount's user, a
// key pair): they travel as they are, but no dump of a message shows them.
TEST(LinkQuantaWire, SettingsTreeDumpsHideSecretValues) {
  // The inner list goes one level down, under AuthMethod, so the test shows that hiding also works
  // in nested trees.
  RefPtr<QtVectS<QtNameValueTree>> method(new QtVectS<QtNameValueTree>);
  method->Add(Setting(u"Password", u"hunter2"));
  method->Add(Setting(u"KeyBlob", u"AAAAB3Nz"));
  method->Add(Setting(u"HostKeyBlob", u"pub"));
  RefPtr<QtVectS<QtNameValueTree>> root(new QtVectS<QtNameValueTree>);
  // The word Password is the value here and not the name. It has to stay readable, because hiding
  // goes by the name of an entry; the list of shown texts below expects it.
  root->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"AuthMethod"), Str(u"Password"), method)));
  root->Add(Setting(u"obfskeyword", u"xyzzy"));
  // Has a name in capitals and no value. The dump prints null for it, and the entry after it is
  // still hidden, so the name is recognized whatever its case and without a value present.
  root->Add(Setting(u"PASSWORD", nullptr));
  root->Add(Setting(u"UserName", u"bob"));
  RefPtr<QtSubsysSftp> m(new QtSubsysSftp);
  // The root has neither name nor value and just carries the list.
  m->m_kroParams = new QtNameValueTree(nullptr, nullptr, root);

  const std::string dump = DumpText(*m.Get());
  // A value right after a secret's (HostKeyBlob after KeyBlob, UserName
  // after PASSWORD) shows by its length too: its line may continue the
  // secret.
  for (const char* secret : {"hunter2", "AAAAB3Nz", "xyzzy", "'pub'", "'bob'"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  // Lengths stand in for the hidden values: 7, 8 and 5 characters for the three secrets. The text
  // for 3 characters fits either of the two entries that follow a secret, so this loop alone does
  // not prove both; the search for their quoted texts above covers each.
  for (const char* shown : {"m_value: <7 characters>", "m_value: <8 characters>", "m_value: <5 characters>",
                            "m_name: QtStr, 'PASSWORD'\n        m_value: null", "m_value: <3 characters>",
                            "m_value: QtStr, 'Password'"})
    EXPECT_NE(dump.find(shown), std::string::npos) << shown << "\n" << dump;

  // The wire keeps every value.
  const std::string wire = Encoded(*m.Get());
  // The password is plain ASCII, so its UTF-8 bytes are the same seven and can be searched for
  // directly in the hex.
  EXPECT_NE(wire.find(ToHex(reinterpret_cast<const unsigned char*>("hunter2"), 7)), std::string::npos);
  const Decoded d = DecodeHex(Fresh<QtSubsysSftp>(), wire.c_str());
  ASSERT_TRUE(d.r.ok);
  // Compares bytes and not dumps, as a dump would look the same for a different secret of equal
  // length.
  EXPECT_EQ(Encoded(*d.q.Get()), wire);
}

}  // namespace
