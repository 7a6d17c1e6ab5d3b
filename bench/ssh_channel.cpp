// Bulk data through one SSH "exec" channel of our client against OpenSSH's
// `ssh` to the same sshd on 127.0.0.1, same cipher, in the same run: 1 GiB
// (--mib) uploaded to `head -c N >/dev/null` and downloaded from
// `head -c N /dev/zero`, each run timed from connecting to the channel's
// close (login included on both sides; `ssh` ends there). Reported: each side's time and CPU seconds per
// GiB and the speed ratio (ssh's time / ours; above 1 is faster). CPU is the client
// process's own (getrusage of this process for ours, of the ssh child for
// the peer); sshd's is the same work for both and left out. --only
// upload|download and --cipher NAME run one row, --no-peer leaves ssh out and
// --no-ours our client (for profiling one side alone); --rounds N runs each
// row N times (ours, then ssh) and adds their medians.
// Our client acknowledges every receive at once, as the product's client
// session does; --delayed-acks leaves the stack's delayed acknowledgements
// on (to compare the two).
#include "ssh/connection/StrellSshChannel.h"
#include "tests/ssh/SshClientLogin.h"  // the tests' client session (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "bench/BenchStats.h"
#include "tests/ssh/SshdPeer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace logintest;

namespace {

bool g_delayedAcks = false;

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Transfer {
  uint64_t bytes = 0;
  bool done = false;
  std::string failure;
};

// Uploads `total` zero bytes (then EOF) or counts what the command sends,
// until the server closes the channel.
class BulkChannel : public StrellSshChannel {
 public:
  BulkChannel(std::string command, uint64_t upload, Transfer& t) : m_command(std::move(command)), m_upload(upload), m_t(t) {}

  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(new QtStr(u"session"));
    PutQuantum(m_outOpen, open);
    RefPtr<QtBytes> block(new QtBytes);
    block->GetWritable().resize(32 * 1024);
    memset(block->GetWritable().p_, 0, 32 * 1024);
    InPort* ins[] = {&m_inOpenCfm, &m_inOpenFailure, &m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
    const uint64_t n = sizeof ins / sizeof ins[0];
    bool started = false, eofSent = false, closeSent = false;
    uint64_t sent = 0;
    for (;;) {
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, n)) {
        if (q.DynCast<QtSshChannelOpenCfm>()) {
          std::string cmd(4, '\0');
          const uint32_t len = static_cast<uint32_t>(m_command.size());
          cmd[0] = char(len >> 24), cmd[1] = char(len >> 16), cmd[2] = char(len >> 8), cmd[3] = char(len);
          cmd += m_command;
          RefPtr<QtBytes> data(new QtBytes);
          data->GetWritable().assign(reinterpret_cast<const unsigned char*>(cmd.data()), cmd.size());
          PutQuantum(m_outRequest, RefPtr<QtSshRequest>(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(u"exec")),
                                                                         RefPtrConst<QtBytes>(data.Get()))));
        } else if (q.DynCast<QtSshChannelOpenFailure>()) {
          m_t.failure = "open refused";
          m_t.done = true;
          return;
        } else if (QtSshResponse* r = q.DynCast<QtSshResponse>()) {
          started = r->m_success;
          if (!started) m_t.failure = "exec refused";
        } else if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          if (d->m_type == SshDataType::Normal) m_t.bytes += d->m_data->GetData().size();
        } else if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
          if (r->m_wantReply && !closeSent)
            PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, RefPtrConst<QtBytes>())));
        } else if (IsQtSshChannelClose(q.Get())) {
          if (!closeSent) PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
          if (m_upload) m_t.bytes = sent;
          m_t.done = true;
          return;
        }
      }
      OutPort* blocked = nullptr;
      if (started && !eofSent) {
        while (sent < m_upload) {
          const uint64_t k = m_upload - sent < 32 * 1024 ? m_upload - sent : 32 * 1024;
          RefPtr<QtBytes> part = k == 32 * 1024 ? block : RefPtr<QtBytes>(new QtBytes(block, SeqPtr<unsigned char>(block->GetData().data(), k)));
          if (!ctl->TryPutQuantum(&m_outData, RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(part.Get()))))) {
            blocked = &m_outData;
            break;
          }
          sent += k;
        }
        if (!blocked) {
          PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
          eofSent = true;
        }
      }
      ctl->WaitInPort(ins, n, nullptr, 0, blocked ? &blocked : nullptr, blocked ? 1 : 0);
    }
  }

 private:
  std::string m_command;
  uint64_t m_upload;
  Transfer& m_t;
};

class BulkFactory : public SshLocalChannelFactory {
 public:
  BulkFactory(std::string command, uint64_t upload, Transfer& t) : m_command(std::move(command)), m_upload(upload), m_t(t) {}
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(new BulkChannel(m_command, m_upload, m_t)); }
  std::string m_command;
  uint64_t m_upload;
  Transfer& m_t;
};

