#include "base/CryptBlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

namespace {

void TestHmacSha1(const unsigned char* key, const unsigned char* data, uint64_t len, unsigned char* out) {
  CryptoPP::HMAC<CryptoPP::SHA1> mac(key, 16);
  mac.Update(data, static_cast<size_t>(len));
  mac.Final(out);
}

using Bytes = datavect<unsigned char>;

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

std::string Msgs(OpCx& cx) { return N(cx.Join(u"", u"|").AsSeq()); }

Bytes B(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
std::string S(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.p_), b.s_); }

// The own-cipher format under keys of its own, as the stored secrets of the
// key store use it.
class FixedKeyBlock : public CryptBlock<Bytes> {
 public:
  unsigned char keys[32];
  FixedKeyBlock() {
    for (int i = 0; i < 32; ++i) keys[i] = static_cast<unsigned char>(0xA0 + i);
  }
  bool CBB_SetCryptFromPlain(const void* p, uint64_t n, OpCx& cx) override { return Old_SetCryptFromPlain(p, n, cx); }
  bool CBB_GetPlainFromCrypt(void* d, uint64_t& n, OpCx& cx) override { return Old_GetPlainFromCrypt(d, n, cx); }
  const unsigned char* CBB_GetCipherKey() override { return keys; }
  const unsigned char* CBB_GetMacKey() override { return keys + 16; }
};

TEST(CryptBlock, SystemFormSizesAndRoundTrip) {
  struct Case {
    size_t len, stored;
  } cases[] = {{0, 16}, {15, 32}, {16, 32}, {17, 48}, {1000, 1024}};
  for (const auto& c : cases) {
    RandomCryptBlock<Bytes> b;
    std::string plain(c.len, 'p');
    b.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), u"t");
    EXPECT_EQ(c.stored, b.m_crypt.size()) << c.len;
    if (c.len) {
      EXPECT_EQ(std::string::npos, S(b.m_crypt).find(plain)) << c.len;
    }
    Bytes out;
    b.GetPlainFromCrypt(out);
    EXPECT_EQ(plain, S(out));
  }
}

TEST(CryptBlock, OwnCipherSizesAndRoundTrip) {
  struct Case {
    size_t len, stored;
  } cases[] = {{0, 36}, {15, 44}, {16, 52}, {17, 52}};
  for (const auto& c : cases) {
    RandomCryptBlock<Bytes> b(false);
    std::string plain(c.len, 'q');
    Bytes in = B(plain);
    b.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
    EXPECT_EQ(c.stored, b.m_crypt.size()) << c.len;
    Bytes out;
    b.GetPlainFromCrypt(out);
    EXPECT_EQ(plain, S(out));
    // The same keys serve every later store of the block.
    Bytes again = B("again");
    b.SetPlainOrThrow(SeqPtr<unsigned char>(again.p_, again.s_), u"t");
    b.GetPlainFromCrypt(out);
    EXPECT_EQ("again", S(out));
  }
  RandomCryptBlock<Bytes> none(false);
  none.m_crypt = B(std::string(44, 'x'));
  OpCx cx;
  Bytes out;
  EXPECT_FALSE(none.TryGetPlainFromCrypt(out, cx));
  EXPECT_EQ("RandomCryptBlock: CBB_GetPlainFromCrypt: no encryption keys", Msgs(cx));
}

// Blowfish-CBC and HMAC-SHA1 as a second implementation computes them.
TEST(CryptBlock, OwnCipherAgreesWithPythonCryptography) {
  FixedKeyBlock b;
  Bytes in = B("The secret passphrase!");
  b.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  std::string hex;
  char buf[3];
  for (uint64_t i = 0; i < b.m_crypt.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b.m_crypt[i]);
    hex += buf;
  }
  std::string script =
      "python3 -c \"\n"
      "import hmac,hashlib,binascii,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, modes\n"
      // Blowfish moved to the "decrepit" module in newer releases; Debian's
      // still has it among the primitives.
      "try:\n"
      " from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish\n"
      "except ImportError:\n"
      " from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish\n"
      "k=bytes(range(0xA0,0xC0)); c=binascii.unhexlify('" + hex + "')\n"
      "assert hmac.new(k[16:],c[20:],hashlib.sha1).digest()==c[:20]\n"
      "d=Cipher(Blowfish(k[:16]),modes.CBC(c[20:28])).decryptor()\n"
      "p=d.update(c[28:])+d.finalize()\n"
      "print(p[:-p[-1]].decode(), end='')\n\"";
  FILE* f = popen(script.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char out[256] = {};
  size_t n = fread(out, 1, sizeof out - 1, f);
  EXPECT_EQ(0, pclose(f));
  EXPECT_EQ("The secret passphrase!", std::string(out, n));
}

