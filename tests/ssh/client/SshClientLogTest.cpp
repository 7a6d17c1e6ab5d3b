// The texts of the client's connection, transport, session-ID and channel
// events: the jump prefix, the closing-period rule, the in/out pairs, the
// bracketed pieces and the sanitised peer and profile texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/LazySingleton.h"
#include "base/PerfTimeSource.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "framework/quanta/QtBytes.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace SshClient;
using transporttest::Narrow;
using transporttest::Wide;

namespace {

// Describe() yields a wide text; narrowing it here lets the expectations below stay ordinary
// std::string literals.
std::string Render(const Log& e) { return Narrow(e.Describe().AsSeq()); }

// Passes the length along with the pointer, so the whole string goes in, line breaks included. The
// profile fields of the events hold their names through this const reference pointer.
RefPtrConst<QtStr> Name(const std::u16string& s) {
  return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(s.data(), s.size())));
}

// Puts the text in untouched, outer blanks and missing period included, so any trimming or closing
// period in a rendered text is the event's own work. An event whose error is left as constructed
// stands for the case without an error.
ErrorInfo TextError(const std::string& text) {
  ErrorInfo e;
  e.SetException(WStrException(Wide(text).AsSeq()));
  return e;
}

// The address text goes in without brackets and the port goes in apart from it. For u"::1" and
// 1080 the expected output is "[::1]:1080", so the brackets are added when the address is
// rendered.
NetAddress Addr(const char16_t* text, uint32_t port) {
  NetAddress a;
  a.FromText(text, port);
  return a;
}

// One row of the table. It keeps a factory instead of a finished event, so the event is built when
// its row runs, inside that row's trace scope. The number that starts a row's name is the event's
// type code, and the words after it tell the variants apart.
struct Case {
  const char* name;
  std::function<RefPtr<Log>()> make;
  std::string text;
};

// T has to be named by the caller, as it cannot be deduced from a lambda through std::function.
// That conversion also lets the rows write their lambdas with auto&.
template <class T>
RefPtr<Log> Make(std::function<void(T&)> fill, bool jump = false) {
  RefPtr<T> e(new T);
  fill(e.GetRef());
  // Set after fill has run, so the jump argument wins over whatever fill may have stored in
  // m_jump.
  e->m_jump = jump;
  // The returned pointer takes its own reference while e still holds one, so the event outlives e
  // when the function returns.
  return RefPtr<Log>(e.Get());
}

// The event just as its constructor leaves it, apart from the jump flag. Rows built this way pin
// what the default field values render to, for instance that a new ConnectAbortedLog blames the
// user's request.
template <class T>
RefPtr<Log> Plain(bool jump = false) {
  return Make<T>([](T&) {}, jump);
}

// Sets the seven algorithm names and leaves the strict flag, the DH group and the host-key
// algorithm as constructed. A row that wants another key exchange or compression name must assign
// it after this call, or the call overwrites it.
KexDoneLog& SetAlgs(KexDoneLog& e, const char16_t* cipherIn, const char16_t* cipherOut, const char16_t* macIn,
                 const char16_t* macOut) {
  e.m_kexAlg = u"curve25519-sha256";
  e.m_cipherIn = cipherIn;
  e.m_cipherOut = cipherOut;
  e.m_macIn = macIn;
  e.m_macOut = macOut;
  e.m_comprIn = u"none";
  e.m_comprOut = u"none";
  return e;
}

}  // namespace

