// Bulk data through one "direct-tcpip" tunnel of our client (a socket-mode
// tunnel initiator, as a forwarding listener creates) against OpenSSH's
// `ssh -L` to the same sshd on 127.0.0.1, same cipher, in the same run:
// 1 GiB (--mib) sent by a local client through the tunnel to a server that
// counts it (upload) and sent by the server to the client (download). Timed
// from the client's connection to the end of the transfer; logins are left
// out, and so is sshd's session set-up after them (both clients wait
// 200 ms before the clock starts). Reported: each side's time, the client's
// CPU seconds per GiB (ours: the session thread; ssh: its whole process,
// login included), the speed ratio (ssh's time / ours; above 1 is faster)
// and how often each client slept (voluntary context switches per GiB);
// for downloads also the phases: first byte, first 32 MiB and the rest.
// --only, --cipher, --no-peer and --no-ours as in bench_ssh_channel;
// --rounds N runs each row N times (ours, then ssh) and adds their medians.
// Our client acknowledges every receive at once, as the product's client
// session does; --delayed-acks leaves the stack's delayed acknowledgements
// on (to compare the two).
#include "ssh/connection/StrellSshTunnelInitiator.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "bench/BenchStats.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TcpPeers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace logintest;

namespace {

bool g_delayedAcks = false;

// Both clients wait this long after their login before the clock starts.
constexpr int kSettleMs = 200;

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class OneChannel : public SshLocalChannelFactory {
 public:
  explicit OneChannel(StrellComponent* c) : m_c(c) {}
  OwnPtr<StrellComponent> CreateChannel() override { return std::move(m_c); }
  OwnPtr<StrellComponent> m_c;
};

// CPU seconds of sshd's processes below the listener (a connection's
// monitor and its session process), summed.
double SshdCpu(pid_t listener) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  for (const sshdpeer::ProcStat& p : sshdpeer::ListProcesses()) {
    parent[p.pid] = p.parent;
    cpu[p.pid] = p.cpuSeconds;
  }
  double sum = 0;
  for (const auto& [pid, c] : cpu) {
    for (pid_t p = parent[pid], hops = 0; p > 1 && hops < 4; p = parent[p], ++hops)
      if (p == listener) {
        sum += c;
        break;
      }
  }
  return sum;
}

struct Result {
  double seconds = 0, cpu = 0;
  double sshdCpu = 0;  // sshd's CPU seconds over the same time
  // Download phases, from the client's connection: the first byte and the
  // first 32 MiB at the local client.
  double firstByte = 0, first32 = 0;
  long waits = 0;  // voluntary context switches: how often the client slept
  bool ok = false;
};

// The local client of a download: reads until the end of stream and notes
// when the first byte and the first 32 MiB arrived.
uint64_t Receive(int fd, std::chrono::steady_clock::time_point start, Result& r) {
  std::vector<unsigned char> buf(65536);
  uint64_t moved = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool first = moved == 0, crossed = moved < (32u << 20) && moved + n >= (32u << 20);
    moved += static_cast<uint64_t>(n);
    if (first || crossed) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (first ? r.firstByte : r.first32) = t;
    }
  }
  close(fd);
  return moved;
}

// The far end: accepts one connection on listenFd and sends or counts;
// done is set when it has ended.
std::thread FarEnd(int listenFd, bool send, uint64_t total, std::atomic<uint64_t>& moved, std::atomic<bool>& done) {
  return std::thread([=, &moved, &done] {
    const int fd = tcppeers::AcceptBlocking(listenFd);
    moved = fd < 0 ? 0 : tcppeers::Pump(fd, send, total);
    done = true;
  });
}