TEST(CryptBlock, OwnCipherRejectsEveryFlippedBit) {
  FixedKeyBlock b;
  Bytes in = B("0123456789abcdef-xyz");
  b.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  Bytes good = b.m_crypt;
  for (uint64_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      b.m_crypt = good;
      b.m_crypt[i] ^= static_cast<unsigned char>(1 << bit);
      unsigned char dest[64];
      std::memset(dest, 0x55, sizeof dest);
      uint64_t cap = sizeof dest;
      OpCx cx;
      ASSERT_FALSE(b.CBB_GetPlainFromCrypt(dest, cap, cx)) << i << ":" << bit;
      ASSERT_EQ("CryptBlockBase: Old_GetPlainFromCrypt: Integrity check failed", Msgs(cx));
      for (unsigned char d : dest) ASSERT_EQ(0x55, d);  // never written
    }
  }
}

// A block whose MAC is right but whose padding is not (as only the key's
// holder can make) is refused, and nothing of the decryption is left.
TEST(CryptBlock, OwnCipherAcceptsOnlyValidPadding) {
  for (int variant = 0; variant < 3; ++variant) {
    FixedKeyBlock b;
    // Plain text whose last block carries a bad padding, made by encrypting
    // it unpadded: the block's own padding then follows as a separate block,
    // and the block is cut before it.
    std::string body = variant == 0 ? std::string(16, '\x09')        // padding value 9
                       : variant == 1 ? std::string(15, 'a') + '\0'  // padding value 0
                                      : std::string(14, 'a') + "\x01\x02";  // 2, but the byte before is 1
    Bytes in = B(body);
    b.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
    b.m_crypt.resize(28 + 16);
    // Re-authenticate the cut block with the MAC key.
    unsigned char mac[20];
    TestHmacSha1(b.keys + 16, b.m_crypt.p_ + 20, b.m_crypt.size() - 20, mac);
    std::memcpy(b.m_crypt.p_, mac, 20);
    unsigned char dest[32];
    std::memset(dest, 0x55, sizeof dest);
    uint64_t cap = sizeof dest;
    OpCx cx;
    EXPECT_FALSE(b.CBB_GetPlainFromCrypt(dest, cap, cx)) << variant;
    EXPECT_EQ("CryptBlockBase: Old_GetPlainFromCrypt: Invalid padding length", Msgs(cx));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, dest[i]) << variant;
  }
}

TEST(CryptBlock, DestinationOneByteTooSmall) {
  RandomCryptBlock<Bytes> sys;
  Bytes in = B("abc");
  sys.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  unsigned char dest[64];
  std::memset(dest, 0x55, sizeof dest);
  uint64_t cap = sys.m_crypt.size() - 1;
  OpCx cx;
  EXPECT_FALSE(sys.CBB_GetPlainFromCrypt(dest, cap, cx));
  EXPECT_EQ("RandomCryptBlock: CBB_GetPlainFromCrypt: destination buffer too small", Msgs(cx));
  for (unsigned char d : dest) EXPECT_EQ(0x55, d);

  FixedKeyBlock own;
  own.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  cap = own.m_crypt.size() - 28 - 1;
  OpCx cx2;
  EXPECT_FALSE(own.CBB_GetPlainFromCrypt(dest, cap, cx2));
  EXPECT_EQ("CryptBlockBase: Old_GetPlainFromCrypt: Destination buffer too small", Msgs(cx2));
  for (unsigned char d : dest) EXPECT_EQ(0x55, d);
}

TEST(CryptBlock, DamagedSystemFormIsRefusedAndWiped) {
  RandomCryptBlock<Bytes> b;
  Bytes in = B("abc");
  b.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  b.m_crypt[12] ^= 0x40;  // scrambles the first block, length included
  unsigned char dest[32];
  uint64_t cap = sizeof dest;
  OpCx cx;
  EXPECT_FALSE(b.CBB_GetPlainFromCrypt(dest, cap, cx));
  for (unsigned char d : dest) EXPECT_EQ(0, d);
  b.m_crypt.resize(15);
  OpCx cx2;
  cap = sizeof dest;
  EXPECT_FALSE(b.CBB_GetPlainFromCrypt(dest, cap, cx2));
  EXPECT_EQ("RandomCryptBlock: CBB_GetPlainFromCrypt: encrypted data too short", Msgs(cx2));
}

TEST(CryptBlock, LiteralsAndAssignment) {
  CryptLiteralB lit("fixed-key", 9);
  OpCx cx;
  EXPECT_FALSE(lit.CBB_SetCryptFromPlain("x", 1, cx));
  EXPECT_EQ("CryptLiteralBase: CBB_SetCryptFromPlain: Not supported", Msgs(cx));
  Bytes out;
  lit.GetPlainFromCrypt(out);
  EXPECT_EQ("fixed-key", S(out));
  CryptLiteralW wl(u"wide");
  basic_ncstring<WCHAR> w;
  wl.GetPlainFromCrypt(w);
  EXPECT_EQ("wide", N(w.AsSeq()));

  RandomCryptBlock<Bytes> a, b(false);
  Bytes in = B("shared secret");
  a.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"t");
  b = a;  // system form into the own cipher
  b.GetPlainFromCrypt(out);
  EXPECT_EQ("shared secret", S(out));
  RandomCryptBlock<Bytes> empty;
  b = empty;
  EXPECT_TRUE(b.Empty());
  b.GetPlainFromCrypt(out);
  EXPECT_EQ(0u, out.size());

  try {
    lit.SetPlainOrThrow(SeqPtr<unsigned char>(in.p_, in.s_), u"Storing the key");
    FAIL();
  } catch (const CryptBlockError& e) {
    EXPECT_EQ("Storing the key\n- CryptLiteralBase: CBB_SetCryptFromPlain: Not supported", N(e.GetDescription()));
  }
}