// Whole texts are compared, because the closing rules differ from event to event. The stopped
// event (1) trims its error text, while the connect failure (9) keeps a leading blank and so shows
// two blanks after "failed.". Both leave an existing period alone or add a missing one.
TEST(SshClientLog, TextsOfTheCoreEvents) {
  // Joined to the expected text by hand in the rows where the prefix is due, so an event that
  // ignores the flag can be tested with jump set and no prefix expected.
  const std::string jump = "Jump proxy: ";
  const Case cases[] = {
      {"0", [] { return Plain<ConnectionStartedLog>(); }, "Started a new SSH connection."},
      {"0 jump", [] { return Plain<ConnectionStartedLog>(true); }, jump + "Started a new SSH connection."},
      {"1 no error flag", [] { return Make<ConnectionStoppedLog>([](auto& e) { e.m_error = TextError("x"); }); },
       "The SSH connection has been terminated."},
      {"1 error, empty", [] { return Make<ConnectionStoppedLog>([](auto& e) { e.m_withError = true; }); },
       "The SSH connection has terminated with error."},
      {"1 error trimmed",
       [] {
         // The flag picks the sentence and the error supplies just the reason: without the flag
         // the error "x" is dropped, and with the flag but no error the "Reason:" part is left
         // out. Here the blanks, tab and line break around "socket closed" go and a period is
         // added.
         return Make<ConnectionStoppedLog>([](auto& e) {
           e.m_withError = true;
           e.m_error = TextError(" \tsocket closed \r\n");
         });
       },
       "The SSH connection has terminated with error. Reason: socket closed."},
      {"2 plural, jump ignored",
       [] {
         // The comma between two names makes the sentence plural. The jump argument is true, yet
         // the expected text has no prefix, since this event does not show it.
         return Make<UnsupportedAlgsIgnoredLog>(
             [](auto& e) {
               // The kind picks the words in the middle of the sentence: 2 gives "encryption", 0
               // in the next row gives "key exchange", and 9 further down falls to the bracketed
               // placeholder.
               e.m_algKind = 2;
               e.m_algs = u"a,b";
             },
             true);
       },
       "The following unsupported encryption algorithms will be ignored: a,b."},
      {"2 single",
       [] {
         return Make<UnsupportedAlgsIgnoredLog>([](auto& e) {
           e.m_algKind = 0;
           e.m_algs = u"a";
         });
       },
       "The following unsupported key exchange algorithm will be ignored: a."},
      {"2 single with trailing comma",
       [] {
         // A comma with nothing after it does not count as a second name, so "a," stays singular.
         // The list is printed as it came, which is why the text ends in "a,.".
         return Make<UnsupportedAlgsIgnoredLog>([](auto& e) {
           e.m_algKind = 9;
           e.m_algs = u"a,";
         });
       },
       "The following unsupported [unrecognized algorithm] algorithm will be ignored: a,."},
      {"3 reason 1", [] { return Make<PortDeductionAbortedLog>([](auto& e) { e.m_reason = 1; }); },
       "Could not deduce port number to connect to. Reason: Stored host keys are ambiguous."},
      {"3 unknown", [] { return Make<PortDeductionAbortedLog>([](auto& e) { e.m_reason = -1; }); },
       "Could not deduce port number to connect to. Reason: [Unrecognized abort reason]."},
      {"4 global", [] { return Plain<ProxySettingsFailedLog>(); }, "Processing global proxy settings has failed."},
      {"4 profile with CR LF and LF",
       [] {
         // The pair CR LF becomes one question mark and so does the lone LF, which turns the six
         // characters after the first "a" and before the end into "?b?". Naming a profile also
         // switches the sentence away from the global settings.
         return Make<ProxySettingsFailedLog>([](auto& e) {
           e.m_profile = Name(u"a\r\nb\nc");
           e.m_error = TextError("bad.");
         });
       },
       "Processing proxy settings in profile 'a?b?c' has failed. Reason: bad."},
      {"5 error", [] {
         // The trailing blank of "gone " is cut before the period is added; otherwise the text
         // would end in "gone .".
         return Make<JumpProfileLoadFailedLog>([](auto& e) {
           e.m_profile = Name(u"p");
           e.m_error = TextError("gone ");
         });
       },
       "Could not load SSH jump proxy profile 'p': gone."},
      {"5 no error", [] { return Make<JumpProfileLoadFailedLog>([](auto& e) { e.m_profile = Name(u"p"); }); },
       "Could not load SSH jump proxy profile 'p'."},
      {"6",
       [] {
         // The warning is a settings message with a text of its own, which is set behind this
         // event's lead-in. Kind 3 gives "data integrity" there.
         return Make<JumpProfileLoadWarningLog>([](auto& e) {
           // Filled through a mutable pointer first, because the event's field takes a pointer to
           // const.
           RefPtr<Settings::UnsupportedAlgs> m(new Settings::UnsupportedAlgs);
           m->m_algKind = 3;
           m->m_removedAlgs = u"x";
           e.m_warning = RefPtrConst<Settings::Message>(m.Get());
         });
       },
       "Warning while loading SSH jump proxy profile: The following data integrity algorithms are not supported: "
       "x."},
      {"7 jump",
       [] { return Make<JumpProfileLoadedLog>([](auto& e) { e.m_profile = Name(u"j"); }, true); },
       jump + "Loaded SSH jump proxy profile 'j'."},
      {"8 direct", [] { return Make<ConnectStartedLog>([](auto& e) { e.m_serverAddress = Addr(u"10.0.0.1", 22); }); },
       "Connecting to SSH server 10.0.0.1:22."},
      {"8 via SOCKSv5",
       [] {
         // The proxy part depends on m_viaProxy; the direct row above leaves it unset and ends
         // after the server address. The host name is printed bare, while the IPv6 address of the
         // proxy gets brackets to keep its colons apart from the port.
         return Make<ConnectStartedLog>([](auto& e) {
           e.m_serverAddress = Addr(u"files.example", 2222);
           e.m_viaProxy = true;
           e.m_proxyType = 1;
           e.m_proxyAddress = Addr(u"::1", 1080);
         });
       },
       "Connecting to SSH server files.example:2222 via [::1]:1080 SOCKSv5 proxy."},
      {"8 unknown proxy type",
       [] {
         // An unknown type replaces the whole "SOCKSv5 proxy" wording, article included, while the
         // proxy's address is still printed in front of it.
         return Make<ConnectStartedLog>([](auto& e) {
           e.m_serverAddress = Addr(u"h", 22);
           e.m_viaProxy = true;
           e.m_proxyType = 7;
           e.m_proxyAddress = Addr(u"p", 8080);
         });
       },
       "Connecting to SSH server h:22 via p:8080 an unrecognized proxy."},
      {"9 empty error", [] { return Plain<ConnectFailedLog>(); }, "Connection failed."},
      {"9 error ends in period",
       [] { return Make<ConnectFailedLog>([](auto& e) { e.m_error = TextError("Refused."); }); },
       "Connection failed. Refused."},
      {"9 error untrimmed",
       [] { return Make<ConnectFailedLog>([](auto& e) { e.m_error = TextError(" Refused"); }); },
       "Connection failed.  Refused."},
      {"10 jump", [] { return Plain<ConnectedLog>(true); }, jump + "Connection established."},
      {"11 user", [] { return Plain<ConnectAbortedLog>(); }, "Connection aborted on user's request."},
      {"11 other", [] { return Make<ConnectAbortedLog>([](auto& e) { e.m_reason = 3; }); },
       "Connection aborted. Reason: [Unrecognized abort reason]."},
      {"12 sanitised",
       [] { return Make<VersionReceivedLog>([](auto& e) { e.m_serverVersion = u"SSH-2.0-X\r\nevil"; }); },
       "Server version: SSH-2.0-X evil"},
      {"13", [] { return Make<UnimplementedReceivedLog>([](auto& e) { e.m_seqNo = 4294967295u; }); },
       "Received SSH unimplemented packet number 4294967295."},
      {"14 message", [] { return Make<DebugReceivedLog>([](auto& e) { e.m_message = u"hello"; }); },
       "Received SSH debug packet:\nhello"},
      {"14 blank message", [] { return Make<DebugReceivedLog>([](auto& e) { e.m_message = u" \r\n "; }); },
       "Received SSH debug packet with no message."},
      {"15 DH",
       [] {
         // Step 1 has wording of its own. Step 0 is shown as "Unspecified" and an unknown step
         // such as 9 as its number. The message comes last with no period added, so an empty one
         // leaves the text ending in a blank.
         return Make<XeAddInfoLog>([](auto& e) {
           e.m_step = 1;
           e.m_success = true;
           e.m_message = u"ok";
         });
       },
       "Message from cryptographic provider during DH key agreement (successful): ok"},
      {"15 step 0", [] { return Make<XeAddInfoLog>([](auto& e) { e.m_message = u"m"; }); },
       "Message from cryptographic provider at step Unspecified (unsuccessful): m"},
      {"15 step 9", [] { return Make<XeAddInfoLog>([](auto& e) { e.m_step = 9; }); },
       "Message from cryptographic provider at step 9 (unsuccessful): "},
      {"16 target unknown, no error text",
       [] {
         // The reason code alone picks this text: the name set below does not appear in it, and
         // with no error set nothing follows the sentence.
         return Make<KexGssAlgsIgnoredLog>([](auto& e) {
           e.m_reason = 0;
           e.m_servicePrincipalName = u"host/fs";
         });
       },
       "GSS key exchange algorithms ignored. Reason: Service Principal Name (SPN) is not set and it cannot be "
       "deduced from the host name."},
      {"17 by server",
       [] {
         // Initiator 2 is the server. The number is shown as "#3" because this is not the first
         // exchange, which has a wording of its own.
         return Make<KexStartedLog>([](auto& e) {
           e.m_initiator = 2;
           e.m_kexNumber = 3;
         });
       },
       "Key exchange #3 started by server."},
      {"17 other initiator",
       [] {
         // An initiator without a name drops the "by ..." part; no placeholder is printed for it.
         return Make<KexStartedLog>([](auto& e) {
           e.m_initiator = 5;
           e.m_kexNumber = 4;
         });
       },
       "Key exchange #4 started."},
      {"18 MACs, in/out differ",
       [] {
         // Differing directions are both written out with (in) and (out). The "@openssh.com"
         // suffix is cut from the MAC name but stays on the compression name. m_comprIn is
         // assigned after SetAlgs, which had set it to "none".
         return Make<KexDoneLog>([](auto& e) {
           SetAlgs(e, u"aes256-ctr", u"aes128-ctr", u"hmac-sha2-256-etm@openssh.com", u"hmac-sha2-256");
           e.m_initiator = 1;
           e.m_kexNumber = 2;
           e.m_strictKex = true;
           e.m_comprIn = u"zlib@openssh.com";
         });
       },
       "Key exchange #2 completed using Curve25519 (strict). Connection encryption: aes256-ctr (in) / aes128-ctr "
       "(out), integrity: hmac-sha2-256-etm (in) / hmac-sha2-256 (out), compression: zlib@openssh.com (in) / none "
       "(out)."},
      {"18 AEAD, equal names, jump",
       [] {
         // With no MAC in either direction the cipher covers both jobs, so the text joins
         // "encryption and integrity" and has no separate integrity part. Equal names for in and
         // out are written once without a direction. Exchange number 1 reads "First key exchange",
         // and the group name and bit size join "lax" in the parentheses.
         return Make<KexDoneLog>(
             [](auto& e) {
               SetAlgs(e, u"aes256-gcm@openssh.com", u"aes256-gcm@openssh.com", u"", u"");
               e.m_dhGroupName = u"group14";
               e.m_dhGroupBits = 2048;
               e.m_kexNumber = 1;
             },
             true);
       },
       jump + "First key exchange completed using Curve25519 (lax, group14, 2048-bit). Connection encryption and "
              "integrity: aes256-gcm, compression: none."},
      {"18 one MAC",
       [] {
         // Just the outgoing direction has a MAC, so integrity gets its own part again but lists
         // that side alone, marked (out).
         return Make<KexDoneLog>([](auto& e) {
           SetAlgs(e, u"aes128-gcm@openssh.com", u"aes128-ctr", u"", u"hmac-sha1");
           e.m_initiator = 2;
           e.m_kexNumber = 5;
           // The numeric curve identifier is translated to secp256k1, and the text from the comma
           // on is kept as it stands. The assignment must follow SetAlgs, which writes the same
           // field.
           e.m_kexAlg = u"ecdh-sha2-1.3.132.0.10,x";
         });
       },
       "Key exchange #5 completed using ECDH/secp256k1,x (lax). Connection encryption: aes128-gcm (in) / aes128-ctr "
       "(out), integrity: hmac-sha1 (out), compression: none."},
      {"19",
       [] {
         // Both status codes are printed in decimal, and the message, which has no period of its
         // own, gets one.
         return Make<KexGssErrorReceivedLog>([](auto& e) {
           RefPtr<QtSshKexGssError> g(new QtSshKexGssError);
           g->m_majorStatus = 851968;
           g->m_minorStatus = 2;
           g->m_messageUnsanitized = RefPtrConst<QtStr>(new QtStr(u"No credentials"));
           e.m_error = RefPtrConst<QtSshKexGssError>(g.Get());
         });
       },
       "GSS key exchange failed. Major status: 851968, minor status: 2, message: No credentials."},
      {"20 one way",
       [] {
         // An empty direction is left out together with its mark. With both empty, as in the next
         // row, nothing stands between the colon and the closing period.
         return Make<NewCompressLog>([](auto& e) {
           e.m_comprIn = u"zlib@openssh.com";
           e.m_comprOut = u"";
         });
       },
       "Compression applied: zlib@openssh.com (in)."},
      {"20 both empty", [] { return Plain<NewCompressLog>(); }, "Compression applied: ."},
      {"21",
       [] {
         // The received value follows in a sentence of its own and gets no period. The next row,
         // with the extension off and no value, lacks that sentence.
         return Make<ExtensionsLog>([](auto& e) {
           e.m_enabled = true;
           e.m_value = u"p";
         });
       },
       "Extension \"no-flow-control\" enabled. Received non-standard extension value: p"},
      {"21 disabled", [] { return Plain<ExtensionsLog>(); }, "Extension \"no-flow-control\" disabled."},
      {"22 aborting", [] { return Make<DisconnectedLog>([](auto& e) { e.m_reason = 2; }); },
       "Connection disconnected: aborting."},
      {"22 other", [] { return Make<DisconnectedLog>([](auto& e) { e.m_reason = 3; }); },
       "Connection disconnected. Reason: [Unrecognized disconnect reason]."},
      {"58", [] { return Make<SessionIdMakeFailedLog>([](auto& e) { e.m_error = TextError("no random"); }); },
       "Failed to generate a client session ID. Reason: no random."},
      {"59", [] { return Make<SessionIdRequestSentLog>([](auto& e) { e.m_sessionId = u"abc\tdef"; }); },
       "Sent client session ID: abc def."},
      {"60 rejected", [] { return Plain<SessionIdReponseReceivedLog>(); },
       "The server rejected our client-session-id request. The server might not support this request type."},
      {"60 code 2",
       [] {
         // m_accepted has to be set before the reply code counts: the default event is a
         // rejection. Code 2 has a sentence of its own.
         return Make<SessionIdReponseReceivedLog>([](auto& e) {
           e.m_accepted = true;
           e.m_replyCode = 2;
         });
       },
       "The server disconnected one or more other connections logged into the same account with a matching client "
       "session ID."},
      {"60 code 7",
       [] {
         // A code without a sentence of its own is reported by number, so a new code from a server
         // still shows up in the log.
         return Make<SessionIdReponseReceivedLog>([](auto& e) {
           e.m_accepted = true;
           e.m_replyCode = 7;
         });
       },
       "The server responded to our client-session-id request with reply code 7."},
      {"73 jump",
       [] {
         // Channel 0 is an ordinary channel number and must be printed, not taken for "no
         // channel".
         return Make<ChannelOpenedLog>(
             [](auto& e) {
               e.m_channel = 0;
               e.m_channelType = u"session";
             },
             true);
       },
       jump + "Opened session channel 0."},
      {"74", [] { return Make<ChannelClosedLog>([](auto& e) { e.m_channel = 12; }); }, "Closed channel 12."},
      {"75", [] { return Plain<DebugFileOpenFailedLog>(); }, "Failed to open strell debug file."},
  };
  // A mismatch does not end the loop, so one run reports all the rows that broke.
  for (const Case& c : cases) {
    // All rows share the one comparison line below, so the row's name is what identifies a
    // failure.
    SCOPED_TRACE(c.name);
    // The pointer that make() returns lives until the end of this full expression, so the
    // reference given to Render stays valid while the text is built.
    EXPECT_EQ(Render(c.make().GetRef()), c.text);
  }
}

