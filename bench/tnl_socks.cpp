// Data through the tunnel manager's local SOCKS5 proxy against OpenSSH's
// `ssh -N -D` to the same sshd on 127.0.0.1, in the same run: a local
// client asks either proxy for a connection to an echo server behind sshd
// (SOCKS5, no authentication), sends 1 GiB (--mib) and reads it all back.
// Timed from the proxy connection to the last byte back, the SOCKS
// exchange included (logins and listener set-up left out). Reported: each
// side's time and the ratio (ssh's time / ours; above 1 is faster).
#include "platform/Wait.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/ssh/SshClientLogin.h"  // the tests' client session (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerRun.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ProxyTestClient.h"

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

struct Result {
  double seconds = 0;
  bool ok = false;
};

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy; the connected
// socket, or -1.
int Socks5(uint16_t proxy, uint16_t target) {
  const int fd = tcppeers::ConnectLoopback(proxy);
  if (fd < 0) return -1;
  // The greeting (version 5, one method, no authentication) and the CONNECT go out in one write,
  // without waiting for the method reply. The port goes high byte first: 8080 is 0x1F90, so the
  // last two bytes are 0x1F and 0x90. The brace list keeps the zero bytes, at which a plain C
  // string would end.
  const std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, char(target >> 8), char(target & 0xFF)};
  // Twelve bytes are the 2-byte method choice plus the 10-byte CONNECT reply with an IPv4 address.
  // They must be taken off the socket here, or they would count as echoed data. Only the first
  // four decide: method 0 accepted, then reply code 0.
  if (!posixpeer::WriteAll(fd, request) || proxytest::ReadFor(fd, 12, 20000).substr(0, 4) != std::string("\x05\x00\x05\x00", 4)) {
    tcppeers::Close(fd);
    return -1;
  }
  return fd;
}

Result Timed(uint16_t proxy, uint16_t target, uint64_t bytes) {
  Result r;
  // The clock starts before the connect, so the SOCKS exchange is inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  const int fd = Socks5(proxy, target);
  if (fd < 0) {
    fprintf(stderr, "SOCKS5 connect refused\n");
    return r;
  }
  const tcppeers::Exchange x = tcppeers::Talk(fd, bytes, 0xbe7c);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The byte count alone would pass altered data, so the hashes of both directions must match too.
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
  // The same cipher is forced on ssh in Peer, so the ratio does not compare two ciphers.
  s.cipher = "aes128-gcm@openssh.com";
  s.connection = true;
  Result r;
  // The callback fills r by reference. If the login fails or the proxy is not enabled, r keeps its
  // defaults and main marks the row as failed.
  s.afterLogin = [&](LoginSession& session) {
    auto* m = new StrellTnlClientManager(RefPtr<SshClient::ActivityTracker>(), false, 0);
    RefPtr<SshClient::Tunnel::Manager> manager = m->GetManager();
    std::string errors;
    mgrtest::RunManager(
        session, m, &m->m_trigger, mgrtest::TunnelLinks(session, m),
        [&] {
          WaitForSingleObject(manager->GetEvent()->Get(), 10000);
          RefPtr<SshClient::Tunnel::ProxySettings> proxy(new SshClient::Tunnel::ProxySettings);
          // Port 0 leaves the choice of port to the system; the port really bound comes back as
          // the value of the EnableProxy result.
          proxy->listenAddress.FromText(u"127.0.0.1", 0);
          RefPtr<SshClient::Tunnel::Result> enabled = manager->EnableProxy(proxy);
          WaitForSingleObject(enabled->GetEvent()->Get(), 10000);
          if (enabled->GetStatus() == SshClient::Tunnel::Done) r = Timed(enabled->GetValue(), echoPort, bytes);
        },
        errors, mgrtest::kLongRunMs);
    if (!errors.empty()) fprintf(stderr, "ours: %s\n", errors.c_str());
  };
  const LoginOutcome o = RunLogin(s);
  if (!o.success) fprintf(stderr, "ours: %s\n", o.Trace().c_str());
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, uint16_t echoPort, uint64_t bytes) {
  // The port is settled before the fork because the child's command line and the parent's wait
  // both need it.
  const uint16_t local = sshdpeer::FreePort();
  const std::string forward = "127.0.0.1:" + std::to_string(local);
  const std::string port = std::to_string(sshd.Port());
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ssh", "ssh", "-q", "-N", "-p", port.c_str(), "-i", keyFile.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
           "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "Ciphers=aes128-gcm@openssh.com", "-D",
           forward.c_str(), "127.0.0.1", (char*)nullptr);
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  Result r;
  // Waiting for the listener first keeps ssh's start and login out of the time.
  if (tcppeers::WaitListeningQuietly(local, 10000)) r = Timed(local, echoPort, bytes);
  // Runs even when the listener never came up, so no ssh process is left over for the next round.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  // Stopping one short of argc guarantees that argv[i + 1] is a value; a trailing --mib is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[i + 1]);
  const uint64_t bytes = mib << 20;
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-socks-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  // Both sides' public keys are authorized. The temporary stream closes at the end of the
  // statement, so the file is complete before sshd starts.
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  tcppeers::EchoServer echo;
  if (!echo.Ok()) return 1;
  printf("%-34s %9s %9s %7s\n", "SOCKS5 proxy, aes128-gcm, echoed", "ours s", "ssh -D s", "ratio");
  for (int round = 0; round < 2; ++round) {
    const Result ours = Ours(sshd, key, echo.Port(), bytes);
    const Result peer = Peer(sshd, keyFile, echo.Port(), bytes);
    // With 3.0 s for ssh and 2.0 s for ours the ratio column shows 1.50.
    printf("%-34s %9.2f %9.2f %7.2f%s\n", (std::to_string(mib) + " MiB each way").c_str(), ours.seconds, peer.seconds,
           peer.seconds / ours.seconds, ours.ok && peer.ok ? "" : "  (failed)");
    fflush(stdout);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
