// Remote-SFTP mounts on real servers, as the product runs them: a private
// OpenSSH sshd on 127.0.0.1 and ProFTPD's mod_sftp. The mount settings name
// the server, its host key and a client key made by `kro-host
// --new-keypair`; the connection thread logs in and the provider serves
// files of the server's folder. A host key that does not match keeps the
// client from logging in; a killed session ends in NoMedia and one new
// login, leaving nothing behind; an upload left open at the end is removed
// when the mount asks for it. mod_sftp is asked for version 3 and reads
// SYMLINK's paths in OpenSSH's order.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cryptopp/base64.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroWrite.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Sockets.h"
#include "platform/Winsock.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/providers/sftp/KroSftpThreadConnector.h"
#include "tests/net/PeerMissing.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Base64(const std::string& bytes) {
  std::string out;
  CryptoPP::StringSource src(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
  return out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string RunCapture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A private folder (from the mkdtemp pattern `pattern`) holding data/ and
// the mount's keypair made by `kro-host --new-keypair`; `publicKey` gets
// the public key line ("ssh-ed25519 ..."). The launcher and the provider
// encrypt and decrypt the key under the same built-in keypair key.
void NewMountFolderAndKey(const char* pattern, std::string& dir, std::string& publicKey) {
  std::string t(pattern);
  ASSERT_TRUE(mkdtemp(t.data()));
  dir = t;
  std::filesystem::create_directories(dir + "/data");
  logintest::UseTestBuiltinKeypairKey();
  const std::string line = RunCapture("KRO_BUILTIN_KEYPAIR_KEY=LoginTestBuiltinKeyOfFiftyLettersAndDigits01234567 " +
                                      kHost + " --new-keypair ed25519 " + dir + "/key 2>&1");
  ASSERT_NE(line.find("ssh-ed25519 "), std::string::npos) << line;
  publicKey = line.substr(line.find("ssh-ed25519 "));
}

class RemoteMountSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/sshd", X_OK) != 0) KRO_PEER_MISSING("no sshd");
    if (access(kHost.c_str(), X_OK) != 0) KRO_PEER_MISSING("kro-host not built");
    std::string publicKey;
    ASSERT_NO_FATAL_FAILURE(NewMountFolderAndKey("/tmp/kro-remote-mount-XXXXXX", m_dir, publicKey));
    std::ofstream(m_dir + "/authorized_keys") << publicKey;
    // SHLVL=1: the user's shell, which starts the sftp-server, skips the
    // user's ~/.bashrc, whose set-up would cost every login time.
    ASSERT_TRUE(m_sshd.Start("AuthorizedKeysFile " + m_dir +
                             "/authorized_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\nSetEnv SHLVL=1\n" +
                             m_sshdExtra))
        << m_sshd.Why();
    const passwd* pw = getpwuid(geteuid());
    m_user = pw ? pw->pw_name : "root";
  }
  void TearDown() override {
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // sshMore: further settings of the mount's Ssh group (name, value).
  RefPtr<QtNameValueTree> Tree(bool rightHostKey, std::vector<RefPtr<QtNameValueTree>> more = {},
                               const std::vector<std::pair<const char16_t*, std::string>>& sshMore = {}) {
    std::vector<std::pair<const char16_t*, std::u16string>> keys;
    RefPtr<QtVectS<QtNameValueTree>> ssh(new QtVectS<QtNameValueTree>);
    auto add = [](RefPtr<QtVectS<QtNameValueTree>>& v, const char16_t* k, const std::string& value) {
      const std::u16string w = U(value);
      v->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(k, w.c_str())));
    };
    add(ssh, u"Host", "127.0.0.1");
    add(ssh, u"Port", std::to_string(m_sshd.Port()));
    add(ssh, u"UserName", m_user);
    if (rightHostKey)
      add(ssh, u"HostKeyBlob", Base64(m_sshd.HostKeyBlob("ed25519")));
    else
      add(ssh, u"HostKeyPrint", "SHA256:" + std::string(43, 'A'));
    RefPtr<QtVectS<QtNameValueTree>> method(new QtVectS<QtNameValueTree>);
    add(method, u"KeyBlob", ReadText(m_dir + "/key"));
    ssh->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(u"AuthMethod", u"PublicKey", method)));
    for (const auto& [name, value] : sshMore) add(ssh, name, value);
    more.push_back(vfstest::Node(u"Ssh", nullptr, ssh));
    return MountTree(more, U(m_dir + "/data").c_str());
  }

  std::string m_dir, m_user;
  // Whole lines of sshd_config that a test's fixture adds.
  std::string m_sshdExtra;
  sshdpeer::Sshd m_sshd;
};