// Code 16 adds a hint for the two security-package codes, which the error
// keeps sign-extended.
TEST(SshClientLog, KexGssIgnoredHints) {
  // The part of the text that all rows share. What follows it is the description of the system
  // error, which this test leaves open; hence it checks the start and the end of each text
  // separately.
  const std::string head =
      "GSS key exchange algorithms ignored. Reason: Kerberos initialization failed. AcquireCredentialsHandle() "
      "failed: ";
  // Sign extension copies the top bit of the 32-bit code into the upper half: 0x8009030E becomes
  // 0xFFFFFFFF8009030E. The hint is tied to that 64-bit value, so the last row, with the upper
  // half zero, gets none.
  struct {
    uint64_t code;
    const char* tail;
  } rows[] = {
      {0xFFFFFFFF8009030Eull,
       " This commonly occurs when the current Windows logon session uses a local Windows account instead of a "
       "domain account."},
      {0xFFFFFFFF80090303ull, " Service Principal Name (SPN) used: host/fs."},
      {0x8009030Eull, ""},  // not sign-extended: no hint
  };
  for (const auto& r : rows) {
    KexGssAlgsIgnoredLog e;
    e.m_reason = 1;
    e.m_servicePrincipalName = u"host/fs";
    // The function name given here comes back in the text as the "AcquireCredentialsHandle()
    // failed: " at the end of head.
    e.m_error.SetSystemError(SystemError(16u, u"AcquireCredentialsHandle()", r.code));
    const std::string text = Render(e);
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string tail(r.tail);
    // An empty tail marks the row without a hint: neither hint may appear, and the text must end
    // with the error's own period.
    if (tail.empty()) {
      EXPECT_EQ(text.find("This commonly"), std::string::npos) << text;
      EXPECT_EQ(text.find("SPN"), std::string::npos) << text;
      EXPECT_EQ(text.back(), '.');
    } else {
      // Has to stop the test on failure: the sizes are unsigned, so a shorter text would make the
      // subtraction below wrap and substr throw.
      ASSERT_GE(text.size(), tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      // The tail begins with its own blank, so the character before it must be the period that
      // closes the error sentence.
      EXPECT_EQ(text[text.size() - tail.size() - 1], '.');
    }
  }
}

// The first exchange names the module's implementation and ends without a
// period.
TEST(SshClientLog, FirstKexNamesTheProvider) {
  // No exchange number is set: a newly constructed event already renders as the first exchange.
  KexStartedLog e;
  e.m_jump = true;
  // Asked for at run time instead of written out, so the test holds whatever implementation text
  // the module reports.
  const std::string provider = Narrow(Xe::InstanceRef().ProviderText());
  // With an empty text the comparison below could pass although no provider was named.
  ASSERT_FALSE(provider.empty());
  EXPECT_EQ(Render(e), "Jump proxy: First key exchange started. Cryptographic provider: " + provider);
}

// A required profile name that is missing fails the reference check; the
// period test of a failed string fails the string's check.
TEST(SshClientLog, MissingRequiredProfile) {
  // m_profile is left null on purpose; Describe() needs the name and has to go through the checked
  // GetRef().
  JumpProfileLoadedLog e;
  // Caught by hand because the description of the exception is examined, not just its type.
  try {
    e.Describe();
    FAIL() << "no exception";
  } catch (const StrEnsureFailed& x) {
    // Looks for the failed condition and the name of the checking function as parts of the
    // description, so the rest of its wording is free to change.
    const std::string d = Narrow(x.GetDescription());
    EXPECT_NE(d.find("m_ptr != nullptr"), std::string::npos) << d;
    EXPECT_NE(d.find("RefPtrConst<class QtStr>::GetRef"), std::string::npos) << d;
  }
  ProxySettingsFailedLog global;  // optional profile: renders without one
  EXPECT_EQ(Render(global), "Processing global proxy settings has failed.");
}

// Type codes come from the numbered base; the time from the process clock;
// the equality of negotiated algorithms leaves out the host-key algorithm.
TEST(SshClientLog, CodesTimesAndAlgorithmEquality) {
  // Read before and after the events are built, from the same clock, so each event's time must
  // fall between the two. Equal values are allowed, as the clock need not advance in between.
  const uint64_t before = LazySingleton<PerfTimeSource>::Get()->GetTime();
  RefPtr<Log> events[] = {RefPtr<Log>(new ConnectionStartedLog), RefPtr<Log>(new KexDoneLog),
                          RefPtr<Log>(new SessionIdReponseReceivedLog), RefPtr<Log>(new DebugFileOpenFailedLog)};
  // In the order of the events above. The first and the last entry also catch a numbering that is
  // shifted by one.
  const uint8_t codes[] = {0, 18, 60, 75};
  const uint64_t after = LazySingleton<PerfTimeSource>::Get()->GetTime();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]->m_type, codes[i]);
    EXPECT_GE(events[i]->m_time, before);
    EXPECT_LE(events[i]->m_time, after);
    EXPECT_FALSE(events[i]->m_jump);
  }
  KexDoneLog a, b;
  SetAlgs(a, u"c", u"c", u"m", u"m");
  SetAlgs(b, u"c", u"c", u"m", u"m");
  // The two events now differ in the host-key algorithm alone, and the comparison below must still
  // find them equal.
  a.m_hostKeyAlg = u"ssh-ed25519";
  // The cast selects the comparison of the negotiated algorithms, leaving out what the events
  // themselves add to them.
  EXPECT_TRUE(static_cast<const KexNegAlgs&>(a) == b);
  // Each change touches one field, so an inequality can come from that field alone. A field newly
  // added to the comparison needs an entry here.
  const std::function<void(KexNegAlgs&)> changes[] = {
      [](KexNegAlgs& x) { x.m_strictKex = true; },     [](KexNegAlgs& x) { x.m_kexAlg = u"k"; },
      [](KexNegAlgs& x) { x.m_cipherOut = u"C"; },     [](KexNegAlgs& x) { x.m_macIn = u"M"; },
      [](KexNegAlgs& x) { x.m_dhGroupName = u"g"; },   [](KexNegAlgs& x) { x.m_dhGroupBits = 1; },
      [](KexNegAlgs& x) { x.m_comprOut = u"zlib"; },
  };
  for (const auto& change : changes) {
    // A new object for each change; with a shared one, the first difference would hide a field
    // that the comparison misses.
    KexDoneLog c;
    SetAlgs(c, u"c", u"c", u"m", u"m");
    change(c);
    // Uses != where the check above uses ==, so both operators are exercised.
    EXPECT_TRUE(static_cast<const KexNegAlgs&>(c) != b);
  }
}
