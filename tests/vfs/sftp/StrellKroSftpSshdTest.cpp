// A remote-SFTP mount on a private OpenSSH sshd on 127.0.0.1, as the
// product runs it: the mount settings name the server, its host key and a
// client key made by `kro-host --new-keypair`; the connection thread logs
// in and the provider serves files of the server's folder. A host key that
// does not match keeps the client from logging in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cryptopp/base64.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fsproto/QtKroWrite.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/providers/sftp/KroSftpThreadConnector.h"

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

class RemoteMountSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/sshd", X_OK) != 0) KRO_PEER_MISSING("no sshd");
    if (access(kHost.c_str(), X_OK) != 0) GTEST_SKIP() << "kro-host not built";
    char t[] = "/tmp/kro-remote-mount-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    m_dir = t;
    std::filesystem::create_directories(m_dir + "/data");
    // The launcher and the provider encrypt and decrypt the key under the
    // same built-in keypair key.
    logintest::UseTestBuiltinKeypairKey();
    const std::string line = RunCapture("KRO_BUILTIN_KEYPAIR_KEY=LoginTestBuiltinKeyOfFiftyLettersAndDigits01234567 " +
                                        kHost + " --new-keypair ed25519 " + m_dir + "/key 2>&1");
    ASSERT_NE(line.find("ssh-ed25519 "), std::string::npos) << line;
    std::ofstream(m_dir + "/authorized_keys") << line.substr(line.find("ssh-ed25519 "));
    ASSERT_TRUE(m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\n"))
        << m_sshd.Why();
    const passwd* pw = getpwuid(geteuid());
    m_user = pw ? pw->pw_name : "root";
  }
  void TearDown() override {
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  RefPtr<QtNameValueTree> Tree(bool rightHostKey) {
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
    return MountTree({vfstest::Node(u"Ssh", nullptr, ssh)}, U(m_dir + "/data").c_str());
  }

  std::string m_dir, m_user;
  sshdpeer::Sshd m_sshd;
};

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