// A server that asks for new keys after every 16 KiB and compresses once
// the client has logged in.
class RemoteMountSshdRekeying : public RemoteMountSshd {
 protected:
  RemoteMountSshdRekeying() { m_sshdExtra = "RekeyLimit 16K\nCompression yes\n"; }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(RemoteMountSshd, FilesGoUpAndComeBackThroughTheServer) {
  const std::string data(300000, 'k');
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector), Tree(true), [&](WinDriver& d) {
    while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
    ASSERT_NE(d.LastLog(11731), "<none>") << d.LogCodes() << "\n" << d.LastLog(11601) << "\n" << d.LastLog(92200);
    RefPtr<QtBytes> h = d.Open(u"/up.bin", 1, 3);
    ASSERT_TRUE(h) << d.LogCodes();
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Write, new QtKroWrite(h, 0, sftptest::BytesOf(data)))), 0u);
    EXPECT_TRUE(d.Read(h, 0, 300000) == data);
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  EXPECT_TRUE(ReadText(m_dir + "/data/up.bin") == data);
  // The client named itself with the program's version.
  EXPECT_NE(m_sshd.Log().find("remote software version " KRO_VERSION_TEXT " StrellSsh: Tarvane StrellKroSftp " KRO_VERSION_TEXT),
            std::string::npos)
      << m_sshd.Log().substr(0, 2000);
}

// Files go up and come back whole while the server renews the keys many
// times in the middle of the channel's data, with each kind of cipher and
// with compression on and off.
TEST_F(RemoteMountSshdRekeying, FilesStayWholeAcrossManyKeyExchanges) {
  struct Choice {
    const char* cipher;
    const char* mac;
    const char* compression;
  } choices[] = {
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256", "none"},
      {"aes128-gcm@openssh.com", "hmac-sha2-256", "zlib,none"},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "zlib,none"},
      {"aes192-ctr", "hmac-sha2-512", "none"},
  };
  // Half incompressible, half runs of one byte: compression has work both ways.
  std::string data(400000, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < data.size() / 2; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  for (size_t i = data.size() / 2; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  size_t exchanges = Count(m_sshd.Log(), "SSH2_MSG_NEWKEYS received");
  for (const Choice& c : choices) {
    const std::string name = std::string("/") + c.cipher + "-" + (c.compression[0] == 'z' ? "zlib" : "none") + ".bin";
    SCOPED_TRACE(name);
    RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector),
            Tree(true, {}, {{u"EncrAlgs", c.cipher}, {u"MacAlgs", c.mac}, {u"ComprAlgs", c.compression}}),
            [&](WinDriver& d) {
              while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
              const std::u16string path = U(name);
              RefPtr<QtBytes> h = d.Open(path.c_str(), 1, 3);
              ASSERT_TRUE(h) << d.LogCodes() << "\n" << d.LastLog(92200);
              EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Write, new QtKroWrite(h, 0, sftptest::BytesOf(data)))),
                        0u);
              EXPECT_TRUE(d.Read(h, 0, static_cast<uint32_t>(data.size())) == data);
              EXPECT_EQ(d.Close(h), 0u);
              d.End();
            });
    EXPECT_TRUE(ReadText(m_dir + "/data" + name) == data);
    // Each 16 KiB of the 800,000 bytes through the channel asked for new keys.
    const size_t now = Count(m_sshd.Log(), "SSH2_MSG_NEWKEYS received");
    EXPECT_GE(now - exchanges, 10u) << m_sshd.Log().substr(0, 4000);
    exchanges = now;
  }
  const std::string log = m_sshd.Log();
  EXPECT_NE(log.find("compression: zlib@openssh.com"), std::string::npos);
}

