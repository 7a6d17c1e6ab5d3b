// The client's user-authentication protocol under a rig: the bytes of each
// request, the decoding of the server's replies (the extended failure, the
// info request, the banner), which replies count as answers and which pass
// on unhandled, and the hand-over of the packet paths after success.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/CryptBlock.h"
#include "ssh/connection/SshAuthBlobs.h"
#include "ssh/connection/StrellSshUserAuthClient.h"
#include "fuzz/SshCodecSupport.h"

using namespace sshtest;

namespace {

// An SSH string: a four-byte big-endian length, then the bytes. S("bob") is 00 00 00 03 and the
// three letters.
std::string S(const std::string& s) { return Be32(uint32_t(s.size())) + s; }

// Each byte becomes one UTF-16 unit, which is right for ASCII text; other characters are written
// as u"" literals in these tests.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
SeqPtr<WCHAR> V(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }
// A view that copies nothing, so the string must outlive it. In a call such as B("KEY") the
// temporary string lasts until the call has returned, which is just long enough.
SeqPtr<unsigned char> B(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string N(SeqPtr<WCHAR> w) { return Narrow(w); }

// Records every handler call; the start and each reply may run an action.
class TestAuth : public StrellSshUserAuthClient {
 public:
  using Action = std::function<void(TestAuth&)>;
  // Runs inside the component when it asks for the next method, and is where a test sends its
  // request. If it sends nothing, no request is outstanding.
  Action m_onStart;
  // Runs after the failure, password change and info request handlers have logged. The banner
  // handler does not run it, since a banner is no reply.
  Action m_onReply;
  // Set by RunAuth to the log of its session. It stays null when a test drives the rig directly,
  // and logging is then skipped.
  std::vector<std::string>* m_log = nullptr;

  void Log(const std::string& s) {
    if (m_log) m_log->push_back(s);
  }
  void Reply() {
    if (m_onReply) m_onReply(*this);
  }

 protected:
  void StartNextMethod() override {
    if (m_onStart) m_onStart(*this);
  }
  void HandleUserAuthBanner(SeqPtr<WCHAR> message, SeqPtr<WCHAR> language) override {
    Log("banner [" + N(message) + "] [" + N(language) + "]");
  }
  void HandleUserAuthFailure(SeqPtr<WCHAR> methods, bool partial, SeqPtr<WCHAR> submethods, SeqPtr<WCHAR> statusName,
                             SeqPtr<WCHAR> statusMessage) override {
    std::string m = N(methods);
    // Long lists are logged as their length and last three characters. A list cut to 1000
    // characters thus appears as "len1000:...", where the dots come from the list itself.
    if (m.size() > 40) m = "len" + std::to_string(m.size()) + ":" + m.substr(m.size() - 3);
    Log("failure [" + m + "] " + (partial ? "partial" : "-") + " [" + N(submethods) + "] [" + N(statusName) + "] [" +
        N(statusMessage) + "]");
    Reply();
  }
  // The handler gets the prompt and language as decoded. Message 60 leads here while a password
  // request is pending.
  void HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR> prompt, SeqPtr<WCHAR> language) override {
    Log("changereq [" + N(prompt) + "] [" + N(language) + "]");
    Reply();
  }
  void HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR> name, SeqPtr<WCHAR> instruction,
                                                   SeqPtr<WCHAR> language,
                                                   const std::vector<KbdiPrompt>& prompts) override {
    std::string s = "info [" + N(name) + "] [" + N(instruction) + "] [" + N(language) + "]";
    // The prompts follow in order, with ",echo" added where the typed answer may be shown, as in
    // "(A: ,echo) (B: )".
    for (const KbdiPrompt& p : prompts) s += " (" + N(p.m_prompt.AsSeq()) + (p.m_echo ? ",echo)" : ")");
    Log(s);
    Reply();
  }
};

// The position in this list is the output's port number, so the order must match the component's
// out-ports.
const char* kPortNames[] = {"error", "service", "auth", "success", "unhandled", "connection"};

