// The texts of the client's authentication events: every code, the attempt
// texts per method class, the failure texts with their white-space notes,
// the GSSAPI notes and the key identifiers.
#include "ssh/client/logs/SshClientAuthLogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Sspi.h"
#include "tests/ssh/client/ClientLogTestUtil.h"

using namespace SshClient;
using namespace logtest;

namespace {

// Takes the digits in pairs: "0b73" gives 11 and 115. An odd digit at the end is dropped by the i
// + 1 test, and std::stoi throws where it finds no number at all.
datavect<unsigned char> FromHex(const std::string& h) {
  datavect<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

const char* kKey = "0000000b7373682d65643235353139000000203fc0f03940a087c3b38a860dbd62f74f5736cb611366042e6eb0777382f50ddf";

// A location of 0 is named 'Profile', 1 'Global', and 7, which is neither, 'Parameter', followed
// by the slot, as in 'Global 3'. With pkOk false the attempt text speaks of testing the key, with
// true of signing. Each call makes a new Keypair, so a test may change it without touching other
// cases.
RefPtr<PkKeypairAuth> KeypairMethod(uint32_t location, uint32_t slot, bool pkOk) {
  RefPtr<SshKeys::Keypair> k(new SshKeys::Keypair);
  k->m_publicKey = FromHex(kKey);
  return RefPtr<PkKeypairAuth>(new PkKeypairAuth({location, slot}, k, pkOk));
}

// Agent 0 is named 'OpenSSH' and 1 'PuTTY'. The key bytes are those of KeypairMethod; pkOk is set
// after construction here, where PkKeypairAuth takes it as an argument.
RefPtr<PkAgentAuth> AgentMethod(uint32_t agent, uint32_t nr, bool pkOk) {
  const datavect<unsigned char> blob = FromHex(kKey);
  RefPtr<PkAgentAuth> m(new PkAgentAuth(
      {agent, nr}, RefPtr<SshKeys::ClientKey>(new SshKeys::ClientKey(SeqPtr<unsigned char>(blob.p_, blob.size()), u""))));
  m->m_pkOk = pkOk;
  return m;
}

RefPtr<PwdAuth> Password(const char16_t* pwd, bool change = false) {
  RefPtr<PwdAuth> p(new PwdAuth);
  p->SetPassword(SeqPtr<WCHAR>(pwd));
  p->m_changePassword = change;
  return p;
}

// With answering set, the attempt text changes from password over keyboard-interactive to the one
// a plain KbdiAuth(true) gets, without the word password.
RefPtr<KbdiPwdAuth> KbdiPassword(const char16_t* pwd, bool answering) {
  RefPtr<KbdiPwdAuth> k(new KbdiPwdAuth);
  k->SetPassword(SeqPtr<WCHAR>(pwd));
  k->m_resume = answering;
  return k;
}

template <class T>
RefPtr<Log> WithMethod(RefPtr<Auth> m, std::function<void(T&)> fill = [](T&) {}, const char16_t* user = u"u") {
  // Callers name T explicitly, so a generic lambda converts to fill. The lambda here captures the
  // parameters by reference and relies on Make running it before it returns.
  return Make<T>([&](T& e) {
    e.m_auth = m;
    e.m_userName = user;
    // Runs last, so a case can replace the method or user name set above as well as fill in T's
    // own fields.
    fill(e);
  });
}

ErrorInfo SecurityError(uint32_t code) {
  ErrorInfo e;
  // The code goes through int32_t and int64_t so that its top bit is extended: 0x8009030E becomes
  // 0xFFFFFFFF8009030E. A direct cast to uint64_t would leave the upper half zero and give a
  // different value.
  e.SetSystemError(::SystemError(2, u"InitializeSecurityContextW()", static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)))));
  return e;
}

}  // namespace

