// After the login to a real OpenSSH sshd on 127.0.0.1 the session re-keys
// by time and by bytes (the keep-alive requests of the connection carry the
// bytes), and with zlib compression asked for, zlib@openssh.com starts after
// the login: sshd reports what it inflated of ours.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

class SshdRekey : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kro-rekey-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_dir = t;
    m_key = MakeTestKeypair(u"ssh-ed25519");
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
    if (!m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\n")) KRO_PEER_MISSING(m_sshd.Why());
  }
  void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

  // A login with the key, then `ms` milliseconds of the session running;
  // the number of re-exchanges that reached the host key.
  uint64_t LoginAndRun(LoginSetup& s, uint64_t ms, LoginOutcome& o) {
    s.port = m_sshd.Port();
    s.pinnedBlob = m_sshd.HostKeyBlob("ed25519");
    s.settings = LoginSettings(ProcessUser(), {RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false))});
    uint64_t reexchanges = 0;
    s.afterLogin = [&](LoginSession& session) {
      // The session's part in each re-exchange: the host key, which must be
      // the one of the first exchange.
      StrellCtlST& ctl = *session.GetController();
      const uint64_t end = GetTickCount64() + ms;
      InPort* in = &session.m_inHostKey;
      while (GetTickCount64() < end) {
        ctl.AddTimerIn(50, TimerType::Hard);
        ctl.WaitInPort(&in, 1);
        while (RefPtr<QtSshHostKey> k = ctl.GetQuantum(&in, 1).DynCast<QtSshHostKey>()) {
          EXPECT_TRUE(k->m_trustEstablished);
          session.AnswerHostKey(*k.Get());
          ++reexchanges;
          m_hostKeyTicks.push_back(GetTickCount64());
        }
      }
    };
    o = RunLogin(s);
    return reexchanges;
  }
  // sshd's log once its connection process has written what it inflated
  // (after what it deflated); the whole log after 5 s otherwise.
  std::string LogAfterClose() {
    for (int i = 0; i < 100; ++i) {
      const std::string log = m_sshd.Log();
      if (log.find("compress incoming") != std::string::npos) return log;
      usleep(50000);
    }
    return m_sshd.Log();
  }

  std::string m_dir;
  // When each re-exchange reached the host key.
  std::vector<uint64_t> m_hostKeyTicks;
  TestKeypair m_key;
  sshdpeer::Sshd m_sshd;
};

}  // namespace

TEST_F(SshdRekey, ByTime) {
  LoginSetup s;
  s.options = new QtSshOptions;
  s.options->m_reexchangeTimeoutMs = 700;
  s.options->m_requireStrictKex = true;
  LoginOutcome o;
  const uint64_t rex = LoginAndRun(s, 3000, o);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(o.error, "");
  // The time is counted from the end of each exchange, so re-exchanges
  // come at least 700 ms apart (700 ms plus the exchange's own time: about
  // four in 3 s on a quiet machine, fewer when exchanges are slowed down;
  // one more when the login itself took over 700 ms, as the first one is
  // then due at once).
  EXPECT_GE(rex, 2u);
  EXPECT_LE(rex, 5u);
  for (size_t i = 1; i < m_hostKeyTicks.size(); ++i) EXPECT_GE(m_hostKeyTicks[i] - m_hostKeyTicks[i - 1], 700u) << i;
}

TEST_F(SshdRekey, ByBytes) {
  LoginSetup s;
  s.options = new QtSshOptions;
  // Keep-alive packets every 100 ms carry the bytes; no re-key by time.
  s.options->m_sendBasedKeepAliveTimeoutMs = 100;
  s.options->m_reexchangeMaxBytes = 512;
  s.options->m_reexchangeTimeoutMs = 3600000;
  LoginOutcome o;
  const uint64_t rex = LoginAndRun(s, 3000, o);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(o.error, "");
  EXPECT_GE(rex, 1u);

  // Without the byte limit the same traffic keeps the first keys.
  LoginSetup quiet;
  quiet.options = new QtSshOptions;
  quiet.options->m_sendBasedKeepAliveTimeoutMs = 100;
  EXPECT_EQ(LoginAndRun(quiet, 1500, o), 0u);
  EXPECT_TRUE(o.success);
}

TEST_F(SshdRekey, DelayedCompressionStartsAfterLogin) {
  LoginSetup s;
  s.compression = "zlib,none";
  s.options = new QtSshOptions;
  s.options->m_sendBasedKeepAliveTimeoutMs = 100;
  LoginOutcome o;
  LoginAndRun(s, 1000, o);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(o.error, "");
  // Before the login nothing is compressed; after it a re-exchange agrees
  // on zlib@openssh.com and sshd inflates what we send.
  const std::string log = LogAfterClose();
  EXPECT_NE(log.find("compression: none [preauth]"), std::string::npos) << log;
  EXPECT_NE(log.find("compression: zlib@openssh.com"), std::string::npos) << log;
  EXPECT_NE(log.find("compress incoming: raw data"), std::string::npos) << log;
  EXPECT_EQ(log.find("compress incoming: raw data 0,"), std::string::npos) << log;
}
