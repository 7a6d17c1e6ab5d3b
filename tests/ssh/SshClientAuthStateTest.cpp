// The authentication state's own decisions: which methods are usable, the
// order of the method list (priorities and the first method), the client
// key list filtered by the server's signature algorithms, the choice of a
// key's signature algorithm, and the reset at success.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ssh/client/ProcessUserName.h"
#include "ssh/connection/SshSspi.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"

using namespace logintest;
using namespace SshClient;

namespace {

// Feeds AuthState fixed answers about host, user and peer. The decisions under test are the base
// class's own; a test steers them through m_sspi, m_keys and m_sigAlgs, and through the base's
// fields set directly.
class TestState : public AuthState {
 public:
  SeqPtr<WCHAR> GetHost() override { return u"host"; }
  uint16_t GetPort() override { return 22; }
  SeqPtr<WCHAR> GetSpn() override { return SeqPtr<WCHAR>(); }
  bool HasSpn() override { return false; }
  SeqPtr<WCHAR> GetUserName() override { return u"someone-else"; }
  bool HasUserName() override { return true; }
  SeqPtr<WCHAR> GetPeerVersion() override { return u"SSH-2.0-OpenSSH_9.2"; }
  RefPtr<QtSspiResult> GetSspiResult() override { return m_sspi; }
  // Hands out a new PkList on each call, so that GetPkList can drop keys from its list while
  // m_keys stays as the test filled it. The count in m_listed shows whether GetPkList asked again
  // or used the list it kept.
  RefPtr<PkList> ListClientKeys() override {
    ++m_listed;
    RefPtr<PkList> l(new PkList);
    l->m_keypairs = m_keys.m_keypairs;
    l->m_agentKeys = m_keys.m_agentKeys;
    return l;
  }
  // An empty m_sigAlgs gives a null pointer, not an empty string: that stands for a server that
  // sent no server-sig-algs, which is a different case from one whose list matches no key.
  RefPtrConst<QtStr> GetServerSigAlgs() override {
    return m_sigAlgs.empty() ? RefPtrConst<QtStr>() : RefPtrConst<QtStr>(new QtStr(W(m_sigAlgs).AsSeq()));
  }

  // Null until a test sets it, which means there was no GSS key exchange.
  RefPtr<QtSspiResult> m_sspi;
  PkList m_keys;
  std::string m_sigAlgs;
  int m_listed = 0;
};

// The packages this machine offers do not decide the tests: Kerberos only.
struct KerberosOnly {
  KerberosOnly() { SetSecurityPackageFlagsForTest(kSspiProbed | kSspiKerberos); }
  // The flags outlive this object, so they go back to 0 and the next test does not inherit
  // Kerberos only.
  ~KerberosOnly() { SetSecurityPackageFlagsForTest(0); }
};

// Turns the built list into one string, with "*" before the method at the index BuildMethodList
// returns. For password and keyboard-interactive with index 1 it gives
// "password,*keyboard-interactive", so one comparison checks both order and starting point.
std::string Listed(TestState& s, size_t* first = nullptr) {
  std::vector<RefPtr<Auth>> list;
  const size_t f = s.BuildMethodList(list);
  if (first) *first = f;
  std::string out;
  for (size_t i = 0; i < list.size(); ++i)
    out += (i ? "," : "") + std::string(i == f ? "*" : "") + N(list[i]->Describe().AsSeq());
  return out;
}

}  // namespace

