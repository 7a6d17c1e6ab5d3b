// The client session against a real OpenSSH sshd on 127.0.0.1 (keys made by
// the test): connected directly, the key exchange, host-key trust, the login
// and the end of the connection, each reported by its event.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;
using namespace SshClient;
using logintest::MakeTestKeypair;
using logintest::TestKeypair;

namespace {

std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

RefPtr<QtBytes> BlobOf(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

class SshdClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = MakeTestKeypair(u"ssh-ed25519");
    char t[] = "/tmp/kro-csess-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
  }
  void TearDown() override {
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  bool StartSshd(const std::string& extra = std::string()) {
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\n" + extra);
  }
  // A login with the test's key, the server's Ed25519 key configured as
  // trusted.
  ClientRun Login(const std::string& kex = "curve25519-sha256") {
    ClientRun r;
    r.settings = ClientSettings(ProcessUser(),
                                {RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false))}, m_sshd.Port(), kex);
    r.settings->m_hostKeys.push_back(BlobOf(m_sshd.HostKeyBlob("ed25519")).Get());
    return r;
  }
  TestKeypair m_key;
  std::string m_dir;
  sshdpeer::Sshd m_sshd;
};

template <class E>
std::vector<E*> All(const ClientRun& r) {
  return r.events->All<E>();
}

}  // namespace

TEST_F(SshdClientSession, DirectLoginThenGracefulEnd) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  r.onEvent = [](Log& e, ClientRun& run) {
    if (e.m_type == AuthCompletedLog::kType) run.Graceful();
  };
  Execute(r);
  if (getenv("KRO_TRACE")) printf("%s\n", r.Trace().c_str());
  EXPECT_FALSE(r.timedOut) << r.Trace();
  EXPECT_EQ(r.error, "") << r.Trace();
  const std::vector<int> codes = r.Codes();
  // Connect started, connected, the server's version, the key exchange,
  // the key received, the login, and one disconnect by the user's request.
  ASSERT_GE(codes.size(), 6u) << r.Trace();
  EXPECT_EQ(codes[0], 8);
  EXPECT_EQ(codes[1], 10);
  ASSERT_EQ(All<ConnectedLog>(r).size(), 1u);
  EXPECT_FALSE(All<ConnectedLog>(r)[0]->m_viaProxy);
  ASSERT_EQ(All<DisconnectedLog>(r).size(), 1u) << r.Trace();
  EXPECT_EQ(All<DisconnectedLog>(r)[0]->m_reason, 1);
  ASSERT_EQ(All<KexDoneLog>(r).size(), 1u);
  EXPECT_TRUE(All<KexDoneLog>(r)[0]->m_changed);
  EXPECT_EQ(N(All<KexDoneLog>(r)[0]->m_kexAlg.AsSeq()), "curve25519-sha256");
  ASSERT_EQ(All<HkKeyReceivedLog>(r).size(), 1u);
  EXPECT_TRUE(All<HkKeyReceivedLog>(r)[0]->m_newKey);
  // sshd logs our reason.
  for (int i = 0; i < 50 && m_sshd.Log().find("Disconnect on user's request") == std::string::npos; ++i) usleep(20000);
  EXPECT_NE(m_sshd.Log().find("StrellSshClient: Disconnect on user's request"), std::string::npos) << m_sshd.Log();
}