TEST(SshClientAuthLog, AttemptTextsByMethodClass) {
  const std::string a = "Attempting ";
  std::vector<Case> cases = {
      {"none", [] { return WithMethod<AuthAttemptStartedLog>(RefPtr<Auth>(new NoneAuth)); }, a + "none authentication."},
      {"password", [] { return WithMethod<AuthAttemptStartedLog>(Password(u"x")); }, a + "password authentication."},
      {"password change", [] { return WithMethod<AuthAttemptStartedLog>(Password(u"x", true)); },
       a + "password authentication. Doing password change."},
      {"kbdi", [] { return WithMethod<AuthAttemptStartedLog>(RefPtr<Auth>(new KbdiAuth)); },
       a + "keyboard-interactive authentication."},
      {"kbdi answering", [] { return WithMethod<AuthAttemptStartedLog>(RefPtr<Auth>(new KbdiAuth(true))); },
       a + "keyboard-interactive authentication. Sending info response."},
      {"kbdi password mode", [] { return WithMethod<AuthAttemptStartedLog>(KbdiPassword(u"x", false)); },
       a + "password over keyboard-interactive authentication."},
      {"kbdi password answering", [] { return WithMethod<AuthAttemptStartedLog>(KbdiPassword(u"x", true)); },
       a + "keyboard-interactive authentication. Sending info response."},
      {"keypair testing", [] { return WithMethod<AuthAttemptStartedLog>(KeypairMethod(1, 3, false)); },
       a + "publickey authentication. Testing client key 'Global 3' for acceptance."},
      {"keypair signing",
       [] {
         // Names the algorithm in the text. Left unset, as in the row after this one, the text
         // ends at the key's name with no 'using' part.
         RefPtr<PkKeypairAuth> m = KeypairMethod(0, 2, true);
         m->m_algorithm = u"rsa-sha2-512";
         return WithMethod<AuthAttemptStartedLog>(m);
       },
       a + "publickey authentication. Signing with client key 'Profile 2' using rsa-sha2-512."},
      {"keypair signing without algorithm", [] { return WithMethod<AuthAttemptStartedLog>(KeypairMethod(7, 0, true)); },
       a + "publickey authentication. Signing with client key 'Parameter 0'."},
      {"agent testing", [] { return WithMethod<AuthAttemptStartedLog>(AgentMethod(1, 4, false)); },
       a + "publickey authentication. Testing client key 'PuTTY 4' for acceptance."},
      {"agent signing",
       [] {
         RefPtr<PkAgentAuth> m = AgentMethod(0, 1, true);
         m->m_algorithm = u"ssh-ed25519";
         return WithMethod<AuthAttemptStartedLog>(m);
       },
       a + "publickey authentication. Signing with client key 'OpenSSH 1' using ssh-ed25519."},
      {"gssapi", [] { return WithMethod<AuthAttemptStartedLog>(RefPtr<Auth>(new GmicAuth(0, 0))); },
       a + "gssapi-with-mic authentication."},
  };
  CheckTable(cases);
}