// Turns an output into one comparable line. A packet gives port, type and payload in hex, so type
// 70 with payload "x" on the unhandled port reads "unhandled 70 78"; an error gives class, code
// and text; others give the port name alone.
std::string Describe(const Out& o) {
  std::string s = o.port < 6 ? kPortNames[o.port] : "?";
  if (auto* p = o.As<QtSshOutPacket>()) return s + " " + std::to_string(unsigned(p->m_type)) + " " + Hex(TextOf(p->m_data.Get()));
  if (auto* p = o.As<QtSshInPacket>()) return s + " " + std::to_string(unsigned(p->m_type)) + " " + Hex(TextOf(p->m_data.Get()));
  if (auto* e = o.As<QtError>())
    return s + " " + std::to_string(unsigned(e->m_cls)) + "/" + std::to_string(e->m_code) + " " + ErrorText(o);
  return s;
}

// The default sequence number serves tests where it plays no part; Describe does not print it.
RefPtr<QtSshInPacket> Packet(uint8_t type, const std::string& data, uint32_t seq = 3) {
  return RefPtr<QtSshInPacket>(new QtSshInPacket(seq, static_cast<SshMsg>(type), Bytes(data).Get()));
}

// Collected before the rig runs, so that the same ports can be ended later without asking the
// component again.
std::vector<InPort*> InPorts(TestAuth* a) {
  std::vector<InPort*> v;
  for (InPort* in : a->GetInPorts()) v.push_back(in);
  return v;
}

// Two views of a run: out holds what left the component through its ports, log what reached the
// handlers of the derived class.
struct Session {
  std::vector<std::string> out;  // every output, described
  std::vector<std::string> log;  // handler calls
};

// Runs the component through the service request and accept, then feeds
// the packets to the authentication path (and others to the other path)
// and collects what comes out until the component ends or goes quiet.
Session RunAuth(TestAuth* a, const std::vector<RefPtr<QtSshInPacket>>& packets,
            const std::vector<RefPtr<QtSshInPacket>>& others = {}, const std::string& peerVersion = "SSH-2.0-OpenSSH_9.2") {
  Session s;
  // Set before the component runs. The pointer to the local session stays good because RunRig
  // comes back before this function returns.
  a->m_log = &s.log;
  const std::vector<InPort*> ins = InPorts(a);
  RunRig(a, [&](SshRig& r) {
    // These three inputs bring the component to its first request. The peer's version is part of
    // them because it affects how a banner is decoded.
    r.Feed(a->m_inPeerVersion, Str(peerVersion));
    r.Feed(a->m_inOutKexDone, new QtSshOutKexDone);
    r.Feed(a->m_inServiceAccept, new QtSshServiceAccept);
    // Gives the start action time to send its request. Packets that came sooner could find nothing
    // outstanding and be passed on unhandled.
    r.Sleep(5);
    // Both groups keep their own order, and all authentication packets are queued ahead of the
    // others.
    for (const auto& p : packets) r.Push(a->m_inAuthPackets, p);
    for (const auto& p : others) r.Push(a->m_inOtherPackets, p);
    r.Sleep(20);
    for (const Out& o : r.Drain()) s.out.push_back(Describe(o));
    // Ending the inputs lets the component finish, and the second drain below picks up what it
    // still puts out on the way.
    for (InPort* in : ins) r.Unfeed(*in);
    r.Sleep(5);
    for (const Out& o : r.Drain()) s.out.push_back(Describe(o));
  });
  return s;
}

// Message 5 is the SSH service request. It is the first output in each run where a key exchange
// has completed.
const std::string kServiceRequest = "service 5 " + Hex(S("ssh-userauth"));

