// Passphrase encryption: ciphertexts frozen from a separate Python
// implementation (tests/crypto/aesphm_port.py, which recomputes them), the
// format's padding and length rules, tampering, salts and work factors.
#include "crypto/AesPhm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/WException.h"
#include "tests/crypto/XeTestText.h"

namespace {

// One fixed case. The hex text serves twice: it is the expected ciphertext, and the salt cut out
// of it makes the encryption repeatable.
struct Frozen {
  std::string pass, plain;
  int w;
  const char* hex;
};

// In the order of vectors() in aesphm_port.py; every hex text follows
// "// frozen" so that the port can find them.
const std::vector<Frozen>& Current() {
  static const std::vector<Frozen> v = {
      {"secret", "", 0,
       // frozen
       "0000000000101112131415161718191a1b1c1d1e1f926e95bf80ee67d8883c8c3792c8a8efbb595ffc975510b10b816f24bb967b9ed8cc9ac6782a63b8c042a4ee0b0e72b738540d290e85d91c189cf70465cd0a96"},
      {"secret", "fifteen bytes!!", 0,
       // frozen
       "0000000000101112131415161718191a1b1c1d1e1f3e0413541b91f0df8168fa3fed5d8020ced832c32c44206d4cadd625311f3c45df674e4d9e4c9bfb2c94183b16b3b72e23b487e4757e2fc185543aa6bf301a5c"},
      {"secret", "sixteen bytes!!!", 0,
       // frozen
       "0000000000404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5ea848d299aced4c2246ce0139d4a7143c90a4cf04f0ac40c175eca496d6be2c1010b40b1efd6a99451777cd6760155cf384ab417c342f29a763fc1154b09a7823cfc1ffa08c92f5a975015780653c715c"},
      {"", "no passphrase", 0,
       // frozen
       "0000000000101112131415161718191a1b1c1d1e1f1f6ebb9e329136ad6ec0652c4f7631835bc52a94016dffe0996098bc910bc7ccf093269d75af6fc8ab29e509ce0d65eca2ba3877618ffdd3273a6178fc53e298"},
      {"hard", "memory-hard", 4,
       // frozen
       "0000000011101112131415161718191a1b1c1d1e1fede2bcc932a971177e7b493e2b3d4d1583056685518dca51bc1df7ec2eadbdf16589d7403762ed6e24d2beb2181c58b58be5dd8f57404d9e9094df7135bd3d6a"},
  };
  return v;
}

// Flags 0x50: bit 0 clear, so the plain HMAC derivation although bits 2-6
// say 20.
const char* kFlags50 =
    // frozen
    "0000000050101112131415161718191a1b1c1d1e1fe6c1914b943d430a21a843aedefb84a15c80e8180193148ab0bc32b52fd3288f2ca63b90b01c52702ebc3280e92a0741ef0cf669567037b680e7161a6f2acb90";

// Legacy format: AES-256-CFB of a 5-byte filler and the plaintext, 8 salt
// bytes, an HMAC-SHA-1 tag.
const char* kLegacy =
    // frozen
    "4b44b595aaa7ca9d1aff4384c9c2d17a216f045e29895b7a117749e2e9e310a628f4785173616c7473616c7478108f82ab93b9e8fee6676259e0125778bb43ae";

// Holds the passphrase in the form AesPhm takes. An empty one leaves the block unset instead of
// storing zero bytes, as in the fourth frozen vector.
struct Pass {
  explicit Pass(const std::string& s) {
    if (!s.empty()) block.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()), u"test");
  }
  RandomCryptBlock<datavect<unsigned char>> block;
};

// Sizes the buffer for the largest result, then trims it to the length AesPhm::Encrypt returned,
// since padding and salt length decide the real size.
std::vector<unsigned char> Encrypt(const std::string& pass, const std::string& plain, int w, AesPhm::SaltJar& jar) {
  Pass p(pass);
  std::vector<unsigned char> out(AesPhm::MaxCiphertextLen(plain.size()));
  uint32_t n = AesPhm::Encrypt(p.block, out.data(),
                               SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), w, jar);
  out.resize(n);
  return out;
}

