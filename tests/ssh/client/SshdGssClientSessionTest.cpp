// The client session's GSS key exchange against Debian's sshd
// (GSSAPIKeyExchange) in a Kerberos realm of the test's own: the Kerberos
// context alone authenticates the server, so no host-key source is needed;
// a target Kerberos cannot serve leaves the GSS names out with one event.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/Krb5Realm.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;
using namespace SshClient;

namespace {

// One realm serves the whole suite: it is started once before the first test and stopped after the
// last. When the start fails, g_ready stays false and SetUp reports the realm's reason for each
// test.
krb5realm::Realm g_realm;
bool g_ready = false;

// Used both in the client's offer and as the expected result, so the negotiated name has to match
// it character for character.
constexpr const char* kGss = "gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==";

class SshdGssClientSession : public testing::Test {
 protected:
  static void SetUpTestSuite() { g_ready = g_realm.Start(); }
  static void TearDownTestSuite() { g_realm.Stop(); }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING(g_realm.Why());
  }
  // Builds the run without executing it, so a test can still change the settings, such as adding a
  // host key. The GSS name stands before curve25519-sha256, and SSH takes the client's first
  // algorithm that the server also has; the second is reached only when the GSS name is left out
  // or not shared.
  ClientRun Login(const std::string& spn) {
    // getpwuid returns null for a uid with no passwd entry; the login name is then "root".
    const passwd* pw = getpwuid(geteuid());
    ClientRun r;
    r.settings = ClientSettings(pw ? pw->pw_name : "root",
                                {RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false))}, m_sshd.Port(),
                                std::string(kGss) + ",curve25519-sha256");
    r.settings->m_servicePrincipalName = RefPtr<QtStr>(new QtStr(W(spn).AsSeq()));
    r.onEvent = [](Log& e, ClientRun& run) {
      if (e.m_type == ExtensionsLog::kType) run.Graceful();
    };
    return r;
  }
  bool StartSshd() {
    // mkdtemp writes the final name into its argument, hence a writable array and not a pointer to
    // a literal.
    char t[] = "/tmp/kro-gsess-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
    // With the strict acceptor check off, sshd accepts a ticket for any service key it holds, so
    // host/localhost need not match the machine's own host name.
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\n"
                        "GSSAPIAuthentication yes\nGSSAPIKeyExchange yes\nGSSAPIStrictAcceptorCheck no\n");
  }
  void TearDown() override {
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  logintest::TestKeypair m_key = logintest::MakeTestKeypair(u"ssh-ed25519");
  std::string m_dir;
  sshdpeer::Sshd m_sshd;
};

}  // namespace

TEST_F(SshdGssClientSession, TheKerberosContextNeedsNoHostKeySource) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // No configured key, no store, no callback.
  ClientRun r = Login("host/localhost@KRO.TEST");
  Execute(r);
  EXPECT_FALSE(r.timedOut) << r.Trace();
  EXPECT_TRUE(r.events->All<KexGssAlgsIgnoredLog>().empty());
  // ASSERT stops the test here, since the next line indexes the first element.
  ASSERT_EQ(r.events->All<KexDoneLog>().size(), 1u) << r.Trace() << m_sshd.Log();
  EXPECT_EQ(N(r.events->All<KexDoneLog>()[0]->m_kexAlg.AsSeq()), kGss);
  EXPECT_EQ(r.events->All<AuthCompletedLog>().size(), 1u) << r.Trace();
}

TEST_F(SshdGssClientSession, ATargetKerberosCannotServeLeavesTheGssNamesOut) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login("host/nowhere.invalid@KRO.TEST");
  // Without GSS, curve25519-sha256 has the server prove itself with a host key, so this test must
  // configure sshd's ed25519 key before Execute.
  const std::string blob = m_sshd.HostKeyBlob("ed25519");
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  r.settings->m_hostKeys.push_back(b.Get());
  Execute(r);
  ASSERT_EQ(r.events->All<KexGssAlgsIgnoredLog>().size(), 1u) << r.Trace();
  const KexGssAlgsIgnoredLog& e = *r.events->All<KexGssAlgsIgnoredLog>()[0];
  EXPECT_EQ(e.m_reason, 1);
  EXPECT_EQ(N(e.m_servicePrincipalName.AsSeq()), "host/nowhere.invalid@KRO.TEST");
  ASSERT_EQ(r.events->All<KexDoneLog>().size(), 1u) << r.Trace();
  EXPECT_EQ(N(r.events->All<KexDoneLog>()[0]->m_kexAlg.AsSeq()), "curve25519-sha256");
  EXPECT_EQ(r.events->All<AuthCompletedLog>().size(), 1u) << r.Trace();
}