TEST(StrellSshUserAuthClient, SendersWriteTheirMessages) {
  // The fields that open each authentication request of type 50: user name, then the service to
  // start afterwards. The follow-up messages 61 and 66 do not carry them.
  const std::string req = S("bob") + S("ssh-connection");
  struct Case {
    const char* name;
    std::function<void(TestAuth&)> send;
    unsigned type;
    // The payload without the message type. The flag bytes are added as characters, since a string
    // literal "\0" would add nothing to a std::string.
    std::string payload;
    // The value PendingMethod must give after sending. Each method has a bit of its own, and a
    // follow-up keeps that of the exchange it continues: the info response stays at 8, the token
    // and the mic at 16.
    uint32_t method;
  } cases[] = {
      {"none", [](TestAuth& a) { a.SendUserAuth_None(u"bob"); }, 50, req + S("none"), 1},
      {"password",
       [](TestAuth& a) {
         RandomCryptBlock<datavect<unsigned char>> pw;
         // The password is handed over in an encrypted holder and must come out as plain text in
         // the payload.
         pw.SetPlainOrThrow(B("s3cret"), u"test");
         a.SendUserAuth_Password(u"bob", pw);
       },
       50, req + S("password") + '\0' + S("s3cret"), 2},
      {"empty password",
       [](TestAuth& a) {
         // A holder that was never filled sends an empty string, so the password field is still
         // present with length 0.
         RandomCryptBlock<datavect<unsigned char>> pw;
         a.SendUserAuth_Password(u"bob", pw);
       },
       50, req + S("password") + '\0' + S(""), 2},
      {"password change",
       [](TestAuth& a) {
         // A password change sets the flag byte to 1 and puts the old password before the new one;
         // an ordinary password request has 0 and a single string.
         RandomCryptBlock<datavect<unsigned char>> o, n;
         o.SetPlainOrThrow(B("old"), u"test");
         n.SetPlainOrThrow(B("new!"), u"test");
         a.SendUserAuth_Password_Change(u"bob", o, n);
       },
       50, req + S("password") + '\1' + S("old") + S("new!"), 2},
      {"publickey query", [](TestAuth& a) { a.SendUserAuth_PublicKey_Query(u"bob", u"ssh-ed25519", B("KEY")); }, 50,
       req + S("publickey") + '\0' + S("ssh-ed25519") + S("KEY"), 4},
      {"publickey signed",
       [](TestAuth& a) { a.SendUserAuth_PublicKey_Signed(u"bob", u"rsa-sha2-256", B("KEY"), B("SIG")); }, 50,
       req + S("publickey") + '\1' + S("rsa-sha2-256") + S("KEY") + S("SIG"), 4},
      {"keyboard-interactive", [](TestAuth& a) { a.SendUserAuth_Kbdi(u"bob", u"pam"); }, 50,
       req + S("keyboard-interactive") + S("") + S("pam"), 8},
      {"info response",
       [](TestAuth& a) {
         // The answers go out as UTF-8: U+00E9 is one UTF-16 unit but two bytes, so its length
         // field is 2.
         a.SendUserAuth_Kbdi_InfoResponse(std::vector<basic_ncstring<WCHAR>>{SeqPtr<WCHAR>(u"a"), SeqPtr<WCHAR>(u"\u00e9")});
       },
       61, Be32(2) + S("a") + S("\xc3\xa9"), 8},
      {"gssapi-with-mic",
       [](TestAuth& a) {
         // The mechanism goes out in DER form: tag 06, length 09, then the numbers. The leading
         // 1.2 becomes 1 * 40 + 2 = 0x2a, and 840 = 6 * 128 + 72 becomes 86 48. With tag and
         // length that makes a string of 11 bytes.
         Oid krb;
         krb.FromStr(u"1.2.840.113554.1.2.2");
         a.SendUserAuth_GssApiWithMic(u"bob", {krb});
       },
       50, req + S("gssapi-with-mic") + Be32(1) + S("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"), 16},
      {"gssapi token", [](TestAuth& a) { a.SendUserAuth_GssApiWithMic_Token(B("TOK")); }, 61, S("TOK"), 16},
      {"gssapi mic", [](TestAuth& a) { a.SendUserAuth_GssApiWithMic_Mic(B("MIC")); }, 66, S("MIC"), 16},
      {"gssapi-keyex", [](TestAuth& a) { a.SendUserAuth_GssApiKeyex(u"bob", B("MIC")); }, 50,
       req + S("gssapi-keyex") + S("MIC"), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = new TestAuth;
    uint32_t method = 0;
    bool pending = false;
    // The pending state is read inside the action, right after the send, while the component is
    // still there to be asked.
    a->m_onStart = [&](TestAuth& t) {
      c.send(t);
      method = t.PendingMethod();
      pending = t.RequestPending();
    };
    const Session s = RunAuth(a, {});
    // The whole output is compared, so a second request or a stray error would fail the case as
    // well.
    EXPECT_EQ(s.out, (std::vector<std::string>{kServiceRequest, "auth " + std::to_string(c.type) + " " + Hex(c.payload)}));
    EXPECT_EQ(method, c.method);
    EXPECT_TRUE(pending);
  }
}

// The server's reply to a "none" request, and what reaches the handler.
TEST(StrellSshUserAuthClient, FailureAndItsExtendedPart) {
  // The method list and a partial-success flag of 0, which is a complete ordinary failure. The
  // extended cases add a count and name and value pairs after it.
  const std::string base = S("publickey,password") + '\0';
  // The status value is 10 + 18 + 3 = 31 bytes long: two strings with their length fields and
  // three bytes more. Those three lie inside the value, so they are skipped and the next name is
  // still found.
  const std::string status = S("auth-status") + Be32(uint32_t(S("locked").size() + S("account locked").size() + 3)) +
                             S("locked") + S("account locked") + "xyz";
  // The start shared by the decoding errors, which then name the field. Pairs are numbered from 0,
  // so a bad second value is extAuthInfoValue[1].
  const std::string err = "error 7/2 StrellSshUserAuthClient: error decoding ";
  // A count of 0xFFFFFFFF with no data fails at the first name, index 0. A method list of 1500
  // characters is accepted and cut to 1000, while 1501 characters are an error.
  struct Case {
    const char* name;
    std::string payload;
    std::string want;  // the handler's line, or the error output
  } cases[] = {
      {"plain", base, "failure [publickey,password] - [] [] []"},
      {"partial", S("password") + '\1', "failure [password] partial [] [] []"},
      {"count 0", base + Be32(0), "failure [publickey,password] - [] [] []"},
      {"status with extra bytes, then submethods", base + Be32(2) + status + S("kbdi-submethods") + S("pam,pw"),
       "failure [publickey,password] - [pam,pw] [locked] [account locked]"},
      {"other name, empty value", base + Be32(2) + S("x-other") + Be32(0) + S("kbdi-submethods") + S("pw"),
       "failure [publickey,password] - [pw] [] []"},
      {"last of a name wins", base + Be32(2) + S("kbdi-submethods") + S("a") + S("kbdi-submethods") + S("b"),
       "failure [publickey,password] - [b] [] []"},
      {"value longer than the rest", base + Be32(2) + S("x") + Be32(0) + S("y") + Be32(9) + "abc",
       err + "'extAuthInfoValue[1]' in SshMsg.UserAuthFailure (extended)"},
      {"huge count", base + Be32(0xFFFFFFFF),
       err + "'extAuthInfoName[0]' in SshMsg.UserAuthFailure (extended)"},
      {"no flag", S("password"), err + "'partialSuccess' in SshMsg.UserAuthFailure"},
      {"truncated count", base + std::string(2, '\0'), err + "'extAuthInfoCount' in SshMsg.UserAuthFailure (extended)"},
      {"1500 characters", S(std::string(1497, 'a') + "xyz") + '\0',
       "failure [len1000:...] - [] [] []"},
      {"1501 characters", S(std::string(1501, 'a')) + '\0', err + "'methodsRemaining' in SshMsg.UserAuthFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = new TestAuth;
    a->m_onStart = [](TestAuth& t) { t.SendUserAuth_None(u"bob"); };
    const Session s = RunAuth(a, {Packet(51, c.payload)});
    // The expected line itself tells the two kinds of case apart: those that begin with "error"
    // are looked for among the outputs, the others in the handler log.
    if (c.want.rfind("error", 0) == 0) {
      // The service request, the "none" request and the error.
      ASSERT_EQ(s.out.size(), 3u);
      EXPECT_EQ(s.out[2], c.want);
      // The failure is decoded completely before the handler is called, so an error in the
      // extended part leaves no half-reported failure.
      EXPECT_TRUE(s.log.empty());
    } else {
      EXPECT_EQ(s.log, std::vector<std::string>{c.want});
      // Nothing follows the two requests, because the handler sends nothing after the failure.
      ASSERT_EQ(s.out.size(), 2u) << s.out.back();
    }
  }
}

// A request with no name, no instruction and no prompts is answered by the component itself, even
// if it has a language; others go to the handler. The packet is fed twice to show what the first
// one left pending.
TEST(StrellSshUserAuthClient, InfoRequests) {
  const std::string err = "error 7/2 StrellSshUserAuthClient: error decoding ";
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> log;
    // Also selects the checks: "auth" expects an automatic answer, an error text expects the run
    // to fail, and an empty string means the handler gets the request.
    std::string last;  // the last output
  } cases[] = {
      {"empty request", S("") + S("") + S("") + Be32(0), {}, "auth 61 " + Hex(Be32(0))},
      {"empty with a language", S("") + S("") + S("en") + Be32(0), {}, "auth 61 " + Hex(Be32(0))},
      {"one prompt", S("") + S("") + S("") + Be32(1) + S("Password: ") + '\0', {"info [] [] [] (Password: )"}, ""},
      {"two prompts", S("n") + S("i") + S("") + Be32(2) + S("A: ") + '\1' + S("B: ") + '\0',
       {"info [n] [i] [] (A: ,echo) (B: )"}, ""},
      {"2^32-1 prompts", S("") + S("") + S("") + Be32(0xFFFFFFFF) + S("x") + '\0', {},
       err + "prompt 1 in SshMsg.UserAuthInfoRequest"},
      {"no echo flag", S("") + S("") + S("") + Be32(1) + S("x"), {},
       err + "'echo' for prompt 0 in SshMsg.UserAuthInfoRequest"},
      {"no count", S("") + S("") + S(""), {}, err + "number of prompts in SshMsg.UserAuthInfoRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = new TestAuth;
    a->m_onStart = [](TestAuth& t) { t.SendUserAuth_Kbdi(u"bob", u""); };
    // A repeated request is answered the same way: the empty response keeps
    // keyboard-interactive pending.
    const Session s = RunAuth(a, {Packet(60, c.payload), Packet(60, c.payload)});
    std::vector<std::string> log = c.log;
    if (!log.empty()) log.push_back(log[0]);
    if (c.last.rfind("auth", 0) == 0) {
      // The service request, the keyboard-interactive request and one empty response for each of
      // the two info requests.
      EXPECT_EQ(s.out.size(), 4u);
      EXPECT_EQ(s.out.back(), c.last);
    } else if (!c.last.empty()) {
      EXPECT_EQ(s.out.back(), c.last);
      log.clear();
    } else {
      // The handler sent nothing: the second request is no answer.
      log.resize(1);
      // The payload is passed on unchanged, so whoever receives it can still decode it in full.
      EXPECT_EQ(s.out.back(), "unhandled 60 " + Hex(c.payload));
    }
    EXPECT_EQ(s.log, log);
  }
}

TEST(StrellSshUserAuthClient, Banner) {
  // For a peer with this version string, a banner that ends after the message is accepted with an
  // empty language. For the other peer the same bytes are an error.
  const std::string fortress = "SSH-2.0-Pragma FortressSSH 5.0";
  struct Case {
    const char* name;
    std::string peer;
    std::string payload;
    std::string want;
  } cases[] = {
      {"with language", "SSH-2.0-OpenSSH_9.2", S("Welcome\n") + S("en"), "banner [Welcome\n] [en]"},
      {"missing language", "SSH-2.0-OpenSSH_9.2", S("Welcome"),
       "error 7/2 StrellSshUserAuthClient: error decoding language in SshMsg.UserAuthBanner"},
      {"missing language, tolerated peer", fortress, S("Welcome"), "banner [Welcome] []"},
      {"language too long", "SSH-2.0-OpenSSH_9.2", S("Hi") + S(std::string(256, 'e')),
       "error 7/2 StrellSshUserAuthClient: error decoding language in SshMsg.UserAuthBanner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = new TestAuth;
    a->m_onStart = [](TestAuth& t) { t.SendUserAuth_None(u"bob"); };
    // The peer's version is the last argument, so the empty list for the other path has to be
    // given too.
    const Session s = RunAuth(a, {Packet(53, c.payload)}, {}, c.peer);
    if (c.want.rfind("error", 0) == 0) {
      // A language of 256 characters is refused with the same text as a missing one, as both are
      // failures to decode that field.
      EXPECT_EQ(s.out.back(), c.want);
    } else {
      EXPECT_EQ(s.log, std::vector<std::string>{c.want});
      // A banner answers nothing: the request is still outstanding.
      EXPECT_EQ(s.out.size(), 2u);
    }
  }
}

// Which messages answer the outstanding request and which pass on.
TEST(StrellSshUserAuthClient, RoutingByPendingMethod) {
  // Two strings, which fit both meanings of message 60: algorithm and key while publickey is
  // pending, prompt and language while a password is. The pending method alone decides which is
  // read.
  const std::string pkOk = S("ssh-ed25519") + S("KEY");
  struct Case {
    const char* name;
    std::function<void(TestAuth&)> start;
    uint8_t type;
    std::string payload;
    // "log " at the start means that the rest is expected in the handler log; otherwise the text
    // is the last output.
    std::string want;
  } cases[] = {
      {"60 while none is pending", [](TestAuth& t) { t.SendUserAuth_None(u"u"); }, 60, pkOk, "unhandled 60 " + Hex(pkOk)},
      {"61 while publickey is pending",
       [](TestAuth& t) { t.SendUserAuth_PublicKey_Query(u"u", u"ssh-ed25519", B("KEY")); }, 61, S("T"),
       "unhandled 61 " + Hex(S("T"))},
      {"64 while keyex is pending", [](TestAuth& t) { t.SendUserAuth_GssApiKeyex(u"u", B("M")); }, 64,
       Be32(1) + Be32(2) + S("m") + S(""), "unhandled 64 " + Hex(Be32(1) + Be32(2) + S("m") + S(""))},
      {"unknown message", [](TestAuth& t) { t.SendUserAuth_None(u"u"); }, 70, "x", "unhandled 70 78"},
      {"failure with nothing outstanding", [](TestAuth&) {}, 51, S("password") + '\0',
       "unhandled 51 " + Hex(S("password") + '\0')},
      {"success with nothing outstanding", [](TestAuth&) {}, 52, "", "unhandled 52 "},
      {"pk_ok while password is pending (a change request)",
       [](TestAuth& t) {
         // The holder stays empty, since what matters here is that a password request is
         // outstanding, not its content.
         RandomCryptBlock<datavect<unsigned char>> pw;
         t.SendUserAuth_Password(u"u", pw);
       },
       60, pkOk, "log changereq [ssh-ed25519] [KEY]"},
      {"pk_ok left to the base class",
       [](TestAuth& t) { t.SendUserAuth_PublicKey_Query(u"u", u"ssh-ed25519", B("KEY")); }, 60, pkOk,
       "error 1/0 Authentication requests sent require method StrellSshUserAuthClient::HandleUserAuth_PublicKey_PkOk "
       "to be implemented"},
  };
  // TestAuth does not override the handler for the accepted key, so that case reaches the base
  // class, which ends the run with an error naming the method to implement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = new TestAuth;
    a->m_onStart = c.start;
    const Session s = RunAuth(a, {Packet(c.type, c.payload)});
    if (c.want.rfind("log ", 0) == 0)
      EXPECT_EQ(s.log, std::vector<std::string>{c.want.substr(4)});
    else
      EXPECT_EQ(s.out.back(), c.want);
  }
}

TEST(StrellSshUserAuthClient, ReplyBookkeeping) {
  // A failure whose handler sends nothing closes the request: a second
  // failure passes on unhandled. One whose handler sends again keeps it.
  for (bool again : {false, true}) {
    auto* a = new TestAuth;
    a->m_onStart = [](TestAuth& t) { t.SendUserAuth_None(u"u"); };
    if (again) a->m_onReply = [](TestAuth& t) { t.SendUserAuth_None(u"u"); };
    const std::string f = S("password") + '\0';
    // Two equal failures are queued at once. Whether the second counts as an answer depends on
    // what the handler did with the first.
    const Session s = RunAuth(a, {Packet(51, f), Packet(51, f)});
    if (again) {
      // Both failures reached the handler, and the last output is the request it sent after the
      // second.
      EXPECT_EQ(s.log.size(), 2u);
      EXPECT_EQ(s.out.back(), "auth 50 " + Hex(S("u") + S("ssh-connection") + S("none")));
    } else {
      // The first failure was handled and left nothing outstanding, so the second went past the
      // handler with its payload intact.
      EXPECT_EQ(s.log.size(), 1u);
      EXPECT_EQ(s.out.back(), "unhandled 51 " + Hex(f));
    }
  }
}

TEST(StrellSshUserAuthClient, SuccessHandsThePathsOn) {
  auto* a = new TestAuth;
  a->m_onStart = [](TestAuth& t) { t.SendUserAuth_None(u"u"); };
  // The other path's packets stay unhandled until success; those queued
  // with and after the success reach their new destinations in order.
  const Session s =
      RunAuth(a, {Packet(52, ""), Packet(60, "a", 10), Packet(53, "b", 11)}, {Packet(94, "c", 12), Packet(96, "d", 13)});
  // After success even message types that belong to authentication, 60 and 53, leave unhandled,
  // and the other path's packets go to the connection port. The hex values 61 to 64 are the
  // letters "a" to "d".
  EXPECT_EQ(s.out, (std::vector<std::string>{kServiceRequest, "auth 50 " + Hex(S("u") + S("ssh-connection") + S("none")),
                                             "success", "unhandled 60 61", "unhandled 53 62", "connection 94 63",
                                             "connection 96 64"}));
}

TEST(StrellSshUserAuthClient, ServiceRequestOnceAfterTheFirstKeyExchange) {
  auto* a = new TestAuth;
  int starts = 0;
  // The action counts and sends nothing, so the service request must be the single output of the
  // run.
  a->m_onStart = [&](TestAuth&) { ++starts; };
  std::vector<std::string> out;
  const std::vector<InPort*> ins = InPorts(a);
  // The rig is driven directly because RunAuth would report the key exchange before the accept,
  // and this test needs the opposite order.
  RunRig(a, [&](SshRig& r) {
    // An accept before the request stays queued.
    r.Feed(a->m_inServiceAccept, new QtSshServiceAccept);
    r.Sleep(5);
    // An accept alone must not start a method, as no service has been requested yet.
    EXPECT_EQ(starts, 0);
    r.Feed(a->m_inOutKexDone, new QtSshOutKexDone);
    // The second report stands for a later key exchange, which must not lead to another service
    // request.
    r.Feed(a->m_inOutKexDone, new QtSshOutKexDone);
    // A further accept once the first has been used must not start the methods again; the count
    // below stays at 1.
    r.Feed(a->m_inServiceAccept, new QtSshServiceAccept);
    r.Sleep(10);
    for (const Out& o : r.Drain()) out.push_back(Describe(o));
    for (InPort* in : ins) r.Unfeed(*in);
  });
  EXPECT_EQ(out, std::vector<std::string>{kServiceRequest});
  EXPECT_EQ(starts, 1);
}

TEST(SshAuthBlobs, Blobs) {
  // Reused for all the blobs, so the comparisons also show that each call replaces the earlier
  // content instead of adding to it.
  datavect<unsigned char> out;
  auto text = [&] { return std::string(reinterpret_cast<const char*>(out.p_), out.size()); };
  // 0x32 is 50, the type of an authentication request. The blob holds the type byte because the
  // signature covers the message as it is sent.
  const std::string head = std::string(1, '\x32') + S("U") + S("ssh-connection");
  // The signed data is the session identifier as a string, followed by the request with its flag
  // at 1, up to and including the key. The signature is not part of it.
  ConstructAuthBlob_PublicKey(out, B("SID"), u"U", u"ssh-ed25519", B("K"));
  EXPECT_EQ(Hex(text()), Hex(S("SID") + head + S("publickey") + '\1' + S("ssh-ed25519") + S("K")));
  // An empty session identifier still leaves its four length bytes, and the user name is turned
  // into UTF-8, so one character gives two bytes.
  ConstructAuthBlob_PublicKey(out, B(""), u"\u00fc", u"ssh-ed25519", B("K"));
  EXPECT_EQ(Hex(text()), Hex(Be32(0) + '\x32' + S("\xc3\xbc") + S("ssh-connection") + S("publickey") + '\1' +
                             S("ssh-ed25519") + S("K")));
  for (const char* m : {"gssapi-with-mic", "gssapi-keyex"}) {
    // The data for both GSSAPI methods ends with the method name. The widened name is a temporary
    // that lasts until the call returns, which is as long as the view of it is needed.
    ConstructAuthBlob_GssApi(out, B("SID"), u"U", V(W(m)));
    EXPECT_EQ(Hex(text()), Hex(S("SID") + head + S(m)));
  }
}

}  // namespace