// {ok, plaintext}
std::pair<bool, std::string> Decrypt(const std::string& pass, const std::vector<unsigned char>& in, int maxW,
                                     AesPhm::SaltJar* jarOut = nullptr) {
  Pass p(pass);
  AesPhm::SaltJar jar;
  // The extra byte keeps the buffer non-empty for empty input, so data() has a real address to
  // give.
  std::vector<unsigned char> out(in.size() + 1);
  auto [ok, n] = AesPhm::Decrypt(p.block, out.data(), jar, View(in), maxW);
  // Copied out whether or not decryption succeeded, so a test can see the salt of a failed one
  // too.
  if (jarOut) *jarOut = jar;
  return {ok, ok ? std::string(out.begin(), out.begin() + n) : std::string()};
}

// Makes a jar that replays the given salt in place of a random one.
AesPhm::SaltJar Stored(const std::vector<unsigned char>& salt) {
  AesPhm::SaltJar j;
  j.m_saltType = AesPhm::SaltJar::Stored;
  for (unsigned char b : salt) j.m_storedSalt.push_back(b);
  return j;
}

TEST(AesPhm, MatchesTheSeparateImplementation) {
  for (const Frozen& f : Current()) {
    SCOPED_TRACE(f.plain);
    const std::vector<unsigned char> want = FromHex(f.hex);
    // Recovers the salt length from the total: 5 bytes of head, 16 to 31 of salt, whole 16-byte
    // blocks and 48 closing bytes. Taking off 69 = 5 + 16 + 48 leaves the salt's excess over 16
    // plus whole blocks. For 85 bytes, 16 % 16 = 0 gives 16; for 116, 47 % 16 = 15 gives 31.
    const size_t s = 16 + (want.size() - 69) % 16;
    AesPhm::SaltJar jar = Stored(std::vector<unsigned char>(want.begin() + 5, want.begin() + 5 + s));
    EXPECT_EQ(ToHexText(Encrypt(f.pass, f.plain, f.w, jar)), f.hex);
    EXPECT_EQ(Decrypt(f.pass, want, 25), std::make_pair(true, f.plain));
  }
  // A limit of 0 is enough here, because with bit 0 clear the 20 in the flags asks for no
  // memory-hard work.
  EXPECT_EQ(Decrypt("secret", FromHex(kFlags50), 0), std::make_pair(true, std::string("flags 0x50")));
  EXPECT_EQ(Decrypt("old secret", FromHex(kLegacy), 0),
            std::make_pair(true, std::string("legacy plaintext of some length")));
  EXPECT_FALSE(Decrypt("old secreT", FromHex(kLegacy), 0).first);
}

TEST(AesPhm, LengthsAndPadding) {
  // Empty: 16 bytes of padding, 85 in all with a 16-byte salt.
  EXPECT_EQ(FromHex(Current()[0].hex).size(), 85u);
  AesPhm::SaltJar random16;
  EXPECT_EQ(Encrypt("x", "", 0, random16).size(), 85u);
  EXPECT_EQ(Encrypt("x", std::string(15, 'a'), 0, random16).size(), 85u);  // one padding byte
  EXPECT_EQ(Encrypt("x", std::string(16, 'a'), 0, random16).size(), 101u);  // a whole block of it
  AesPhm::SaltJar randomLength;
  randomLength.m_saltType = AesPhm::SaltJar::RandomLength;
  std::vector<size_t> seen;
  for (int k = 0; k < 64; ++k) {
    auto c = Encrypt("x", "abc", 0, randomLength);
    ASSERT_GE(c.size(), 85u);
    // Three bytes pad to one block, so only the salt varies: 5 + 16 + 16 + 48 = 85 up to 5 + 31 +
    // 16 + 48 = 100.
    ASSERT_LE(c.size(), 100u);
    ASSERT_EQ(Decrypt("x", c, 0), std::make_pair(true, std::string("abc")));
    seen.push_back(c.size());
  }
  std::sort(seen.begin(), seen.end());
  // unique drops only neighbouring repeats, hence the sort. At least five of the sixteen possible
  // lengths have to turn up in 64 tries.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
  EXPECT_EQ(AesPhm::MaxCiphertextLen(0), 100u);
  // A length this close to the 32-bit limit is refused with an exception.
  EXPECT_THROW(AesPhm::MaxCiphertextLen(UINT32_MAX - 100U), StrEnsureFailed);
}

