// "gssapi-with-mic" against a real OpenSSH sshd in a Kerberos realm of the
// test's own (a KDC on loopback, sshd's key for host/localhost in the test's
// keytab, the client's ticket in the test's cache; the realm maps the
// principal alice to the user the test runs as): with a ticket the context
// completes, the MIC is accepted and the login succeeds; without one the
// attempt fails on the client and the run ends. After a GSS key exchange
// (sshd with GSSAPIKeyExchange) "gssapi-keyex" signs with the exchange's
// own context and needs no second one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ssh/connection/SshSspi.h"
#include "ssh/transport/StrellSshKexSspiClient.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

std::string g_dir;
bool g_ready = false;

std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

class SshdGssapiLogin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0 || access("/usr/sbin/kdb5_util", X_OK) != 0) return;
    char tmpl[] = "/tmp/kro-krb5-login-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_dir = tmpl;
    const int port = 20000 + (getpid() * 7) % 20000;
    const std::string cmd = "sh " KRO_SOURCE_DIR "/tests/ssh/krb5_test_realm.sh " + g_dir + " " + std::to_string(port);
    if (std::system(cmd.c_str()) != 0) return;
    // The principal alice logs in as the user the test runs as.
    const std::string rule = "    auth_to_local = RULE:[1:$1@$0](alice@KRO\\\\.TEST)s/.*/" + ProcessUser() +
                             "/\\n    auth_to_local = DEFAULT";
    if (std::system(("sed -i 's|^    kdc = .*|&\\n" + rule + "|' " + g_dir + "/krb5.conf").c_str()) != 0) return;
    setenv("KRB5_CONFIG", (g_dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + g_dir + "/ccache").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + g_dir + "/keytab").c_str(), 1);
    SetSecurityPackageFlagsForTest(0);
    g_ready = true;
  }
  static void TearDownTestSuite() {
    if (g_dir.empty()) return;
    std::ifstream pid(g_dir + "/kdc.pid");
    int p = 0;
    if (pid >> p && p > 0) kill(p, SIGTERM);
    std::system(("rm -rf " + g_dir).c_str());
  }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING("the test realm did not come up (krb5-kdc)");
    if (!m_sshd.Start("GSSAPIAuthentication yes\nGSSAPIKeyExchange yes\nGSSAPIStrictAcceptorCheck no\n"
                      "PubkeyAuthentication no\n"))
      KRO_PEER_MISSING(m_sshd.Why());
  }
  LoginOutcome LogIn(RefPtr<Auth> gmic = RefPtr<Auth>(), const std::string& gssKex = std::string(),
                     const char16_t* spn = u"host/localhost", bool spnDeduced = false) {
    if (!gmic) gmic = RefPtr<Auth>(new GmicAuth(0, 0));
    RefPtr<Settings> s = LoginSettings(ProcessUser(), {RefPtr<Auth>(new NoneAuth), gmic});
    s->m_servicePrincipalName = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(spn, std::char_traits<char16_t>::length(spn))));
    s->m_servicePrincipalNameDeduced = spnDeduced;
    LoginSetup setup;
    if (!gssKex.empty())
      setup.kexFactory = [gssKex](RefPtr<QtOutPort<QtSshHostKey>> reply, RefPtr<QtOutPort<QtSspiResult>> sspi) {
        return RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexSspiClient(
            false, sspi, W(gssKex).AsSeq(), GexParams(), RefPtrConst<QtStr>(new QtStr(u"host/localhost@KRO.TEST")),
            reply, RefPtr<QtOutPort<QtSshKexGssError>>()));
      };
    setup.port = m_sshd.Port();
    setup.pinnedBlob = m_sshd.HostKeyBlob("ed25519");
    setup.settings = s;
    return RunLogin(setup);
  }
  sshdpeer::Sshd m_sshd;
};

}  // namespace