TEST(SshClientAuthLog, FailureTextsAndNotes) {
  // Expected only when a failed attempt has blanks at the ends of the user name or password; tab,
  // CR and LF count too. Blanks inside, as in 'a b', and an empty password give no note. It is
  // left out for a partial success and for the none method, though those rows have blanks in the
  // name.
  const std::string ws = " Note: leading and/or trailing whitespace is present in the ";
  const std::string rem = "Remaining authentication methods: 'publickey,password'.";
  // Empty status and message leave out their sentences. A message that ends in its own mark gets
  // no added full stop: 'Go away' becomes 'Go away.', while 'Go away!' stays as it is.
  auto failure = [](RefPtr<Auth> m, bool partial, const char16_t* user, const char16_t* status,
                    const char16_t* message) {
    return WithMethod<AuthFailureReceivedLog>(
        m,
        [=](AuthFailureReceivedLog& e) {
          e.m_partialSuccess = partial;
          e.m_methodsRemaining = u"publickey,password";
          e.m_statusName = status;
          e.m_statusMessage = message;
        },
        user);
  };
  // The method decides the opening: none gets no 'Authentication failed.' at all, and the keypair
  // row with pkOk false is called rejected while the agent row with pkOk true is not. The rows
  // capture failure by reference, so they must not be run after this test has returned.
  std::vector<Case> cases = {
      {"partial", [&] { return failure(Password(u" pw "), true, u" u ", u"", u""); },
       "Authentication succeeded. Additional authentication is required. " + rem},
      {"none", [&] { return failure(RefPtr<Auth>(new NoneAuth), false, u" u", u"", u""); }, rem},
      {"password, user name blank", [&] { return failure(Password(u"pw"), false, u"user ", u"", u""); },
       "Authentication failed. " + rem + ws + "user name."},
      {"password blank", [&] { return failure(Password(u"\tpw"), false, u"user", u"", u""); },
       "Authentication failed. " + rem + ws + "password."},
      {"both", [&] { return failure(KbdiPassword(u"pw\n", false), false, u"\ruser", u"", u""); },
       "Authentication failed. " + rem + ws + "user name and password."},
      {"empty password, inner blanks", [&] { return failure(Password(u""), false, u"a b", u"", u""); },
       "Authentication failed. " + rem},
      {"keypair rejected", [&] { return failure(KeypairMethod(1, 1, false), false, u"u", u"", u""); },
       "Authentication failed. The key has been rejected. " + rem},
      {"agent key signed", [&] { return failure(AgentMethod(0, 1, true), false, u"u", u"", u""); },
       "Authentication failed. " + rem},
      {"status and message", [&] { return failure(Password(u"p"), false, u"u", u"locked", u"Go away"); },
       "Authentication failed. Status: locked. Message: Go away. " + rem},
      {"message with its own mark", [&] { return failure(Password(u"p"), false, u"u", u"", u"Go away!"); },
       "Authentication failed. Message: Go away! " + rem},
      {"gssapi error token",
       [&] {
         RefPtr<GmicAuth> g(new GmicAuth(0, 0));
         // An empty token object is enough: its presence adds the sentence.
         g->m_errTok = new GmicAuth::ErrTok;
         return failure(g, false, u"u", u"", u"");
       },
       "Authentication failed. GSSAPI error token received. " + rem},
      {"nothing remaining",
       [&] {
         // Fills in nothing, so the list of methods stays at its default and the text says none
         // remain. The failure helper can't make this event, as it sets the list each time.
         return WithMethod<AuthFailureReceivedLog>(RefPtr<Auth>(new KbdiAuth), [](AuthFailureReceivedLog&) {});
       },
       "Authentication failed. No authentication methods remaining."},
  };
  CheckTable(cases);

  // Compared by their beginning, because the two rows with SecurityError stop at 'Reason: ' and
  // leave the system's own error text open. The first row shows a reason's trailing blank trimmed
  // and a full stop added.
  std::vector<Case> attempts = {
      {"50 reason", [] { return WithMethod<AuthAttemptFailedLog>(Password(u"p"), [](auto& e) { e.m_error = TextError("refused "); }); },
       "Authentication attempt failed. Reason: refused."},
      {"50 no error", [] { return WithMethod<AuthAttemptFailedLog>(Password(u"p")); }, "Authentication attempt failed."},
      {"50 gssapi no credentials",
       [] {
         // Same error code as the password row below: the note on Windows accounts belongs to the
         // GSSAPI method together with this code, not to the code alone.
         return WithMethod<AuthAttemptFailedLog>(RefPtr<Auth>(new GmicAuth(0, 0)),
                                                 [](auto& e) { e.m_error = SecurityError(0x8009030E); });
       },
       "Authentication attempt failed. Reason: "},
      {"50 password, same code",
       [] { return WithMethod<AuthAttemptFailedLog>(Password(u"p"), [](auto& e) { e.m_error = SecurityError(0x8009030E); }); },
       "Authentication attempt failed. Reason: "},
  };
  for (const Case& c : attempts) {
    SCOPED_TRACE(c.name);
    const std::string t = Render(c.make().GetRef());
    EXPECT_EQ(t.substr(0, c.text.size()), c.text) << t;
    // Tied to the row's name: rename that row and the note is expected nowhere.
    const bool note = c.name == "50 gssapi no credentials";
    // Compares two truth values, so a note that turns up in the wrong row fails just as a missing
    // one does.
    EXPECT_EQ(t.find(" Note: This error commonly occurs when the current Windows logon session uses a local Windows "
                     "account, instead of a domain account.") != std::string::npos,
              note)
        << t;
  }
  RefPtr<Log> spn = WithMethod<AuthAttemptFailedLog>(RefPtr<Auth>(new GkexAuth),
                                                     [](auto& e) { e.m_error = SecurityError(0x80090303); });
  const std::string t = Render(spn.GetRef());
  // The search text starts at the full stop before 'Note:', so it also checks that the reason is
  // closed first. It ends at host/, leaving the rest open apart from the last character, checked
  // below.
  EXPECT_NE(t.find(". Note: Make sure the Kerberos > SPN field is either empty, or contains a valid host name in the "
                   "format host/"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.back(), '.');
}

TEST(SshClientAuthLog, TextsOfTheOtherCodes) {
  // Expected in front in rows 43 and 53, where Make gets true as its second argument; row 44 also
  // passes true, and its text has no prefix.
  const std::string j = "Jump proxy: ";
  // Unknown values get a bracketed text: agent type 5, ignore reason 2, abort reasons 3 and -2.
  // Counts pick the noun, 1 key but 0 or 2 keys, and the list 'ssh-dss,' counts as one algorithm
  // while its comma is printed as it came. Reasons are trimmed and closed by one full stop, so '
  // denied ' gives 'denied.' and 'no agent.' gets no second one.
  std::vector<Case> cases = {
      {"35", [] { return Make<BannerReceivedLog>([](auto& e) { e.m_message = u"Welcome\r\nto here"; }); },
       "User authentication banner message received:\nWelcome\nto here"},
      {"36", [] { return Make<PkGlobalKeysListFailedLog>([](auto& e) { e.m_error = TextError(" denied "); }); },
       "Listing global client keys has failed. Reason: denied."},
      {"37", [] { return Make<PkProfileKeysListFailedLog>([](auto& e) { e.m_profile = Name(u"prof"); }); },
       "Listing client keys in profile 'prof' has failed."},
      {"38 one", [] { return Make<PkAgentKeysListedLog>([](auto& e) { e.m_count = 1; }); },
       "Listed 1 client key from OpenSSH."},
      {"38 none", [] { return Make<PkAgentKeysListedLog>([](auto& e) { e.m_agentType = 1; }); },
       "Listed 0 client keys from PuTTY."},
      {"38 two, odd agent", [] { return Make<PkAgentKeysListedLog>([](auto& e) { e.m_count = 2; e.m_agentType = 5; }); },
       "Listed 2 client keys from [Unrecognized auth agent type]."},
      {"39", [] { return Make<PkAgentKeysListFailedLog>([](auto& e) { e.m_error = TextError("no agent."); }); },
       "Listing client keys from OpenSSH has failed. Reason: no agent."},
      {"40",
       [] {
         return Make<PkAgentKeyDecodeFailedLog>([](auto& e) {
           e.m_agentType = 1;
           e.m_keyNr = 3;
           e.m_format = u"X.509";
         });
       },
       "Failed to decode client key 'PuTTY 3'. Format recognized as: X.509."},
      {"41 one", [] { return Make<PkKeysServerRejectedLog>([](auto& e) { e.m_algs = u"ssh-dss,"; }); },
       "The server does not accept client keys with algorithm: ssh-dss,."},
      {"41 two", [] { return Make<PkKeysServerRejectedLog>([](auto& e) { e.m_algs = u"ssh-dss,ssh-rsa"; }); },
       "The server does not accept client keys with algorithms: ssh-dss,ssh-rsa."},
      {"42", [] { return Make<GmicMechIgnoredLog>([](auto& e) { e.m_mechanism = KerberosOid(); e.m_reason = 1; }); },
       "Kerberos GSSAPI mechanism ignored. Reason: Unsupported GSSAPI mechanism."},
      {"42 odd reason", [] { return Make<GmicMechIgnoredLog>([](auto& e) { e.m_mechanism = NtlmOid(); e.m_reason = 2; }); },
       "NTLM GSSAPI mechanism ignored. Reason: [Unrecognized ignore reason]."},
      {"43", [] { return Make<GmicMechNegotiatedLog>([](auto& e) { e.m_negotiatedMech = KerberosOid(); }, true); },
       j + "Kerberos GSSAPI mechanism has been negotiated."},
      {"44 jump", [] { return Make<GmicDelegRejectedLog>([](auto&) {}, true); },
       "GSSAPI delegation requested has been rejected."},
      {"45 no passphrase", [] { return Make<PkSignFailedLog>([](auto& e) { e.m_auth = KeypairMethod(1, 5, true); }); },
       "Authentication attempt failed. Signing with client key 'Global 5' has failed. Reason: No passphrase set."},
      {"45 passphrase",
       [] {
         return Make<PkSignFailedLog>([](auto& e) {
           // Kept under its own type so that m_keypair can be reached; e.m_auth refers to the same
           // object, so the passphrase cached afterwards is there when the text is made.
           RefPtr<PkKeypairAuth> m = KeypairMethod(0, 1, true);
           e.m_auth = m;
           RandomCryptBlock<datavect<unsigned char>> p;
           p.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("secret"), 6), u"test");
           // The cached passphrase is what turns the reason from 'No passphrase set', as in the
           // row before, into 'Incorrect passphrase set'.
           m->m_keypair->CachePassphrase(p);
         });
       },
       "Authentication attempt failed. Signing with client key 'Profile 1' has failed. Reason: Incorrect passphrase set."},
      {"46", [] { return Make<PkAgentSignedLog>([](auto& e) { e.m_auth = AgentMethod(0, 2, true); }); },
       "Received signature made with client key 'OpenSSH 2'."},
      {"47", [] { return Make<PkAgentSignFailedLog>([](auto& e) { e.m_auth = AgentMethod(1, 0, true); }); },
       "Authentication attempt failed. Signing with client key 'PuTTY 0' has failed."},
      {"48 named",
       [] {
         return Make<KbdiInfoRequestReceivedLog>([](auto& e) {
           e.m_auth = new KbdiAuth;
           e.m_request = new KbdiAuth::InfoRequest;
           // The line break comes out as a blank, which keeps the quoted name on one line.
           e.m_request->m_name = u"Two\nfactor";
         });
       },
       "Received keyboard-interactive info request 'Two factor'."},
      {"48 unnamed",
       [] {
         return Make<KbdiInfoRequestReceivedLog>([](auto& e) {
           e.m_auth = new KbdiAuth;
           // The request has no name here, so the text drops the quotes too and ends after
           // 'request'.
           e.m_request = new KbdiAuth::InfoRequest;
         });
       },
       "Received keyboard-interactive info request."},
      {"51", [] { return Make<KbdiPwdAttemptAbortedLog>([](auto& e) { e.m_reason = 2; }); },
       "Authentication attempt aborted. Reason: No 'password' substring present in keyboard-interactive info request."},
      {"51 odd", [] { return Make<KbdiPwdAttemptAbortedLog>([](auto& e) { e.m_reason = 3; }); },
       "Authentication attempt aborted. Reason: [Unrecognized abort reason]."},
      {"53", [] { return Make<PwdChangeRequestedLog>([](auto&) {}, true); },
       j + "Authentication succeeded. Password change has been requested."},
      {"54 global 3, unusable",
       [] {
         return Make<PkAcceptedLog>([](auto& e) {
           e.m_auth = KeypairMethod(1, 3, true);
           // 2 gives the long text about a key that can't be used; the agent row below has 1 and
           // gets the plain one.
           e.m_flags = 2;
         });
       },
       "The client key 'Global 3' has been accepted, but cannot be used because it is passphrase-protected and user "
       "input is disabled."},
      {"54 agent", [] { return Make<PkAcceptedLog>([](auto& e) { e.m_auth = AgentMethod(0, 7, true); e.m_flags = 1; }); },
       "The client key 'OpenSSH 7' has been accepted."},
      {"55", [] { return Make<AuthCompletedLog>([](auto&) {}); }, "Authentication completed."},
      {"56 user", [] { return Make<AuthAbortedLog>([](auto& e) { e.m_reason = 4; }); },
       "Authentication aborted on user's request."},
      {"56 no input", [] { return Make<AuthAbortedLog>([](auto& e) { e.m_reason = 3; }); },
       "Authentication aborted. Reason: User input is disabled."},
      {"56 odd", [] { return Make<AuthAbortedLog>([](auto& e) { e.m_reason = -2; }); },
       "Authentication aborted. Reason: [Unrecognized abort reason]."},
  };
  const struct {
    // A letter's code, or 0. Only the exact lower-case letters count as requests: without
    // elevation, 'Y' gives the plain statement where 'y' reports the mismatch.
    int32_t request;
    bool elevated;
    const char* text;
  } elevation[] = {
      {'y', true, "The session security context is elevated."},
      {'y', false, "Elevation was requested, but the session security context is not elevated."},
      {'n', true, "Session was requested to NOT be elevated, but it is elevated."},
      {'n', false, "The session security context is not elevated."},
      {0, true, "The session security context is elevated."},
      {'Y', false, "The session security context is not elevated."},
  };
  // The letter is printed as a number, so the row for 'y' with elevation is named '57 121
  // elevated'.
  for (const auto& el : elevation)
    cases.push_back({"57 " + std::to_string(el.request) + (el.elevated ? " elevated" : ""),
                     [el] {
                       // el is captured by value here and in the row's own lambda, so a row run
                       // after the loop doesn't depend on the loop variable.
                       return Make<ElevatedLog>([el](auto& e) {
                         e.m_request = el.request;
                         e.m_elevated = el.elevated;
                       });
                     },
                     el.text});
  CheckTable(cases);
}
