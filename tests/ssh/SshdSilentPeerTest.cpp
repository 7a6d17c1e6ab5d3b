// A server that falls silent after the login, as one whose host froze: the
// connection processes of a real OpenSSH sshd on 127.0.0.1 are stopped
// (SIGSTOP) while their TCP connection stays open. The whole session then
// asks with a keep-alive once nothing arrived for the keep-alive time, and
// ends with the unresponsiveness DISCONNECT when the server stays silent for
// the unresponsiveness time after that (never less than 20 s), within the
// disconnect timeout. Over 20 s: run as the "long" label.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

// Sends the signal to the listener's children and their children (the
// connection's privileged and unprivileged sshd processes).
void SignalConnections(pid_t listener, const char* sig) {
  const std::string l = std::to_string(listener);
  std::system(("for p in $(pgrep -P " + l + "); do kill -" + sig + " $(pgrep -P $p) $p; done 2>/dev/null").c_str());
}

TEST(SshdSilentPeer, DISABLED_KeepAliveThenUnresponsivenessDisconnect) {
  char t[] = "/tmp/kro-silent-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n";
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\n")) KRO_PEER_MISSING(sshd.Why());

  LoginSetup s;
  s.port = sshd.Port();
  s.pinnedBlob = sshd.HostKeyBlob("ed25519");
  s.settings = LoginSettings(ProcessUser(), {RefPtr<Auth>(new PkKeypairAuth({2, 1}, key.keypair, false))});
  s.connection = true;
  s.options = new QtSshOptions;
  s.options->m_recvBasedKeepAliveTimeoutMs = 1000;
  s.options->m_recvBasedUnresponsivenessTimeoutMs = 20000;
  s.options->m_globalRequests = SshGlobalRequests::Supported;
  s.options->m_enableDisconnectTimeout = true;
  s.options->m_disconnectTimeoutMs = 3000;
  s.timeoutMs = 60000;
  std::string error;
  uint64_t silentAt = 0, endedAt = 0;
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    SignalConnections(sshd.Pid(), "STOP");
    silentAt = GetTickCount64();
    InPort* errs[] = {&session.m_inDisconnectTimeoutError, &session.m_inChannelError};
    while (GetTickCount64() < silentAt + 40000) {
      ctl.AddTimerIn(100, TimerType::Hard);
      ctl.WaitInPort(errs, 2);
      if (RefPtr<QtError> e = ctl.GetQuantum(errs, 2).DynCast<QtError>()) {
        error = ErrorText(*e.Get());
        endedAt = GetTickCount64();
        break;
      }
    }
  };
  const LoginOutcome o = RunLogin(s);
  // Woken again, sshd reads what reached it meanwhile: the keep-alive
  // request, then the DISCONNECT.
  SignalConnections(sshd.Pid(), "CONT");
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = sshd.Log();
    if (log.find("Received disconnect") != std::string::npos) break;
    usleep(50000);
  }
  std::system(("rm -rf " + dir).c_str());
  ASSERT_TRUE(o.success) << o.Trace() << "\n" << log;
  EXPECT_EQ(error, "7/11 StrellSshPacketDecoder: unresponsiveness timeout");
  // The keep-alive time, then at least 20 s of silence after it.
  EXPECT_GE(endedAt - silentAt, 21000u);
  EXPECT_LT(endedAt - silentAt, 30000u);
  const size_t keepAlive = log.find("rtype keep-alive@kroserver64.net want_reply 1");
  const size_t disconnect = log.find("Received disconnect from 127.0.0.1");
  EXPECT_NE(keepAlive, std::string::npos) << log;
  ASSERT_NE(disconnect, std::string::npos) << log;
  EXPECT_LT(keepAlive, disconnect);
  EXPECT_NE(log.find(":11: StrellSshPacketDecoder: unresponsiveness timeout", disconnect), std::string::npos) << log;
}

}  // namespace