struct Result {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

Result Ours(const sshdpeer::Sshd& sshd, const TestKeypair& key, const std::string& cipher, const std::string& mac,
            const std::string& command, uint64_t upload, uint64_t expect) {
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
  Transfer t;
  Result r;
  // Timed with the login, as the peer's run is.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    session.PutQuantum(session.m_outSendChannelOpen,
                       RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                           RefPtr<SshLocalChannelFactory>(new BulkFactory(command, upload, t)))));
    // A re-exchange (by bytes: every GiB by default) asks the session for
    // the host key again.
    InPort* errs[] = {&session.m_inChannelError, &session.m_inDisconnectTimeoutError};
    while (!t.done && !ctl.HasInput(errs, 2)) {
      session.WaitAnsweringHostKeys(errs, 2, 50);
    }
    // The run ends with the channel, as `ssh` ends with the command: the
    // test session's teardown after it (the connection outlives its
    // parent by three seconds) is no part of the transfer.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    r.cpu = CpuSeconds(after) - CpuSeconds(before);
  };
  const LoginOutcome o = RunLogin(s);
  r.ok = o.success && t.done && t.failure.empty() && t.bytes == expect;
  if (!r.ok) fprintf(stderr, "ours failed: %s %s bytes %llu\n", o.Trace().c_str(), t.failure.c_str(), (unsigned long long)t.bytes);
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, const std::string& cipher, const std::string& mac,
            const std::string& command, bool upload) {
  const std::string port = std::to_string(sshd.Port());
  const std::string c = "Ciphers=" + cipher, m = "MACs=" + mac;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(upload ? "/dev/zero" : "/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    execlp("ssh", "ssh", "-q", "-p", port.c_str(), "-i", keyFile.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
           "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", c.c_str(), "-o", m.c_str(), "127.0.0.1",
           command.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = CpuSeconds(ru);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  // --only upload|download and --cipher NAME pick one row (for profiling);
  // --no-peer leaves ssh out.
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
  char t[] = "/tmp/kro-bench-chan-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  // SHLVL=1: the remote shell skips the user's rc file.
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\nSetEnv SHLVL=1\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  const std::string n = std::to_string(bytes);
  // KRO_BENCH_PAUSE_S: seconds to wait once sshd listens (to attach a
  // tracer to it).
  if (const char* p = getenv("KRO_BENCH_PAUSE_S")) sleep(static_cast<unsigned>(atoi(p)));
  struct Cipher {
    const char* cipher;
    const char* mac;
  };
  const Cipher ciphers[] = {{"aes128-gcm@openssh.com", "hmac-sha2-256"},
                            {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
                            {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"}};
  printf("%-40s %-9s %9s %9s %10s %10s %7s\n", "cipher", "direction", "ours s", "ssh s", "ours cpu/GiB", "ssh cpu/GiB",
         "ratio");
  for (const Cipher& c : ciphers) {
    if (!onlyCipher.empty() && onlyCipher != c.cipher) continue;
    // An authenticated cipher carries its own MAC; the others name theirs.
    const std::string label = std::string(c.cipher).find("-gcm@") != std::string::npos ||
                                      std::string(c.cipher).find("chacha20-") == 0
                                  ? c.cipher
                                  : std::string(c.cipher) + "+" + c.mac;
    for (int up = 1; up >= 0; --up) {
      if (!only.empty() && only != (up ? "upload" : "download")) continue;
      const std::string command = up ? "head -c " + n + " >/dev/null" : "head -c " + n + " /dev/zero";
      std::vector<double> oursSeconds, peerSeconds, ratios;
      for (int round = 0; round < rounds; ++round) {
        Result ours;
        ours.ok = true;
        if (runOurs) ours = Ours(sshd, key, c.cipher, c.mac, command, up ? bytes : 0, bytes);
        Result peer;
        peer.ok = true;
        if (runPeer) peer = Peer(sshd, keyFile, c.cipher, c.mac, command, up != 0);
        const double gib = double(bytes) / double(1ull << 30);
        const double ratio = ours.seconds > 0 ? peer.seconds / ours.seconds : 0.0;
        printf("%-40s %-9s %9.2f %9.2f %10.2f %10.2f %7.2f%s\n", label.c_str(), up ? "upload" : "download", ours.seconds,
               peer.seconds, ours.cpu / gib, peer.cpu / gib, ratio, ours.ok && peer.ok ? "" : "  (failed)");
        fflush(stdout);
        oursSeconds.push_back(ours.seconds);
        peerSeconds.push_back(peer.seconds);
        ratios.push_back(ratio);
      }
      if (rounds > 1) {
        printf("%-40s %-9s %9.2f %9.2f %10s %10s %7.2f  median of %d rounds (ratio: of the rounds' ratios)\n",
               label.c_str(), up ? "upload" : "download", Median(oursSeconds), Median(peerSeconds), "", "",
               Median(ratios), rounds);
        fflush(stdout);
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