TEST(AesPhm, EveryChangedByteFailsAndFailuresLookAlike) {
  const std::vector<unsigned char> good = FromHex(Current()[1].hex);
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<unsigned char> bad = good;
    // Flips the lowest bit, in turn, of the head, the flags, the salt, the encrypted text and the
    // closing bytes. At byte 4 the flags go from 0x00 to 0x01, which sets the bit for the
    // memory-hard derivation.
    bad[i] ^= 0x01;
    ASSERT_EQ(Decrypt("secret", bad, 25), std::make_pair(false, std::string())) << "byte " << i;
  }
  EXPECT_FALSE(Decrypt("secreT", good, 25).first);
  // 84 bytes are never read as the current format (only the legacy attempt
  // runs, and fails); neither is a cut ciphertext.
  EXPECT_FALSE(Decrypt("secret", std::vector<unsigned char>(good.begin(), good.begin() + 84), 25).first);
  EXPECT_FALSE(Decrypt("secret", std::vector<unsigned char>(good.begin(), good.end() - 1), 25).first);
  EXPECT_FALSE(Decrypt("secret", {}, 25).first);
}

TEST(AesPhm, SaltJarKeepsTheSaltOfWhatItRead) {
  const std::vector<unsigned char> c = FromHex(Current()[2].hex);  // 31-byte salt
  AesPhm::SaltJar jar;
  ASSERT_TRUE(Decrypt("secret", c, 0, &jar).first);
  EXPECT_EQ(jar.m_saltType, uint32_t{AesPhm::SaltJar::Stored});
  // The salt starts after the five head bytes, so its 31 bytes end before offset 36.
  EXPECT_EQ(ToHexText(Vec(jar.m_storedSalt)), ToHexText(std::vector<unsigned char>(c.begin() + 5, c.begin() + 36)));
  // With the kept salt, the same passphrase and text give the same bytes again.
  EXPECT_EQ(ToHexText(Encrypt("secret", "sixteen bytes!!!", 0, jar)), Current()[2].hex);
  // Kept even when a later check fails.
  AesPhm::SaltJar jar2;
  EXPECT_FALSE(Decrypt("wrong", c, 0, &jar2).first);
  EXPECT_EQ(jar2.m_saltType, uint32_t{AesPhm::SaltJar::Stored});
  EXPECT_EQ(jar2.m_storedSalt.size(), 31u);
  AesPhm::SaltJar bad;
  bad.m_saltType = AesPhm::SaltJar::Stored;
  bad.m_storedSalt.resize(15);
  EXPECT_THROW(Encrypt("x", "", 0, bad), StrEnsureFailed);
  bad.m_saltType = 9;
  EXPECT_THROW(Encrypt("x", "", 0, bad), StrEnsureFailed);
}

TEST(AesPhm, WorkFactorLimits) {
  AesPhm::SaltJar jar;
  const std::vector<unsigned char> c = Encrypt("pw", "key bytes", 20, jar);
  // 0x51 is 20 << 2 with bit 0 set: bits 2 to 6 hold the work factor, bit 0 picks the memory-hard
  // derivation.
  EXPECT_EQ(c[4], 0x51);
  EXPECT_EQ(Decrypt("pw", c, 25), std::make_pair(true, std::string("key bytes")));
  // The passphrase is right here; the factor of 20 over the caller's limit is what makes it fail.
  EXPECT_FALSE(Decrypt("pw", c, 19).first);
  EXPECT_FALSE(Decrypt("pw", c, 0).first);
  // A crafted flags byte asking for 2^31 steps is refused before deriving.
  std::vector<unsigned char> crafted = c;
  // 0x7D keeps bit 0 and sets bits 2 to 6 to 31, the largest factor they can hold.
  crafted[4] = 0x7D;
  EXPECT_FALSE(Decrypt("pw", crafted, 25).first);
}

}  // namespace