TEST_F(SshdGssapiLogin, WithTicketTheMicIsAccepted) {
  const LoginOutcome o = LogIn();
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  ASSERT_EQ(o.events->All<GmicMechNegotiatedLog>().size(), 1u);
  EXPECT_TRUE(o.events->All<AuthAttemptFailedLog>().empty());
  const auto done = o.events->All<AuthCompletedLog>();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0]->m_succeededMethods.size(), 1u);
  EXPECT_EQ(N(done[0]->m_succeededMethods[0]->GetMethodName()), "gssapi-with-mic");
}

TEST_F(SshdGssapiLogin, WithoutTicketTheAttemptFails) {
  const std::string cache = std::getenv("KRB5CCNAME");
  setenv("KRB5CCNAME", ("FILE:" + g_dir + "/no-such-cache").c_str(), 1);
  const LoginOutcome o = LogIn();
  setenv("KRB5CCNAME", cache.c_str(), 1);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error, "7/14 User input is disabled") << o.Trace();
  const auto failed = o.events->All<AuthAttemptFailedLog>();
  ASSERT_EQ(failed.size(), 1u) << o.Trace();
  EXPECT_NE(N(failed[0]->m_error.Describe().AsSeq()).find("AcquireCredentialsHandle()"), std::string::npos)
      << N(failed[0]->m_error.Describe().AsSeq());
}

// A target name the realm does not know fails the attempt; when it was made
// from the host name (no Spn given), the failure names it, so that the user
// sees what was tried. A name the user gave is not repeated.
TEST_F(SshdGssapiLogin, ADeducedTargetNameIsNamedInTheFailure) {
  for (const bool deduced : {true, false}) {
    SCOPED_TRACE(deduced ? "deduced" : "given");
    const LoginOutcome o = LogIn(RefPtr<Auth>(), std::string(), u"host/nosuch.kro.test", deduced);
    EXPECT_FALSE(o.success);
    const auto failed = o.events->All<AuthAttemptFailedLog>();
    ASSERT_EQ(failed.size(), 1u) << o.Trace();
    EXPECT_EQ(N(failed[0]->m_deducedTargetName.AsSeq()), deduced ? "host/nosuch.kro.test" : "");
    const std::string text = N(failed[0]->Describe().AsSeq());
    EXPECT_EQ(text.find("Target name tried (made from the host name): host/nosuch.kro.test.") != std::string::npos,
              deduced) << text;
  }
}

TEST_F(SshdGssapiLogin, MechanismsNotAvailableAreLeftOut) {
  // Configured while NTLM was offered too; only Kerberos is there now.
  SetSecurityPackageFlagsForTest(kSspiProbed | kSspiKerberos | kSspiNtlm);
  RefPtr<GmicAuth> both(new GmicAuth(0, 0));
  ASSERT_EQ(both->m_mechanisms.size(), 2u);
  SetSecurityPackageFlagsForTest(kSspiProbed | kSspiKerberos);
  const LoginOutcome o = LogIn(RefPtr<Auth>(both.Get()));
  SetSecurityPackageFlagsForTest(0);
  EXPECT_TRUE(o.success) << o.Trace();
  const auto ignored = o.events->All<GmicMechIgnoredLog>();
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]->m_reason, 1);  // known but not available here
  EXPECT_EQ(ignored[0]->m_mechanism.Compare(NtlmOid()), 0);
}

TEST_F(SshdGssapiLogin, GssKeyExchangeThenGssapiKeyex) {
  for (const char* kex : {"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==", "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g=="}) {
    SCOPED_TRACE(kex);
    const LoginOutcome o = LogIn(RefPtr<Auth>(new GkexAuth), kex);
    EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
    EXPECT_TRUE(o.events->All<AuthAttemptFailedLog>().empty());
    const auto done = o.events->All<AuthCompletedLog>();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0]->m_succeededMethods.size(), 1u);
    EXPECT_EQ(N(done[0]->m_succeededMethods[0]->GetMethodName()), "gssapi-keyex");
  }
  EXPECT_NE(m_sshd.Log().find("Accepted gssapi-keyex"), std::string::npos) << m_sshd.Log();
  // Without a GSS exchange the method is not offered to the server at all.
  const LoginOutcome o = LogIn(RefPtr<Auth>(new GkexAuth));
  EXPECT_FALSE(o.success);
}
