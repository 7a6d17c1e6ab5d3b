// Data through a client-to-server forwarding rule of our tunnel manager
// against OpenSSH's `ssh -N -L` to the same sshd on 127.0.0.1, in the same
// run: a local connection to the rule's port sends 1 GiB (--mib) to an echo
// server behind sshd and reads it all back. Timed from the first byte to
// the last one back, for both (logins and listener set-up left out).
// Reported: each side's time and the ratio (ssh's time / ours; above 1 is
// faster).
#include "platform/Wait.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/ssh/SshClientLogin.h"  // the tests' client session (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerRun.h"
#include "tests/ssh/TcpPeers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace logintest;

namespace {

// Both sides end in the same measurement: Ours brings up a forwarding rule inside a logged-in
// session, Peer starts an ssh process, and each then hands its local port to Timed, so they differ
// only in who carries the bytes. The main function prepares the keys, one sshd and one echo
// server, then runs the two sides one after the other in each round, so they never compete for the
// CPU. A Result keeps its defaults, 0 seconds and not ok, until Timed has run, which is how a rule
// or listener that did not come up reaches the table as a failed row.
struct Result {
  double seconds = 0;
  bool ok = false;
};

// The clock brackets the whole TalkTo call. The byte count and the hash must both match, so lost
// or altered data fails the run; seconds is filled in even then, so read it together with ok.
Result Timed(uint16_t port, uint64_t bytes) {
  Result r;
  const auto start = std::chrono::steady_clock::now();
  const tcppeers::Exchange x = tcppeers::TalkTo(port, bytes, 0xbe7c);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = x.error.empty() && x.received == bytes && x.receivedSha == x.sentSha;
  if (!r.ok) fprintf(stderr, "transfer failed: %s, %llu bytes back\n", x.error.c_str(), (unsigned long long)x.received);
  return r;
}

Result Ours(const sshdpeer::Sshd& sshd, const TestKeypair& key, uint16_t echoPort, uint64_t bytes) {
  LoginSetup s;
  s.port = sshd.Port();
  s.pinnedBlob = sshd.HostKeyBlob("ed25519");
  s.settings = LoginSettings(getenv("USER") ? getenv("USER") : "root",
                             {RefPtr<SshClient::Auth>(new SshClient::PkKeypairAuth({2, 1}, key.keypair, false))});
  s.cipher = "aes128-gcm@openssh.com";
  s.connection = true;
  Result r;
  s.afterLogin = [&](LoginSession& session) {
    auto* m = new StrellTnlClientManager(RefPtr<SshClient::ActivityTracker>(), false, 0);
    RefPtr<SshClient::Tunnel::Manager> manager = m->GetManager();
    std::string errors;
    mgrtest::RunManager(
        session, m, &m->m_trigger, mgrtest::TunnelLinks(session, m),
        [&] {
          WaitForSingleObject(manager->GetEvent()->Get(), 10000);
          RefPtr<SshClient::Tunnel::C2SRule> rule(new SshClient::Tunnel::C2SRule);
          // No listening port is set here: the one to connect to comes back as the result's value
          // and goes to Timed.
          rule->listenAddress.FromText(u"127.0.0.1", 0);
          rule->target.m_address.FromText(u"127.0.0.1", 0);
          rule->target.m_address.m_port = echoPort;
          RefPtr<SshClient::Tunnel::Result> added = manager->AddC2SRule(rule);
          WaitForSingleObject(added->GetEvent()->Get(), 10000);
          // The status decides, not the wait before it: a rule that is not Done by then is never
          // timed, and r keeps its defaults.
          if (added->GetStatus() == SshClient::Tunnel::Done) r = Timed(added->GetValue(), bytes);
        },
        errors, mgrtest::kLongRunMs);
    if (!errors.empty()) fprintf(stderr, "ours: %s\n", errors.c_str());
  };
  const LoginOutcome o = RunLogin(s);
  if (!o.success) fprintf(stderr, "ours: %s\n", o.Trace().c_str());
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, uint16_t echoPort, uint64_t bytes) {
  // The -L argument needs a fixed number, so the port is picked before ssh starts.
  const uint16_t local = sshdpeer::FreePort();
  const std::string forward = "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(echoPort);
  const std::string port = std::to_string(sshd.Port());
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ssh", "ssh", "-q", "-N", "-p", port.c_str(), "-i", keyFile.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
           "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "Ciphers=aes128-gcm@openssh.com", "-L",
           forward.c_str(), "127.0.0.1", (char*)nullptr);
    // Reached only if execlp fails; _exit ends the child without flushing stdio buffers copied
    // from the parent.
    _exit(127);
  }
  Result r;
  // Waiting for the listener keeps ssh's start and login out of the time.
  if (sshdpeer::WaitListening(local, 10000)) r = Timed(local, bytes);
  // With -N ssh runs no command that would end it, so it is stopped here and then reaped before
  // the next round.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[i + 1]);
  // 1024 MiB gives 1,073,741,824 bytes, which cross the tunnel once in each direction.
  const uint64_t bytes = mib << 20;
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-tnl-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  // Two keys are authorized: the in-memory one for Ours and the key file for ssh. The temporary
  // stream closes at the end of this statement, so the file is complete before sshd starts.
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  tcppeers::EchoServer echo;
  if (!echo.Ok()) return 1;
  printf("%-34s %9s %9s %7s\n", "C2S rule, aes128-gcm, echoed", "ours s", "ssh -L s", "ratio");
  for (int round = 0; round < 2; ++round) {
    const Result ours = Ours(sshd, key, echo.Port(), bytes);
    const Result peer = Peer(sshd, keyFile, echo.Port(), bytes);
    printf("%-34s %9.2f %9.2f %7.2f%s\n", (std::to_string(mib) + " MiB each way").c_str(), ours.seconds, peer.seconds,
           peer.seconds / ours.seconds, ours.ok && peer.ok ? "" : "  (failed)");
    fflush(stdout);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