TEST_F(RemoteMountSshd, AWrongHostKeyKeepsTheClientFromLoggingIn) {
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector), Tree(false), [&](WinDriver& d) {
    while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
    EXPECT_EQ(d.LastLog(11731), "<none>") << "no SFTP session";
    EXPECT_NE(d.LastLog(92200), "<none>") << d.LogCodes();
    uint32_t status = 0;
    EXPECT_FALSE(d.Open(u"/x", 1, 3, &status));
    EXPECT_EQ(status, 13u);
    d.End();
  });
  EXPECT_EQ(m_sshd.Log().find("Accepted publickey"), std::string::npos);
}

// With DeleteIncompleteUploads, a file still open for upload when the mount
// ends is closed and removed on the server; a finished one stays.
TEST_F(RemoteMountSshd, AnOpenUploadIsRemovedAtTheEndWhenAsked) {
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector),
          Tree(true, {vfstest::Node(u"DeleteIncompleteUploads", u"Yes")}), [&](WinDriver& d) {
    while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
    RefPtr<QtBytes> done = d.Open(u"/done.bin", 1, 3);
    ASSERT_TRUE(done) << d.LogCodes();
    EXPECT_EQ(d.Write(done, 0, "whole"), 0u);
    EXPECT_EQ(d.Close(done), 0u);
    RefPtr<QtBytes> up = d.Open(u"/partial.bin", 1, 3);
    ASSERT_TRUE(up) << d.LogCodes();
    EXPECT_EQ(d.Write(up, 0, std::string(100000, 'u')), 0u);
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/data/partial.bin"));
    d.End();
    EXPECT_NE(d.LastLog(28000).find("how=DeleteIncompleteUpload"), std::string::npos) << d.LogCodes();
  });
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/data/partial.bin"));
  EXPECT_EQ(ReadText(m_dir + "/data/done.bin"), "whole");
}

namespace {

// The processes below `pid`, children first.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t p = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (p <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    all.emplace_back(p, parent);
  }
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [p, pp] : all)
      if (pp == parent) {
        out.push_back(p);
        frontier.push_back(p);
      }
  }
  return out;
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The socket layer's network-event thread lives as long as the process
// from the first event selection on: it is started here, so that thread
// counts see the mount's threads alone.
void StartSocketMonitor() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WSAEventSelect(s, event, FD_READ);
  WSAEventSelect(s, event, 0);
  closesocket(s);
  CloseHandle(event);
}

// The names of this process's threads, for a failure's message.
std::string ThreadNames() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out += e.path().filename().string() + ":" + ReadText((e.path() / "comm").string()) + " ";
  return out;
}

// Established TCP connections of this machine to `port` (client side).
int ConnectionsTo(int port) {
  int n = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && std::stoi(remote.substr(remote.size() - 4), nullptr, 16) == port) ++n;
  }
  return n;
}

// Polls `done` for up to ten seconds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

}  // namespace

// sshd's session processes are killed in the middle of an upload: the next
// write is answered NoMedia, without a new login; the next open logs in
// once more and works, while the old handle is InvalidHandle until it is
// closed. The old connection's thread and socket go, and at the end no
// thread, connection or sshd session is left.
TEST_F(RemoteMountSshd, AKilledSessionGivesNoMediaAndTheNextRequestReconnects) {
  StartSocketMonitor();
  const size_t threadsBefore = ThreadsOfThisProcess();
  const std::string first(200000, 'a');
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector), Tree(true), [&](WinDriver& d) {
    while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
    RefPtr<QtBytes> up = d.Open(u"/up.bin", 1, 3);
    ASSERT_TRUE(up) << d.LogCodes();
    ASSERT_EQ(d.Write(up, 0, first), 0u);
    const size_t threadsConnected = ThreadsOfThisProcess();
    EXPECT_EQ(ConnectionsTo(m_sshd.Port()), 1);
    const std::vector<pid_t> session = Descendants(m_sshd.Pid());
    ASSERT_FALSE(session.empty());
    for (pid_t p : session) kill(p, SIGKILL);

    EXPECT_EQ(d.Write(up, first.size(), std::string(200000, 'b')), 13u) << d.LogCodes();
    EXPECT_EQ(Count(m_sshd.Log(), "Accepted publickey"), 1u) << "no new login for a lost handle";

    RefPtr<QtBytes> again = d.Open(u"/up.bin", 2, 3);
    ASSERT_TRUE(again) << d.LogCodes();
    EXPECT_EQ(Count(m_sshd.Log(), "Accepted publickey"), 2u);
    EXPECT_EQ(d.Write(up, first.size(), "b"), 9u);
    EXPECT_EQ(d.Read(up, 0, 10), "#9");
    EXPECT_TRUE(d.Read(again, 0, static_cast<uint32_t>(first.size())) == first);
    EXPECT_EQ(d.Close(up), 0u);
    EXPECT_EQ(d.Close(again), 0u);
    EXPECT_EQ(Count(m_sshd.Log(), "Accepted publickey"), 2u) << "one new login";
    // The lost connection's thread has gone; one connection is open.
    EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= threadsConnected; }))
        << ThreadNames() << "; " << threadsConnected << " before the kill";
    EXPECT_EQ(ConnectionsTo(m_sshd.Port()), 1);
    d.End();
  });
  EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == threadsBefore; }))
      << ThreadNames() << "; " << threadsBefore << " before the mount";
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(m_sshd.Port()) == 0; }));
  EXPECT_TRUE(Eventually([&] { return Descendants(m_sshd.Pid()).empty(); })) << "an sshd session is left";
}