// The markers are kept scrambled in the test's source and memory and
// unscrambled only where they are used, so that no copy of them exists in
// the dumped process other than the ones the test puts there.
Bytes Marker(const char* scrambled) {
  Bytes b;
  for (const char* p = scrambled; *p; ++p) b.push_back(static_cast<unsigned char>(*p ^ 0x15));
  return b;
}
const char kSecretScrambled[] = "F&vg&a8Xtg~pg8!s,t$v\"\"p'w%!q-p4";
const char kClearScrambled[] = "Vyptg8Xtg~pg8,$w'v&q!p s#%\"$-44";

// Whether the file holds the needle. A core file is mostly holes (the
// pages the process never touched): only its data regions are read, in
// chunks of fixed size that overlap by the needle's length less one, so a
// needle across two chunks is found too. Where the file system reports no
// holes the whole file counts as data.
bool FileHolds(int fd, const std::string& needle) {
  const off_t end = lseek(fd, 0, SEEK_END);
  std::vector<char> buf(1 << 20);
  const size_t keep = needle.size() - 1;
  for (off_t data = 0; data < end;) {
    data = lseek(fd, data, SEEK_DATA);
    if (data < 0) break;  // nothing but holes from here on
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    size_t have = 0;  // bytes kept from the previous chunk
    for (off_t at = data; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size() - have)));
      const ssize_t got = pread(fd, buf.data() + have, want, at);
      if (got <= 0) break;
      at += got;
      have += static_cast<size_t>(got);
      if (std::string_view(buf.data(), have).find(needle) != std::string_view::npos) return true;
      const size_t tail = std::min(keep, have);
      std::memmove(buf.data(), buf.data() + have - tail, tail);
      have = tail;
    }
    data = hole;
  }
  return false;
}

// A needle that crosses the scan's chunk boundary, one in a data region
// after a hole, and none in a file of holes and other bytes: the scan
// finds what is there and only that.
TEST(CryptBlock, CoreScanFindsNeedlesAcrossChunksAndHoles) {
  char tmpl[] = "/tmp/kro-scan-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  const std::string needle = "needle-across-the-chunk-boundary";
  std::string block(1 << 20, 'x');
  ASSERT_EQ(static_cast<ssize_t>(block.size()), pwrite(fd, block.data(), block.size(), 0));
  EXPECT_FALSE(FileHolds(fd, needle));
  // Across the end of the first 1 MiB chunk.
  ASSERT_EQ(static_cast<ssize_t>(needle.size()), pwrite(fd, needle.data(), needle.size(), (1 << 20) - 10));
  EXPECT_TRUE(FileHolds(fd, needle));
  // Only after 64 MiB of hole.
  ASSERT_EQ(static_cast<ssize_t>(block.size()), pwrite(fd, block.data(), block.size(), 0));
  ASSERT_EQ(static_cast<ssize_t>(needle.size()), pwrite(fd, needle.data(), needle.size(), 64 << 20));
  EXPECT_TRUE(FileHolds(fd, needle));
  close(fd);
}

// A secret held in a crypt block (either form) is not in a core dump of the
// process, while bytes kept in clear are (which shows the dump is read
// right).
TEST(CryptBlock, SecretAbsentFromCoreDump) {
  char tmpl[] = "/tmp/kro-core-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &rl);
    RandomCryptBlock<Bytes> own(false), sys;
    {
      Bytes s = Marker(kSecretScrambled);
      own.SetPlainOrThrow(SeqPtr<unsigned char>(s.p_, s.s_), u"t");
      sys.SetPlainOrThrow(SeqPtr<unsigned char>(s.p_, s.s_), u"t");
    }  // the plain copy is wiped here
    Bytes* clear = new Bytes(Marker(kClearScrambled));
    (void)clear;
    abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(SIGABRT, WTERMSIG(status));  // ended where the test ends it
  int core = -1;
  for (std::string name : {std::string("core"), "core." + std::to_string(pid)}) {
    core = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (core >= 0) break;
  }
  bool holdsClear = false, holdsSecret = false;
  if (core >= 0) {
    Bytes secret = Marker(kSecretScrambled), clear = Marker(kClearScrambled);
    holdsClear = FileHolds(core, S(clear));
    holdsSecret = FileHolds(core, S(secret));
    close(core);
  }
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
  if (core < 0) GTEST_SKIP() << "the system writes no core file into the working folder (core_pattern)";
  EXPECT_TRUE(holdsClear);
  EXPECT_FALSE(holdsSecret);
}

}  // namespace
