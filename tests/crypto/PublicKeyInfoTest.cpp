// Public-key information: fingerprints against ssh-keygen, display names,
// the blob parser and the shared cache.
#include "crypto/PublicKeyInfo.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "tests/crypto/XeTestText.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

// Returns the command's standard output without trailing newlines. A non-zero exit status is
// recorded as a failure, but the output is still returned.
std::string Shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  // Releasing the pointer first lets the exit status be checked here and keeps the deleter from
  // closing the pipe a second time.
  EXPECT_EQ(pclose(p.release()), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The second blank-separated field of a line.
std::string Field2(const std::string& line) {
  // For "ssh-rsa AAAA me" the blanks are at 7 and 12, giving the four letters from 8. Without a
  // second blank the rest of the line is returned.
  size_t a = line.find(' ');
  size_t b = line.find(' ', a + 1);
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

struct KeyDir {
  KeyDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/pkinfo.XXXXXX";
    path = mkdtemp(t);
  }
  ~KeyDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::vector<unsigned char> BlobOfPubFile(const std::string& pub) {
  std::string b64 = Field2(Shell("cat " + pub));
  basic_ncstring<WCHAR> w;
  for (char c : b64) w.push_back(static_cast<WCHAR>(c));
  datavect<unsigned char> blob;
  EXPECT_TRUE(Base64Decode(w.AsSeq(), blob, false));
  return Vec(blob);
}

TEST(PublicKeyInfo, FingerprintsMatchSshKeygen) {
  // For Ed25519 the 0 means that no -b option is passed, while the key still has to report 256
  // bits.
  struct Case { const char* type; int bits; const char* display; const char* alg; uint32_t keyBits; } cases[] = {
      {"rsa", 3072, "RSA", "ssh-rsa", 3072},
      {"ecdsa", 256, "ECDSA/nistp256", "ecdsa-sha2-nistp256", 256},
      {"ecdsa", 384, "ECDSA/nistp384", "ecdsa-sha2-nistp384", 384},
      {"ecdsa", 521, "ECDSA/nistp521", "ecdsa-sha2-nistp521", 521},
      {"ed25519", 0, "Ed25519", "ssh-ed25519", 256},
  };
  KeyDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::string key = dir.path + "/" + c.type + std::to_string(c.bits);
    Shell(std::string("ssh-keygen -q -t ") + c.type + (c.bits ? " -b " + std::to_string(c.bits) : "") +
        " -N '' -C comment -f " + key);
    std::vector<unsigned char> blob = BlobOfPubFile(key + ".pub");
    SshKeys::PublicKeyInfo info(View(blob), u"my key");
    // ssh-keygen puts the hash name before the fingerprint and the getters do not, so the prefix
    // is added here.
    EXPECT_EQ("MD5:" + Narrow(info.GetMd5Fingerprint()), Field2(Shell("ssh-keygen -l -E md5 -f " + key + ".pub")));
    EXPECT_EQ("SHA256:" + Narrow(info.GetSha256Fingerprint()), Field2(Shell("ssh-keygen -l -f " + key + ".pub")));
    EXPECT_EQ(Narrow(info.GetBubbleBabble()), Field2(Shell("ssh-keygen -B -f " + key + ".pub")));
    // Sixteen bytes as hex pairs with 15 colons make 47 characters; 32 bytes in unpadded base64
    // make 43.
    EXPECT_EQ(info.GetMd5Fingerprint().size(), 47u);
    EXPECT_EQ(info.GetSha256Fingerprint().size(), 43u);
    EXPECT_EQ(Narrow(info.GetInfoString(0)), c.display);
    EXPECT_EQ(Narrow(info.GetInfoString(1)), c.alg);
    EXPECT_EQ(info.GetKeyBits().first, c.keyBits);
    EXPECT_EQ(Narrow(info.GetComment()), "my key");
    uint64_t keyInfo = 0;
    EXPECT_TRUE(info.CheckPublicKey(keyInfo));
    // The low 32 bits of the key information hold the key size; the upper half is masked off.
    EXPECT_EQ(keyInfo & 0xFFFFFFFF, c.keyBits);
  }
}

TEST(PublicKeyInfo, RejectedBlobCachesNothing) {
  std::vector<unsigned char> junk = {0, 0, 0, 7, 's', 's', 'h', '-', 'f', 'o', 'o'};
  SshKeys::PublicKeyInfo info(View(junk), u"");
  uint64_t keyInfo = 0;
  // The name is well formed but the algorithm is unknown. CheckPublicKey passes on the Xe error,
  // while the fingerprint getter reports the same blob as InvalidDataFormat.
  EXPECT_THROW(info.CheckPublicKey(keyInfo), Xe::XeException);
  EXPECT_THROW(info.GetMd5Fingerprint(), InvalidDataFormat);
}

// A key whose module cannot read it: the algorithm comes from the blob.
struct UnknownKey : SshKeys::PublicKeyInfo {
  // With this flag set the name is read straight from the blob, so names and fingerprints work for
  // a key that would otherwise be rejected like the one above.
  UnknownKey(SeqPtr<unsigned char> blob) : PublicKeyInfo(blob, u"") { m_algorithmFromBlob = 1; }
};

TEST(PublicKeyInfo, AlgorithmFromBlobForUnreadableKeys) {
  std::vector<unsigned char> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'f', 'u', 't', 'u', 'r', 'e', '9', 1, 2};
  UnknownKey key(View(blob));
  EXPECT_EQ(Narrow(key.GetInfoString(1)), "ssh-future9");
  EXPECT_EQ(Narrow(key.GetInfoString(0)), "ssh-future9");  // unlisted: its own name
  EXPECT_EQ(Narrow(key.GetInfoString(2)), "");
  EXPECT_EQ(key.GetKeyBits(), std::make_pair(0u, 0u));
  EXPECT_EQ(key.GetMd5Fingerprint().size(), 47u);
}

