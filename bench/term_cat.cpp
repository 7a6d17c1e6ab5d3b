// `cat` of a 1 GiB file (--mib) through a terminal session of the SSH client
// against OpenSSH's `ssh -T host cat FILE` to the same sshd on 127.0.0.1,
// same cipher (aes128-gcm), in the same run. Ours: the terminal client
// manager opens an "exec" session (with its pseudo-terminal, as every
// terminal session has one), the remote `cat` writes through the session
// and the terminal data path into the stand-in terminal program
// (term-stand-in, started as "revozuz" beside this program), which only
// counts the bytes. Timed from connecting to the end of the program (the
// session's close reaches it as the end of its input), login included;
// `ssh` ends with the command. A second peer row, `ssh -tt`, gives the
// same pseudo-terminal on sshd's side, to tell its cost from ours.
// Reported: time, client CPU per GiB (ours: this process and the stand-in;
// the peer: the ssh process) and the speed ratio (the peer's time / ours;
// above 1 is faster).
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Wait.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "tests/ssh/SshClientLogin.h"  // the tests' client session (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerRun.h"

using namespace logintest;
using namespace SshClient;

namespace {

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double CpuNow() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return CpuSeconds(self) + CpuSeconds(children);
}

struct Result {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

// Notes the session's close.
class CloseWatch : public Terminal::Logger {
 public:
  void Log(const RefPtr<Terminal::Log>& e) override {
    if (e->m_type == Terminal::ChannelClosedLog::kType) closed = true;
  }
  std::atomic<bool> closed{false};
};

const char* kCipher = "aes128-gcm@openssh.com";
const char* kMac = "hmac-sha2-256";

std::string User() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

Result Ours(const sshdpeer::Sshd& sshd, const TestKeypair& key, const std::string& file, uint64_t bytes,
            const std::string& log) {
  LoginSetup s;
  s.port = sshd.Port();
  s.pinnedBlob = sshd.HostKeyBlob("ed25519");
  s.settings = LoginSettings(User(), {RefPtr<Auth>(new PkKeypairAuth({2, 1}, key.keypair, false))});
  s.cipher = kCipher;
  s.mac = kMac;
  s.connection = true;
  setenv("KRO_TERM_SINK", "1", 0);
  setenv("KRO_TERM_LOG", log.c_str(), 1);
  Result r;
  bool clientOk = false;
  const double cpuBefore = CpuNow();
  const auto start = std::chrono::steady_clock::now();
  s.afterLogin = [&](LoginSession& session) {
    std::string errors;
    mgrtest::RunChannelManager<StrellTermClientManager>(
        session, RefPtr<Terminal::Logger>(),
        [&](Terminal::Manager& manager) {
          RefPtr<Terminal::Settings> t(new Terminal::Settings);
          t->m_protocol = u"xterm";
          t->m_bufWidth = t->m_wndWidth = 80;
          t->m_bufHeight = t->m_wndHeight = 25;
          t->m_enableExec = true;
          t->m_exec = W("cat " + file);
          RefPtr<CloseWatch> watch(new CloseWatch);
          RefPtr<Terminal::Result> result = manager.OpenChannel(t, RefPtr<Terminal::Logger>(watch.Get()));
          if (WaitForSingleObject(result->GetEvent()->Get(), 30000) == WAIT_OBJECT_0 && result->GetStatus() == 0) {
            clientOk = WaitForSingleObject(result->GetProcess()->Get(), 3600000) == WAIT_OBJECT_0 && watch->closed;
          } else {
            fprintf(stderr, "session: status %u %s\n", result->GetStatus(),
                    N(result->GetErrorInfo().Describe().AsSeq()).c_str());
          }
        },
        errors, mgrtest::kLongRunMs);
    if (!errors.empty()) fprintf(stderr, "error: %s\n", errors.c_str());
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The stand-in's CPU is counted once the process layer has reaped it.
    usleep(100000);
    r.cpu = CpuNow() - cpuBefore;
  };
  const LoginOutcome o = RunLogin(s);
  const std::string counted = sshdpeer::ReadFile(log);
  // The test sshd's own debug lines reach the terminal too (a pty merges
  // them into the output): a few bytes above the file's size are theirs.
  const size_t at = counted.find("total ");
  const uint64_t total = at == std::string::npos ? 0 : std::stoull(counted.substr(at + 6));
  r.ok = o.success && clientOk && total >= bytes && total < bytes + 1024;
  if (!r.ok) fprintf(stderr, "ours failed: %s; program: %s\n", o.Trace().c_str(), counted.c_str());
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, const std::string& file, const char* ttyFlag) {
  const std::string port = std::to_string(sshd.Port());
  const std::string c = std::string("Ciphers=") + kCipher, m = std::string("MACs=") + kMac;
  const std::string command = "cat " + file;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    execlp("ssh", "ssh", ttyFlag, "-q", "-p", port.c_str(), "-i", keyFile.c_str(), "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", c.c_str(), "-o", m.c_str(), "127.0.0.1",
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
  for (int i = 1; i + 1 < argc; ++i)
    if (!strcmp(argv[i], "--mib")) mib = std::stoull(argv[i + 1]);
  const uint64_t bytes = mib << 20;
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-term-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  // A file of no line ends, so that the pseudo-terminal's output
  // processing changes nothing; sparse, so that reading it costs the same
  // little on both sides.
  const std::string file = dir + "/data";
  std::ofstream(file).close();
  if (truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) return 1;
  sshdpeer::Sshd sshd;
  // SHLVL=1: the remote shell skips the user's rc file.
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\nSetEnv SHLVL=1\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  const double gib = double(bytes) / double(1ull << 30);
  const Result ours = Ours(sshd, key, file, bytes, dir + "/term.log");
  const Result plain = Peer(sshd, keyFile, file, "-T");
  const Result tty = Peer(sshd, keyFile, file, "-tt");
  printf("cat of %llu MiB, %s\n", static_cast<unsigned long long>(mib), kCipher);
  printf("%-34s %9s %12s %7s\n", "run", "time s", "cpu s/GiB", "ratio");
  printf("%-34s %9.2f %12.2f %7s%s\n", "ours: exec + terminal data path", ours.seconds, ours.cpu / gib, "",
         ours.ok ? "" : "  (failed)");
  printf("%-34s %9.2f %12.2f %7.2f%s\n", "ssh -T host cat", plain.seconds, plain.cpu / gib,
         plain.seconds / ours.seconds, plain.ok ? "" : "  (failed)");
  printf("%-34s %9.2f %12.2f %7.2f%s\n", "ssh -tt host cat (same pty)", tty.seconds, tty.cpu / gib,
         tty.seconds / ours.seconds, tty.ok ? "" : "  (failed)");
  std::system(("rm -rf " + dir).c_str());
  return ours.ok && plain.ok && tty.ok ? 0 : 1;
}