Result Ours(const sshdpeer::Sshd& sshd, const TestKeypair& key, const std::string& cipher, const std::string& mac,
            bool upload, uint64_t total) {
  RefPtr<SshClient::Settings> settings = LoginSettings(
      getenv("USER") ? getenv("USER") : "root", {RefPtr<SshClient::Auth>(new SshClient::PkKeypairAuth({2, 1}, key.keypair, false))});
  LoginSetup s;
  s.port = sshd.Port();
  s.pinnedBlob = sshd.HostKeyBlob("ed25519");
  s.settings = settings;
  s.cipher = cipher;
  s.mac = mac;
  s.connection = true;
  s.ackEveryReceive = !g_delayedAcks;
  Result r;
  uint16_t farPort = 0, nearPort = 0;
  const int farFd = tcppeers::ListenLoopback(&farPort), nearFd = tcppeers::ListenLoopback(&nearPort);
  std::atomic<uint64_t> farMoved{0}, nearMoved{0};
  std::atomic<bool> done{false}, farDone{false};
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    InPort* errs[] = {&session.m_inChannelError, &session.m_inDisconnectTimeoutError};
    // sshd sets the session up after it has sent the login's success (its
    // privilege-separated child takes over: 20-40 ms here) and reads our
    // first channel open only then. ssh -L is timed once its listener is up
    // and settled; ours settles as long, the session running meanwhile.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (std::chrono::steady_clock::now() < settled && !ctl.HasInput(errs, 2))
      session.WaitAnsweringHostKeys(errs, 2, 10);
    std::thread far = FarEnd(farFd, !upload, total, farMoved, farDone);
    // The local client's thread exists before the clock starts, as the
    // peer's client (the bench's own thread) does.
    std::atomic<bool> go{false};
    std::chrono::steady_clock::time_point start;
    // The transfer ends when the local client's stream does: timed there,
    // not when the session's wait below next looks at the flag.
    std::chrono::steady_clock::time_point end;
    std::thread near([&] {
      while (!go) std::this_thread::yield();
      const int c = tcppeers::ConnectLoopback(nearPort);
      nearMoved = upload ? tcppeers::Pump(c, true, total) : Receive(c, start, r);
      end = std::chrono::steady_clock::now();
      done = true;
    });
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const double sshdBefore = SshdCpu(sshd.Pid());
    start = std::chrono::steady_clock::now();
    go = true;
    const int fd = tcppeers::AcceptNonBlocking(nearFd);
    auto* t = new StrellSshTunnelInitiator(u"direct-tcpip");
    FwdEndpoint origin, target;
    origin.m_address.FromText(u"127.0.0.1", 0);
    origin.m_address.m_port = 50000;
    target.m_address.FromText(u"127.0.0.1", 0);
    target.m_address.m_port = farPort;
    t->SetSocket(QtSocket::Create(static_cast<SOCKET>(fd)), origin, origin.m_address, target);
    session.PutQuantum(session.m_outSendChannelOpen, RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                                                         RefPtr<SshLocalChannelFactory>(new OneChannel(t)))));
    // A re-exchange (by bytes: every GiB by default) asks the session for
    // the host key again.
    while (!done && !ctl.HasInput(errs, 2)) session.WaitAnsweringHostKeys(errs, 2, 20);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    r.cpu = CpuSeconds(after) - CpuSeconds(before);
    r.waits = after.ru_nvcsw - before.ru_nvcsw;
    r.sshdCpu = SshdCpu(sshd.Pid()) - sshdBefore;
    // The far end of a download waits for the end of stream, which our EOF
    // brings through sshd: the session runs on until then (also through a
    // re-exchange that 1 GiB started near the end, whose host key is
    // answered here).
    while (!farDone && !ctl.HasInput(errs, 2)) session.WaitAnsweringHostKeys(errs, 2, 20);
    near.join();
    far.join();
    r.seconds = std::chrono::duration<double>((done ? end : std::chrono::steady_clock::now()) - start).count();
  };
  const LoginOutcome o = RunLogin(s);
  tcppeers::Close(farFd);
  tcppeers::Close(nearFd);
  r.ok = o.success && nearMoved == total && farMoved == total;
  if (!r.ok)
    fprintf(stderr, "ours failed: %s near %llu far %llu\n", o.Trace().c_str(), (unsigned long long)nearMoved.load(),
            (unsigned long long)farMoved.load());
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, const std::string& cipher, const std::string& mac,
            bool upload, uint64_t total) {
  Result r;
  uint16_t farPort = 0;
  const int farFd = tcppeers::ListenLoopback(&farPort);
  const uint16_t nearPort = sshdpeer::FreePort();
  const std::string forward = std::to_string(nearPort) + ":127.0.0.1:" + std::to_string(farPort);
  const std::string port = std::to_string(sshd.Port()), c = "Ciphers=" + cipher, m = "MACs=" + mac;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ssh", "ssh", "-q", "-N", "-L", forward.c_str(), "-p", port.c_str(), "-i", keyFile.c_str(), "-o",
           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
           "ExitOnForwardFailure=yes", "-o", c.c_str(), "-o", m.c_str(), "127.0.0.1", (char*)nullptr);
    _exit(127);
  }
  if (tcppeers::WaitListeningQuietly(nearPort, 20000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    std::atomic<uint64_t> farMoved{0};
    std::atomic<bool> farDone{false};
    std::thread far = FarEnd(farFd, !upload, total, farMoved, farDone);
    const double sshdBefore = SshdCpu(sshd.Pid());
    const auto start = std::chrono::steady_clock::now();
    const int c = tcppeers::ConnectLoopback(nearPort);
    const uint64_t nearMoved = upload ? tcppeers::Pump(c, true, total) : Receive(c, start, r);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.sshdCpu = SshdCpu(sshd.Pid()) - sshdBefore;
    far.join();
    r.ok = nearMoved == total && farMoved == total;
  }
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.cpu = CpuSeconds(ru);
  r.waits = ru.ru_nvcsw;
  tcppeers::Close(farFd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  std::string only, onlyCipher;
  bool runPeer = true, runOurs = true;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-peer") runPeer = false;
    if (a == "--no-ours") runOurs = false;
    if (a == "--delayed-acks") g_delayedAcks = true;
    if (i + 1 >= argc) continue;
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
    if (a == "--cipher") onlyCipher = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const uint64_t bytes = mib << 20;
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-tunnel-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  struct Cipher {
    const char* cipher;
    const char* mac;
  };
  const Cipher ciphers[] = {{"aes128-gcm@openssh.com", "hmac-sha2-256"},
                            {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
                            {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"}};
  printf("%-40s %-9s %9s %9s %10s %10s %7s %10s %10s\n", "cipher", "direction", "ours s", "ssh s", "ours cpu/GiB",
         "ssh cpu/GiB", "ratio", "ours w/GiB", "ssh w/GiB");
  for (const Cipher& c : ciphers) {
    if (!onlyCipher.empty() && onlyCipher != c.cipher) continue;
    // An authenticated cipher carries its own MAC; the others name theirs.
    const std::string label = std::string(c.cipher).find("-gcm@") != std::string::npos ||
                                      std::string(c.cipher).find("chacha20-") == 0
                                  ? c.cipher
                                  : std::string(c.cipher) + "+" + c.mac;
    for (int up = 1; up >= 0; --up) {
      if (!only.empty() && only != (up ? "upload" : "download")) continue;
      std::vector<double> oursSeconds, peerSeconds, ratios, oursSshd, peerSshd;
      for (int round = 0; round < rounds; ++round) {
        Result ours;
        ours.ok = true;
        if (runOurs) ours = Ours(sshd, key, c.cipher, c.mac, up != 0, bytes);
        Result peer;
        peer.ok = true;
        if (runPeer) peer = Peer(sshd, keyFile, c.cipher, c.mac, up != 0, bytes);
        const double gib = double(bytes) / double(1ull << 30);
        const double ratio = ours.seconds > 0 ? peer.seconds / ours.seconds : 0.0;
        printf("%-40s %-9s %9.2f %9.2f %10.2f %10.2f %7.2f %10.0f %10.0f%s\n", label.c_str(), up ? "upload" : "download",
               ours.seconds, peer.seconds, ours.cpu / gib, peer.cpu / gib, ratio, ours.waits / gib, peer.waits / gib,
               ours.ok && peer.ok ? "" : "  (failed)");
        printf("  sshd cpu/GiB: with ours %.2f, with ssh %.2f\n", ours.sshdCpu / gib, peer.sshdCpu / gib);
        if (!up)
          printf("  phases (ms from the client's connection): first byte ours %.1f ssh %.1f; first 32 MiB ours %.1f ssh "
                 "%.1f; after 32 MiB ours %.1f ssh %.1f\n",
                 ours.firstByte * 1e3, peer.firstByte * 1e3, ours.first32 * 1e3, peer.first32 * 1e3,
                 (ours.seconds - ours.first32) * 1e3, (peer.seconds - peer.first32) * 1e3);
        fflush(stdout);
        oursSeconds.push_back(ours.seconds);
        peerSeconds.push_back(peer.seconds);
        ratios.push_back(ratio);
        oursSshd.push_back(ours.sshdCpu / gib);
        peerSshd.push_back(peer.sshdCpu / gib);
      }
      if (rounds > 1) {
        printf("%-40s %-9s %9.2f %9.2f %10s %10s %7.2f  median of %d rounds (ratio: of the rounds' ratios); sshd "
               "cpu/GiB with ours %.2f, with ssh %.2f\n",
               label.c_str(), up ? "upload" : "download", Median(oursSeconds), Median(peerSeconds), "", "", Median(ratios),
               rounds, Median(oursSshd), Median(peerSshd));
        fflush(stdout);
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
