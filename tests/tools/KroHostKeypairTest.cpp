// kro-host --new-keypair: the file holds what a mount's KeyBlob setting
// takes (a stored keypair under the built-in key that the process uses),
// private to its owner; the printed line is an authorized_keys line of the
// same key. And the launcher's refusal of settings files that hold a secret
// others may read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/CryptBlock.h"
#include "crypto/Keypair.h"
#include "crypto/TextEncodings.h"
#include "framework/DecodeContext.h"
#include "tools/kro-host/HostKeypair.h"

namespace {

const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";
const char kTestKey[] = "KeypairKeyOfTheKroHostTestFiftyCharacters0123456789";

struct Tmp {
  Tmp() {
    char t[] = "/tmp/kro-keypair-XXXXXX";
    dir = mkdtemp(t);
  }
  ~Tmp() {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string dir;
};

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> Sh(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

std::string Read(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KroHostNewKeypair, KeyBlobDecodesAndValidatesUnderTheSettingKey) {
  Tmp tmp;
  static CryptLiteralB key(kTestKey, sizeof kTestKey - 1);
  SshKeys::SetBuiltinKeypairKey(&key);
  struct Row {
    const char* type;
    const char* alg;
    const char* keygenType;
  };
  const Row rows[] = {{"ed25519", "ssh-ed25519", "(ED25519)"},
                      {"ecdsa", "ecdsa-sha2-nistp256", "(ECDSA)"},
                      {"rsa", "ssh-rsa", "(RSA)"}};
  for (const Row& r : rows) {
    const std::string file = tmp.dir + "/" + r.type;
    auto [line, rc] =
        Sh("KRO_BUILTIN_KEYPAIR_KEY='" + std::string(kTestKey) + "' '" + kHost + "' --new-keypair " + r.type + " '" + file + "'");
    ASSERT_EQ(0, rc) << r.type;
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << r.type;

    // The file's text is the KeyBlob value: base64 of a stored keypair.
    std::string text = Read(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::u16string wide(text.begin(), text.end());
    datavect<unsigned char> bytes;
    ASSERT_TRUE(Base64Decode(SeqPtr<WCHAR>(wide.data(), wide.size()), bytes, true)) << r.type;
    StaticDecodeContext ctx(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
    uint64_t info[2] = {0, 0};
    RefPtr<SshKeys::Keypair> kp(new SshKeys::Keypair(ctx, info, nullptr));
    EXPECT_FALSE(ctx.AnyLeft()) << r.type;
    EXPECT_FALSE(kp->m_bPassphraseProtected) << r.type;
    EXPECT_TRUE(kp->Validate(info)) << r.type;

    // The printed line is the same public key, in the form sshd reads.
    ASSERT_EQ(0u, line.rfind(std::string(r.alg) + " ", 0)) << line;
    const std::string b64 = line.substr(strlen(r.alg) + 1, line.find(' ', strlen(r.alg) + 1) - strlen(r.alg) - 1);
    std::u16string wb(b64.begin(), b64.end());
    datavect<unsigned char> blob;
    ASSERT_TRUE(Base64Decode(SeqPtr<WCHAR>(wb.data(), wb.size()), blob, true));
    EXPECT_TRUE(blob == kp->m_publicKey) << r.type;
    auto [fp, krc] = Sh("printf '%s' '" + line + "' | ssh-keygen -l -f - 2>&1");
    if (krc != 127) {
      EXPECT_EQ(0, krc) << fp;
      EXPECT_NE(std::string::npos, fp.find(r.keygenType)) << fp;
    }
  }
  // Under another key the private key does not open.
  static CryptLiteralB other("AnotherKeyOfFiftyCharactersForTheNegativeCase01234", 50);
  SshKeys::SetBuiltinKeypairKey(&other);
  std::string text = Read(tmp.dir + "/ed25519");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::u16string wide(text.begin(), text.end());
  datavect<unsigned char> bytes;
  ASSERT_TRUE(Base64Decode(SeqPtr<WCHAR>(wide.data(), wide.size()), bytes, true));
  StaticDecodeContext ctx(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
  uint64_t info[2] = {0, 0};
  EXPECT_THROW(RefPtr<SshKeys::Keypair>(new SshKeys::Keypair(ctx, info, nullptr))->Validate(info), WException);
  SshKeys::SetBuiltinKeypairKey(nullptr);
}

TEST(KroHostNewKeypair, Refusals) {
  Tmp tmp;
  const std::string file = tmp.dir + "/k";
  std::ofstream(file) << "keep me\n";
  struct Row {
    std::string args;
    std::string message;
    int rc;  // 2 for a wrong command line, 1 when the keypair cannot be made
  };
  const Row rows[] = {
      {"--new-keypair ed25519 '" + file + "'", "File exists; a keypair is never written over a file", 1},
      {"--new-keypair dsa '" + tmp.dir + "/d'", "--new-keypair dsa: expected ed25519, ecdsa or rsa", 2},
      {"--new-keypair ed25519", "--new-keypair needs TYPE (ed25519, ecdsa or rsa) and FILE", 2},
  };
  for (const Row& r : rows) {
    auto [out, rc] = Sh("'" + kHost + "' " + r.args + " 2>&1");
    EXPECT_EQ(r.rc, rc) << r.args;
    EXPECT_NE(std::string::npos, out.find(r.message)) << out;
  }
  EXPECT_EQ("keep me\n", Read(file));
  EXPECT_NE(0, access((tmp.dir + "/d").c_str(), F_OK));
}

TEST(KroHostSettingsSecrets, ReadableSecretsRefused) {
  Tmp tmp;
  struct Row {
    const char* name;
    std::string text;
    mode_t mode;
    bool accepted;
  };
  const std::string sftp =
      "Provider = StrellKroSftp\n  MountPath = /remote\n  MountMode = List\n  Ssh\n    Host = 127.0.0.1\n";
  const Row rows[] = {
      {"password, 0644", sftp + "    AuthMethod = Password\n      Password = hunter2\n", 0644, false},
      {"password, 0600", sftp + "    AuthMethod = Password\n      Password = hunter2\n", 0600, true},
      {"key blob, 0640", sftp + "    AuthMethod = PublicKey\n      KeyBlob = AAAA\n", 0640, false},
      {"proxy password, 0604", "Provider = StrellKroSftp\n  Connect\n    Proxy = SOCKS5\n      Password = x\n", 0604, false},
      {"obfuscation keyword, 0644", sftp + "    ObfsKeyword = k\n", 0644, false},
      {"empty password, 0644", sftp + "    AuthMethod = Password\n      Password =\n", 0644, true},
      {"no secret, 0644", sftp + "    UserName = alice\n", 0644, true},
  };
  for (const Row& r : rows) {
    const std::string file = tmp.dir + "/settings";
    unlink(file.c_str());
    std::ofstream(file) << r.text;
    chmod(file.c_str(), r.mode);
    kro_host::SettingNode root;
    std::string error;
    ASSERT_TRUE(kro_host::ParseSettingsText(r.text, root, error)) << r.name << ": " << error;
    EXPECT_EQ(r.accepted, kro_host::CheckSecretFileAccess(file, root, error)) << r.name;
    if (!r.accepted) {
      EXPECT_NE(std::string::npos, error.find("holds a secret")) << error;
      EXPECT_NE(std::string::npos, error.find("chmod 600")) << error;
      EXPECT_EQ(std::string::npos, error.find("hunter2")) << error;
    }
  }
  // The launcher itself refuses such a file before it starts anything.
  const std::string file = tmp.dir + "/settings";
  unlink(file.c_str());
  std::ofstream(file) << rows[0].text;
  chmod(file.c_str(), 0644);
  auto [out, rc] = Sh("'" + kHost + "' --log - --settings '" + file + "' sftp </dev/null 2>&1");
  EXPECT_EQ(2, rc) << out;
  EXPECT_NE(std::string::npos, out.find("holds a secret (Password)")) << out;
  EXPECT_EQ(std::string::npos, out.find("hunter2")) << out;
}

}  // namespace