TEST(PublicKeyInfo, PkAlgFromPub) {
  auto alg = [](std::vector<unsigned char> b) { return Narrow(Xe::PkAlgFromPub(View(b))); };
  EXPECT_EQ(alg({0, 0, 7}), "");
  EXPECT_EQ(alg({0, 0, 0, 0}), "");
  // Length 1000 announced, 9 bytes present.
  std::vector<unsigned char> b = {0, 0, 0x03, 0xE8, 's', 's', 'h', '-', 'r', 's', 'a', 0x07, 0xE9};
  // The announced length is cut to the nine bytes present. The seven letters come through, and
  // 0x07 and 0xE9 each turn into a question mark.
  EXPECT_EQ(alg(b), "ssh-rsa??");
  std::vector<unsigned char> longName = {0, 0, 0, 150};
  for (int i = 0; i < 150; ++i) longName.push_back(static_cast<unsigned char>('a' + i % 26));
  std::string got = alg(longName);
  // A longer name is cut to 100 characters.
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got.substr(0, 3), "abc");
}

TEST(PublicKeyInfo, CopiesShareTheCacheAndThreadsAgree) {
  XeHandle raw = nullptr;
  Xe& xe = Xe::InstanceRef();
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, u"ssh-ed25519", 0));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  RefPtr<Xe::PkPub> pub = xe.CreatePkPubFromPriv(priv.GetRef());
  datavect<unsigned char> blob;
  pub->Store(blob);

  SshKeys::PublicKeyInfo shared(View(blob), u"c");
  // Each thread writes only its own element, so the vector needs no lock. Nothing has asked for
  // the fingerprint before the threads start, so they compete for the first computation.
  std::vector<std::string> prints(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { prints[i] = Narrow(shared.GetSha256Fingerprint()); });
  for (auto& t : threads) t.join();
  for (const auto& p : prints) EXPECT_EQ(p, prints[0]);
  uint64_t k1 = 0, k2 = 0;
  // Holding this reference keeps the first cache alive, so the one made after the reset cannot
  // reuse its address and the pointer comparison below stays meaningful.
  RefPtrConst<SshKeys::PublicKeyInfo::PublicKeyInfoCache> c1 = shared.GetInfoCache(k1);
  SshKeys::PublicKeyInfo copy(shared);
  EXPECT_EQ(copy.GetInfoCache(k2).Get(), c1.Get());  // answered from the same cache
  copy.ResetInfoCache();
  EXPECT_NE(copy.GetInfoCache(k2).Get(), c1.Get());
  EXPECT_EQ(Narrow(copy.GetSha256Fingerprint()), prints[0]);
}

TEST(PublicKeyInfo, DisplayNames) {
  // The lookup is case-sensitive, and a name that is not listed is returned unchanged: "SSH-RSA"
  // stays as it is while "ssh-rsa" becomes "RSA".
  struct Case { const char16_t* alg; const char* display; } cases[] = {
      {u"ssh-rsa", "RSA"}, {u"ssh-dss", "DSA"}, {u"ecdsa-sha2-1.3.132.0.10", "ECDSA/secp256k1"},
      {u"ssh-ed25519", "Ed25519"}, {u"SSH-RSA", "SSH-RSA"}, {u"ssh-ed448", "ssh-ed448"},
  };
  for (const auto& c : cases) EXPECT_EQ(Narrow(SshKeys::PublicKeyInfo::DisplayName(c.alg)), c.display);
}

}  // namespace