TEST(SshClientAuthState, UsableMethods) {
  KerberosOnly k;
  TestState s;
  EXPECT_EQ(N(s.DefaultMethods().AsSeq()), "none,publickey,password,keyboard-interactive,gssapi-with-mic,gssapi-keyex");
  // The server's order does not matter; the client's does.
  s.m_methodsRemaining = u"password,publickey,hostbased";
  // The result follows the order of DefaultMethods: publickey comes before password although the
  // server named password first. hostbased drops out because the client has no such method.
  EXPECT_EQ(N(s.SupportedRemainingMethods().AsSeq()), "publickey,password");
  // Without client keys publickey is usable only when the key check is
  // skipped.
  EXPECT_EQ(N(s.FilterMethods(false).AsSeq()), "password");
  EXPECT_EQ(N(s.FilterMethods(true).AsSeq()), "publickey,password");
  // The second argument has the same meaning as that of FilterMethods: true skips the check for
  // client keys.
  EXPECT_FALSE(s.IsMethodAllowed(u"publickey", false));
  EXPECT_TRUE(s.IsMethodAllowed(u"publickey", true));
  // gssapi-keyex needs a completed GSS key exchange, whatever the server
  // lists.
  s.m_methodsRemaining = u"gssapi-keyex,gssapi-with-mic";
  EXPECT_EQ(N(s.FilterMethods(true).AsSeq()), "gssapi-with-mic");
  // A result whose context is not complete is not enough; gssapi-keyex stays out until
  // m_ctxComplete is set.
  s.m_sspi = RefPtr<QtSspiResult>(new QtSspiResult);
  EXPECT_EQ(N(s.FilterMethods(true).AsSeq()), "gssapi-with-mic");
  s.m_sspi->m_ctxComplete = true;
  // The server named gssapi-keyex first, yet it comes last here, again by the client's order.
  EXPECT_EQ(N(s.FilterMethods(true).AsSeq()), "gssapi-with-mic,gssapi-keyex");
  // Items are compared whole.
  s.m_methodsRemaining = u"passwordx,keyboard";
  // "passwordx" starts with a method's name and "keyboard" is the start of one, so a prefix
  // comparison in either direction would let one of them through.
  EXPECT_EQ(N(s.FilterMethods(true).AsSeq()), "");
}