namespace {

const char* kProftpd = "/usr/sbin/proftpd";

// A private ProFTPD on a loopback port serving SFTP only (mod_sftp), which
// takes the mount's key made by `kro-host --new-keypair`.
class RemoteMountProftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kProftpd, X_OK) != 0 || access("/usr/lib/proftpd/mod_sftp.so", R_OK) != 0)
      KRO_PEER_MISSING("no ProFTPD with mod_sftp (proftpd-core, proftpd-mod-crypto)");
    if (access(kHost.c_str(), X_OK) != 0) KRO_PEER_MISSING("kro-host not built");
    std::string publicKey;
    ASSERT_NO_FATAL_FAILURE(NewMountFolderAndKey("/tmp/kro-remote-proftpd-XXXXXX", m_dir, publicKey));
    std::ofstream(m_dir + "/user.pub") << publicKey;
    // mod_sftp reads its user keys in the RFC 4716 form.
    ASSERT_EQ(std::system(("ssh-keygen -e -f " + m_dir + "/user.pub > " + m_dir + "/authorized_keys").c_str()), 0);
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + m_dir + "/host_ed25519").c_str()), 0);
    const std::string hostPub = ReadText(m_dir + "/host_ed25519.pub");
    const size_t sp = hostPub.find(' ');
    m_hostKeyBlob = hostPub.substr(sp + 1, hostPub.find(' ', sp + 1) - sp - 1);
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    m_user = pw ? pw->pw_name : "root";
    m_port = sshdpeer::FreePort();
    std::ofstream c(m_dir + "/proftpd.conf");
    c << "ServerType standalone\nServerName kro\nDefaultAddress 127.0.0.1\nPort " << m_port
      << "\nUseIPv6 off\nUser " << m_user << "\nGroup " << (gr ? gr->gr_name : "root") << "\nPidFile " << m_dir
      << "/proftpd.pid\nScoreboardFile " << m_dir << "/scoreboard\nDelayTable none\nWtmpLog off\nTransferLog none\n"
      << "SystemLog " << m_dir << "/proftpd.log\nRequireValidShell off\nRootLogin on\nUseFtpUsers off\n"
      << "AuthOrder mod_auth_unix.c\nModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\nSFTPEngine on\n"
      << "SFTPLog " << m_dir << "/sftp.log\nSFTPHostKey " << m_dir << "/host_ed25519\nSFTPAuthMethods publickey\n"
      << "SFTPAuthorizedUserKeys file:" << m_dir << "/authorized_keys\n";
    c.close();
    const std::string conf = m_dir + "/proftpd.conf";
    const char* argv[] = {kProftpd, "-n", "-q", "-c", conf.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&m_pid, kProftpd, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(sshdpeer::WaitListening(static_cast<uint16_t>(m_port), 60000)) << ReadText(m_dir + "/proftpd.log");
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  RefPtr<QtNameValueTree> Tree() {
    RefPtr<QtVectS<QtNameValueTree>> ssh(new QtVectS<QtNameValueTree>);
    auto add = [](RefPtr<QtVectS<QtNameValueTree>>& v, const char16_t* k, const std::string& value) {
      const std::u16string w = U(value);
      v->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(k, w.c_str())));
    };
    add(ssh, u"Host", "127.0.0.1");
    add(ssh, u"Port", std::to_string(m_port));
    add(ssh, u"UserName", m_user);
    add(ssh, u"HostKeyBlob", m_hostKeyBlob);
    RefPtr<QtVectS<QtNameValueTree>> method(new QtVectS<QtNameValueTree>);
    add(method, u"KeyBlob", ReadText(m_dir + "/key"));
    ssh->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(u"AuthMethod", u"PublicKey", method)));
    return MountTree({vfstest::Node(u"Ssh", nullptr, ssh)}, U(m_dir + "/data").c_str());
  }

  std::string m_dir, m_user, m_hostKeyBlob;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace

