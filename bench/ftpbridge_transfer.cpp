// The FTP-to-SFTP bridge against OpenSSH's sftp client on the same sshd
// (127.0.0.1, sftp-server, aes128-gcm), in the same run:
// - RETR and STOR of a 1 GiB file (--mib) with curl through the bridge,
//   against `sftp` get and put of the same file;
// - LIST of a folder of 10,000 entries (--entries) with curl, against
//   `sftp ls -l` of it.
// The bytes are compared after each transfer (SHA-256). Logins and the
// listener set-up are left out of the bridge's times; sftp's include its
// login, so a short login run is subtracted from them. Reported: both times
// and the ratio (sftp's time / ours; above 1 is faster).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Wait.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridgeManager.h"
#include "tests/ssh/SshClientLogin.h"  // the tests' client session (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerRun.h"

using namespace logintest;

namespace {

double Timed(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return -1;
  }
  return s;
}

std::string Sha(const std::string& file) {
  std::string out;
  if (FILE* p = popen(("sha256sum " + file).c_str(), "r")) {
    char buf[65] = {};
    if (fread(buf, 1, 64, p) == 64) out = buf;
    pclose(p);
  }
  return out;
}

struct Row {
  const char* name;
  double ours = -1, peer = -1;
  bool ok = true;
};

void Print(const Row& r) {
  printf("%-30s %9.2f %9.2f %7.2f%s\n", r.name, r.ours, r.peer, r.ours > 0 ? r.peer / r.ours : 0.0,
         r.ok && r.ours > 0 && r.peer > 0 ? "" : "  (failed)");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024, entries = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--entries") entries = std::stoull(argv[i + 1]);
  }
  const TestKeypair key = MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-ftp-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string data = dir + "/data";
  mkdir(data.c_str(), 0700);
  mkdir((data + "/many").c_str(), 0700);
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\nSetEnv SHLVL=1\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  const std::string big = data + "/big.bin";
  if (std::system(("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + big).c_str()) != 0) return 1;
  for (uint64_t i = 0; i < entries; ++i) std::ofstream(data + "/many/f" + std::to_string(i));
  const std::string sourceSha = Sha(big);

  const std::string sftp = "sftp -q -b - -P " + std::to_string(sshd.Port()) + " -i " + keyFile +
                           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                           " -o Ciphers=aes128-gcm@openssh.com 127.0.0.1";
  const double login = Timed("echo 'pwd' | " + sftp + " >/dev/null");

  Row rows[] = {{"RETR / get, " }, {"STOR / put, "}, {"LIST / ls -l, entries"}};
  const std::string label0 = "RETR / get, " + std::to_string(mib) + " MiB";
  const std::string label1 = "STOR / put, " + std::to_string(mib) + " MiB";
  const std::string label2 = "LIST / ls -l, " + std::to_string(entries);
  rows[0].name = label0.c_str();
  rows[1].name = label1.c_str();
  rows[2].name = label2.c_str();

  // Ours: the bridge on a connection of the SSH client, driven by curl.
  LoginSetup s;
  s.port = sshd.Port();
  s.pinnedBlob = sshd.HostKeyBlob("ed25519");
  s.settings = LoginSettings(getenv("USER") ? getenv("USER") : "root",
                             {RefPtr<SshClient::Auth>(new SshClient::PkKeypairAuth({2, 1}, key.keypair, false))});
  s.cipher = "aes128-gcm@openssh.com";
  s.connection = true;
  s.afterLogin = [&](LoginSession& session) {
    std::string errors;
    mgrtest::RunChannelManager<StrellFtpBridgeManager>(
        session, RefPtr<SshClient::FtpBridge::Logger>(),
        [&](SshClient::FtpBridge::Manager& manager) {
          RefPtr<SshClient::FtpBridge::Settings> settings(new SshClient::FtpBridge::Settings);
          settings->m_listenAddress.FromText(u"127.0.0.1", 0);
          settings->m_sftpStartDir = W(data);
          settings->m_sftpBlockSize = 1 << 20;
          settings->m_sftpPipelineDepth = 10;
          RefPtr<SshClient::FtpBridge::Result> r =
              manager.Listen(RefPtrConst<SshClient::FtpBridge::Settings>(settings.Get()));
          WaitForSingleObject(r->GetEvent()->Get(), 10000);
          if (r->GetState() != 0) return;
          const std::string url = "ftp://u:p@127.0.0.1:" + std::to_string(r->GetListenPort()) + "/";
          rows[0].ours = Timed("curl -sS --fail -o " + dir + "/ours.get " + url + "big.bin");
          rows[0].ok = Sha(dir + "/ours.get") == sourceSha;
          std::remove((dir + "/ours.get").c_str());
          rows[1].ours = Timed("curl -sS --fail -T " + big + " " + url + "ours.put");
          rows[1].ok = Sha(data + "/ours.put") == sourceSha;
          std::remove((data + "/ours.put").c_str());
          rows[2].ours = Timed("curl -sS --fail -o " + dir + "/ours.list " + url + "many/");
          rows[2].ok =
              std::system(("test $(wc -l < " + dir + "/ours.list) -ge " + std::to_string(entries)).c_str()) == 0;
        },
        errors, mgrtest::kLongRunMs);
    if (!errors.empty()) fprintf(stderr, "ours: %s\n", errors.c_str());
  };
  const LoginOutcome o = RunLogin(s);
  if (!o.success) fprintf(stderr, "ours: %s\n", o.Trace().c_str());

  // The peer: OpenSSH's sftp on the same sshd, its login time subtracted.
  rows[0].peer = Timed("echo 'get " + big + " " + dir + "/peer.get' | " + sftp + " >/dev/null") - login;
  rows[0].ok = rows[0].ok && Sha(dir + "/peer.get") == sourceSha;
  std::remove((dir + "/peer.get").c_str());
  rows[1].peer = Timed("echo 'put " + big + " " + data + "/peer.put' | " + sftp + " >/dev/null") - login;
  rows[1].ok = rows[1].ok && Sha(data + "/peer.put") == sourceSha;
  rows[2].peer = Timed("echo 'ls -l " + data + "/many' | " + sftp + " >/dev/null") - login;

  printf("%-30s %9s %9s %7s\n", "curl via bridge vs sftp", "ours s", "sftp s", "ratio");
  for (const Row& r : rows) Print(r);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