// The entries keep the client's order in each row; a priority only moves the "*", the method to
// start with.
TEST(SshClientAuthState, MethodPriorities) {
  KerberosOnly k;
  struct Row {
    const char* what;
    std::function<void(TestState&)> set;
    std::string list;  // the first method marked with "*"
  };
  // Sets up a keyboard-interactive method whose info request is still unanswered. lastWasInfo says
  // whether that request was the server's latest answer or a failure came after it.
  auto infoPending = [](TestState& s, bool lastWasInfo) {
    s.m_infoRequest = RefPtr<KbdiAuth::InfoRequest>(new KbdiAuth::InfoRequest);
    s.m_infoRequestPending = true;
    s.m_currentAuth = RefPtr<Auth>(new KbdiAuth);
    s.m_lastResponse = lastWasInfo ? AuthState::respInfoRequest : AuthState::respFailure;
  };
  const std::vector<Row> rows = {
      {"nothing above 0 starts at the first", [](TestState& s) { s.m_methodsRemaining = u"none,gssapi-with-mic"; },
       "*none,gssapi-with-mic"},
      {"an untried password", [](TestState& s) { s.m_methodsRemaining = u"none,password"; }, "none,*password"},
      {"a failed password comes after keyboard-interactive's password",
       [](TestState& s) {
         s.m_methodsRemaining = u"password,keyboard-interactive";
         s.m_pwdTried = true;
         s.m_pwdSucceeded = true;
       },
       "password,*keyboard-interactive"},
      {"a password change pending",
       [](TestState& s) {
         // m_pwdSucceeded stays false here, and the list gains an entry: two server methods give
         // three, with password/kbdi between them. The pending change brings the start back to
         // password although m_pwdTried is set.
         s.m_methodsRemaining = u"password,keyboard-interactive";
         s.m_pwdTried = true;
         s.m_pwdChangeAuth = RefPtr<PwdAuth>(new PwdAuth);
       },
       "*password,password/kbdi,keyboard-interactive"},
      {"an info request already received wins over the change",
       [&](TestState& s) {
         // The same state as the row before plus the open request: the start moves to
         // keyboard-interactive and the password/kbdi entry is gone.
         s.m_methodsRemaining = u"password,keyboard-interactive";
         s.m_pwdTried = true;
         s.m_pwdChangeAuth = RefPtr<PwdAuth>(new PwdAuth);
         infoPending(s, true);
       },
       "password,*keyboard-interactive"},
      {"a resumed request after another answer ranks 7",
       [&](TestState& s) {
         s.m_methodsRemaining = u"password,keyboard-interactive";
         s.m_pwdTried = true;
         s.m_pwdSucceeded = true;
         infoPending(s, false);
       },
       "password,*keyboard-interactive"},
      {"a password method waiting for its password wins over both",
       [&](TestState& s) {
         // Set by hand and not through infoPending, because that would make m_currentAuth a
         // KbdiAuth. Here the current method has to be a PwdAuth, and this alone moves the start
         // from keyboard-interactive to password.
         s.m_methodsRemaining = u"password,keyboard-interactive";
         s.m_pwdTried = true;
         s.m_pwdChangeAuth = RefPtr<PwdAuth>(new PwdAuth);
         s.m_infoRequest = RefPtr<KbdiAuth::InfoRequest>(new KbdiAuth::InfoRequest);
         s.m_infoRequestPending = true;
         s.m_lastResponse = AuthState::respInfoRequest;
         s.m_currentAuth = RefPtr<Auth>(new PwdAuth);
       },
       "*password,keyboard-interactive"},
      {"keyboard-interactive's password is left out once given up",
       [](TestState& s) {
         s.m_methodsRemaining = u"keyboard-interactive";
         s.m_kbdiPwdAborted = true;
       },
       "*keyboard-interactive"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new state for each row: the setters only set fields and clear nothing, so a shared state
    // would carry one row's flags into the next.
    TestState s;
    r.set(s);
    EXPECT_EQ(Listed(s), r.list);
  }
}

TEST(SshClientAuthState, KeysInTheMethodList) {
  KerberosOnly k;
  const TestKeypair global = MakeTestKeypair(u"ssh-ed25519");
  const TestKeypair profile = MakeTestKeypair(u"ecdsa-sha2-nistp256");
  const TestKeypair param = MakeTestKeypair(u"ssh-ed25519");
  TestState s;
  s.m_methodsRemaining = u"publickey";
  // The first index is the location and the second the slot that the description shows, so [1][3]
  // is listed as "Global 3". The list does not go by the number of the location: 1 comes before 0,
  // and 2 comes last.
  s.m_keys.m_keypairs[1][3] = global.keypair;
  s.m_keys.m_keypairs[0][1] = profile.keypair;
  s.m_keys.m_keypairs[2][1] = param.keypair;
  // Nothing accepted yet: the automatic method goes first, then the keys
  // by location (global, profile, then the settings' own).
  EXPECT_EQ(Listed(s), "*publickey - Auto,publickey - Global 3,publickey - Profile 1,publickey - Parameter 1");
  // Two keys accepted by the server rank alike: the one added first wins.
  s.m_keyResults[std::string(reinterpret_cast<const char*>(global.keypair->m_publicKey.data()),
                             global.keypair->m_publicKey.size())]
      .pkOk = true;
  // Results are looked up by the raw bytes of the public key, not by location and slot, so the
  // same key must give the same bytes wherever it is stored.
  s.m_keyResults[std::string(reinterpret_cast<const char*>(profile.keypair->m_publicKey.data()),
                             profile.keypair->m_publicKey.size())]
      .pkOk = true;
  // Releases the kept key list, so that the next one is built with the two results in place.
  s.m_pkList = RefPtr<AuthState::PkList>();
  EXPECT_EQ(Listed(s), "publickey - Auto,*publickey - Global 3,publickey - Profile 1,publickey - Parameter 1");
}

TEST(SshClientAuthState, ServerSignatureAlgorithmsFilterKeys) {
  KerberosOnly k;
  TestState s;
  s.m_methodsRemaining = u"publickey";
  const TestKeypair a = MakeTestKeypair(u"ecdsa-sha2-nistp256");
  const TestKeypair b = MakeTestKeypair(u"ecdsa-sha2-nistp256");
  const TestKeypair c = MakeTestKeypair(u"ssh-ed25519");
  s.m_keys.m_keypairs[2] = {{1, a.keypair}, {2, b.keypair}, {3, c.keypair}};
  // No ECDSA algorithm is listed, so slots 1 and 2 are dropped and only slot 3 is left, still
  // under its own number. rsa-sha2-256 matches no key here and adds nothing.
  s.m_sigAlgs = "ssh-ed25519,rsa-sha2-256";
  ncwstring skipped;
  RefPtr<AuthState::PkList> list = s.GetPkList(&skipped);
  ASSERT_EQ(list->m_keypairs[2].size(), 1u);
  EXPECT_EQ(list->m_keypairs[2].begin()->first, 3u);
  // One entry however many keys of the algorithm were dropped.
  EXPECT_EQ(N(skipped.AsSeq()), "ecdsa-sha2-nistp256");
  // The list is kept until it is released ...
  s.GetPkList();
  // Two calls of GetPkList, but the keys were asked for once.
  EXPECT_EQ(s.m_listed, 1);
  // ... and built again after the reset at success.
  s.ResetAuthState();
  EXPECT_FALSE(s.m_pkList);
  EXPECT_FALSE(s.m_currentAuth);
  s.GetPkList();
  EXPECT_EQ(s.m_listed, 2);
}

TEST(SshClientAuthState, KeyAlgorithmChoice) {
  const TestKeypair rsa = MakeTestKeypair(u"ssh-rsa");
  const TestKeypair ed = MakeTestKeypair(u"ssh-ed25519");
  struct Row {
    std::string sigAlgs;  // empty: no server-sig-algs
    const TestKeypair* key;
    // True applies the rule for agent keys, false the one for keypairs. They differ only when the
    // server lists the key's own name together with a newer algorithm.
    bool agentRule;
    std::string chosen;
  };
  // An RSA key can sign with several algorithms, and the key's order decides, not the server's:
  // from "ssh-rsa,rsa-sha2-256,rsa-sha2-512" the keypair rule takes rsa-sha2-512. Without a server
  // list the key's own name is used, and with nothing in common the result is empty.
  const std::vector<Row> rows = {
      {"", &rsa, false, "ssh-rsa"},
      {"", &rsa, true, "ssh-rsa"},
      // The agent rule prefers the key's own name when the server lists it;
      // the keypair rule takes the key's first algorithm the server lists.
      {"rsa-sha2-256,ssh-rsa", &rsa, true, "ssh-rsa"},
      {"rsa-sha2-256,ssh-rsa", &rsa, false, "rsa-sha2-256"},
      {"ssh-rsa,rsa-sha2-256,rsa-sha2-512", &rsa, false, "rsa-sha2-512"},
      {"rsa-sha2-256", &rsa, true, "rsa-sha2-256"},
      {"ssh-ed25519", &rsa, false, ""},
      {"rsa-sha2-512,ssh-ed25519", &ed, false, "ssh-ed25519"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sigAlgs + (r.agentRule ? " agent" : " keypair"));
    TestState s;
    s.m_sigAlgs = r.sigAlgs;
    EXPECT_EQ(N(s.ChooseKeyAlgorithm(*r.key->keypair.Get(), r.agentRule).AsSeq()), r.chosen);
  }
}

TEST(SshClientAuthState, UserIsProcessUser) {
  struct NamedState : TestState {
    SeqPtr<WCHAR> GetUserName() override { return m_name.AsSeq(); }
    ncwstring m_name;
  };
  const ncwstring self = GetProcessUserName(0);
  // An empty name would turn the first check below into a comparison of two empty names, which the
  // test later expects to fail.
  ASSERT_FALSE(self.empty());
  NamedState s;
  s.m_name = self;
  EXPECT_TRUE(s.UserIsProcessUser());
  // Compared without case.
  ncwstring upper;
  // Raises ASCII letters only, 'a' (97) to 'A' (65), and leaves other characters alone, so the
  // expected match does not rest on case rules for other scripts.
  for (uint64_t i = 0; i < self.size(); ++i)
    upper.push_back(self[i] >= u'a' && self[i] <= u'z' ? self[i] - 32 : self[i]);
  s.m_name = upper;
  EXPECT_TRUE(s.UserIsProcessUser());
  // An empty user name must not count as the process user.
  s.m_name = u"";
  EXPECT_FALSE(s.UserIsProcessUser());
  s.m_name = u"someone-else";
  EXPECT_FALSE(s.UserIsProcessUser());
}