// The client asks mod_sftp for version 3 (it offers up to 6); a symbolic
// link made through the mount points at the file it names, and files go up
// and come back.
TEST_F(RemoteMountProftpd, VersionThreeAndLinksInOpenSshOrder) {
  const std::string data(100000, 'p');
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector), Tree(), [&](WinDriver& d) {
    while (d.logs.empty() || static_cast<uint32_t>(d.logs.back()->m_code) != 11000) ASSERT_TRUE(d.Next());
    EXPECT_NE(d.LastLog(11731).find("sftpVersion#3"), std::string::npos)
        << d.LastLog(11731) << "\n" << d.LogCodes() << "\n" << d.LastLog(92200);
    RefPtr<QtBytes> h = d.Open(u"/f.bin", 1, 3);
    ASSERT_TRUE(h) << d.LogCodes();
    EXPECT_EQ(d.Write(h, 0, data), 0u);
    EXPECT_EQ(d.Close(h), 0u);
    EXPECT_EQ(WinDriver::StatusOf(d.Call1(KroRequestType::Link,
                                          new QtKroLink(vfstest::Str(u"/l.bin"), vfstest::Str(u"/f.bin"), true, {}))),
              0u)
        << d.LogCodes();
    RefPtr<QtBytes> back = d.Open(u"/l.bin", 2, 1);
    ASSERT_TRUE(back) << d.LogCodes();
    EXPECT_TRUE(d.Read(back, 0, static_cast<uint32_t>(data.size())) == data);
    EXPECT_EQ(d.Close(back), 0u);
    d.End();
  });
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(m_dir + "/data/l.bin", ec).string(), m_dir + "/data/f.bin");
  EXPECT_TRUE(ReadText(m_dir + "/data/f.bin") == data);
  EXPECT_NE(ReadText(m_dir + "/sftp.log").find("using SFTP protocol version 3"), std::string::npos) << ReadText(m_dir + "/sftp.log");
}

// ProFTPD's LSTAT follows links (a link to a folder shows as a folder) and
// its REALPATH fails on a name that is not there: a name made through a
// standing link out, or onto a link to nothing out, is judged by its
// folder's resolution in the same flight. No OPEN goes out: nothing is
// made outside, where before an empty file was made there and only then
// refused. A new file inside is made.
TEST_F(RemoteMountProftpd, ANameThatIsNotThereLandsOnlyInAFolderResolvedInside) {
  std::filesystem::create_directory(m_dir + "/outside");
  std::filesystem::create_directory_symlink("../outside", m_dir + "/data/out");
  std::filesystem::create_symlink(m_dir + "/outside/created", m_dir + "/data/new");
  RunWith(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector), Tree(), [&](WinDriver& d) {
    for (const char16_t* path : {u"/out/newfile", u"/new"}) {
      uint32_t status = 0;
      EXPECT_FALSE(d.Open(path, 3, 3, &status)) << vfstest::N(SeqPtr<WCHAR>(path));
      EXPECT_NE(status, 0u) << vfstest::N(SeqPtr<WCHAR>(path));
    }
    RefPtr<QtBytes> h = d.Open(u"/inside.bin", 3, 3);
    ASSERT_TRUE(h) << d.LogCodes();
    EXPECT_EQ(d.Close(h), 0u);
    d.End();
  });
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(m_dir + "/outside"))
    outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(m_dir + "/data/inside.bin"));
}
