// The memory-hard derivation against vectors frozen from a separate Python
// implementation (tests/crypto/busybeaver_port.py, which checks itself
// against the same table), single instructions of the mixing machine, and
// the password check in both stored forms.
#include "crypto/BusyBeaver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/crypto/XeTestText.h"

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// Runs one whole derivation with an empty hook and returns the 64 output bytes as hex, ready to
// compare with a frozen text.
std::string Derive(const std::vector<unsigned char>& salt, const std::vector<unsigned char>& pass, uint32_t steps) {
  unsigned char out[64];
  BusyBeaver bb(steps);
  bb.Run(salt.data(), static_cast<uint32_t>(salt.size()), pass.data(), static_cast<uint32_t>(pass.size()), out, {});
  return ToHexText(std::vector<unsigned char>(out, out + 64));
}

struct Vector {
  std::vector<unsigned char> salt, pass;
  uint32_t steps;
  const char* hex;
};

// Counts up from the first value; the cast wraps past 0xFF. Range(0xA0, 16) gives 0xA0 to 0xAF.
std::vector<unsigned char> Range(int from, int count) {
  std::vector<unsigned char> v;
  for (int k = 0; k < count; ++k) v.push_back(static_cast<unsigned char>(from + k));
  return v;
}

std::vector<unsigned char> Alternating(int pairs) {
  std::vector<unsigned char> v;
  for (int k = 0; k < pairs; ++k) v.insert(v.end(), {0x00, 0xff});
  return v;
}

// Keep in step with CASES in busybeaver_port.py.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> v = {
      {Bytes("0123456789abcdef"), Bytes(""), 0,
       "1c777d19c0061a5fab18da2da89c6f386c6f59092f1e2b2f44f7e6287ba1e655535ef59fa0e45355e2cd618b217b2aef5a6a5e9aeb64c174584055d2b550888c"},
      {Bytes("0123456789abcdef"), Bytes("password"), 0,
       "5669ad4d7cc7056243e50e180f44d78bb80f0705db7d0f0098e628541dcc2853d57337c6f026455f78685c554114be770044d2bb903f8366d785c5b3ffd38744"},
      {Bytes("0123456789abcdef"), Bytes("password"), 1,
       "b8ee3a0446f4ac235b6df1e398e14249e9dfe45e3deba2b8657fb6c8e977b06f7bcefd28bf85eb3ed1ffde78c1fdcd250216d42d4b6e91ef3774917e9d71f62d"},
      {Bytes("0123456789abcdef"), Bytes("password"), 1000,
       "8fc9f678e918c35fd3857e4fbbd7ecdb69aa0f3e5254f2bbc8dd5e53f017135c73de2b573fbccf984c69569b1b304b4acfae063dd3f20ab4b44295c43af0fbb1"},
      {Bytes("salt-of-31-bytes-for-the-check"), Bytes("correct horse battery staple"), 4096,
       "38c03efc8b652451d527ee16b9fe6dd63e54cff9618775e4de83126aebb308c7c7030b323024ebe8fd3d1b5e8744668c0873221afe53cf44c39a5bb2d5c657ca"},
      {Range(0, 24), Alternating(40), 65536,
       "5d6958b71664506b80d16915e2d77296fd7c76b2b23ee2ef6d85f70358cf884e6b64907914988bca7149b3a61efe428107b29e17319cc274a299a6c2389eee11"},
  };
  return v;
}

TEST(BusyBeaver, FrozenVectors) {
  for (const Vector& v : Vectors()) EXPECT_EQ(Derive(v.salt, v.pass, v.steps), v.hex) << "steps " << v.steps;
}

// Each variant differs from the base in one low bit: '0' to '1' in the salt, 'd' to 'e' in the
// passphrase, 1000 to 1001 steps. The repeat with equal input shows that the result depends on
// nothing else.
TEST(BusyBeaver, EveryInputBitCounts) {
  const std::string base = Derive(Bytes("0123456789abcdef"), Bytes("password"), 1000);
  EXPECT_EQ(Derive(Bytes("0123456789abcdef"), Bytes("password"), 1000), base);
  EXPECT_NE(Derive(Bytes("1123456789abcdef"), Bytes("password"), 1000), base);
  EXPECT_NE(Derive(Bytes("0123456789abcdef"), Bytes("passwore"), 1000), base);
  EXPECT_NE(Derive(Bytes("0123456789abcdef"), Bytes("password"), 1001), base);
}

TEST(BusyBeaver, HookRunsOnceAfterThePassphraseWasFed) {
  int calls = 0;
  unsigned char out[64];
  std::vector<unsigned char> salt = Bytes("0123456789abcdef"), pass = Bytes("password");
  // Zero steps with this salt and passphrase is the second frozen vector, whose text is the
  // expected result below.
  BusyBeaver bb(0);
  bb.Run(salt.data(), 16, pass.data(), 8, out, [&] {
    ++calls;
    std::memset(pass.data(), 0, pass.size());  // wiping it here must not change the result
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ToHexText(std::vector<unsigned char>(out, out + 64)), Vectors()[1].hex);
}

// Memory for running Mix alone, without the derivation around it. Both buffers start as zeros, so
// a byte that a test leaves alone reads as 0x00, and Mix changes them in place for the checks. Dat
// copies out n bytes of D; at + n must stay within the buffer.
struct Buffers {
  std::vector<unsigned char> P = std::vector<unsigned char>(BusyBeaver::kBufferSize, 0);
  std::vector<unsigned char> D = std::vector<unsigned char>(BusyBeaver::kBufferSize, 0);
  void Mix(uint32_t steps, uint32_t n) { BusyBeaver::Mix(P.data(), D.data(), steps, n); }
  std::vector<unsigned char> Dat(size_t at, size_t n) const { return {D.begin() + at, D.begin() + at + n}; }
};

TEST(BusyBeaverMachine, ExchangeReadsBigEndianAndWritesLittleEndian) {
  Buffers m;
  m.P[0] = 0x32;  // exchange, big-endian reads, operand relative, 3 words
  m.P[1] = 0x01;  // operand 0x0100: words at 256
  for (int k = 0; k < 8; ++k) {
    m.D[4 + k] = static_cast<unsigned char>(0x01 + k);
    m.D[256 + k] = static_cast<unsigned char>(0x11 + k);
  }
  m.Mix(1, 1);
  // An exchange leaves its opcode byte alone and adds one to the byte after it.
  EXPECT_EQ(m.P[0], 0x32);
  EXPECT_EQ(m.P[1], 0x02);
  // dst gets A, src gets the complement of v, both byte-reversed.
  EXPECT_EQ(ToHexText(m.Dat(4, 8)), "1817161514131211");
  // Read big-endian, 01 to 08 is 0x0102030405060708; its complement 0xfefdfcfbfaf9f8f7, stored
  // lowest byte first, starts with f7.
  EXPECT_EQ(ToHexText(m.Dat(256, 8)), "f7f8f9fafbfcfdfe");
  // The other two words were zero: src gets all ones, dst zero.
  EXPECT_EQ(ToHexText(m.Dat(264, 8)), "ffffffffffffffff");
  EXPECT_EQ(ToHexText(m.Dat(12, 8)), "0000000000000000");
}

TEST(BusyBeaverMachine, ComplementWhenTheOperandPointsAtTheGroup) {
  Buffers m;
  m.P[0] = 0x02;  // little-endian reads, 3 words
  m.P[1] = 0x04;  // operand 4 = a + 4
  for (int k = 0; k < 8; ++k) m.D[4 + k] = static_cast<unsigned char>(0x01 + k);
  m.Mix(1, 1);
  // Reading little-endian goes with writing big-endian: the 01 at offset 4 ends as fe at 11, and
  // the 08 at 11 as f7 at 4.
  EXPECT_EQ(ToHexText(m.Dat(4, 8)), "f7f8f9fafbfcfdfe");
  EXPECT_EQ(ToHexText(m.Dat(12, 8)), "ffffffffffffffff");
  // Three words from 4 end at 4 + 3 * 8 = 28, the first byte that has to stay untouched.
  EXPECT_EQ(ToHexText(m.Dat(28, 8)), "0000000000000000");  // only f = 3 words
}

TEST(BusyBeaverMachine, JumpSwapsTheBuffersOnlyFromTheThreshold) {
  // With a threshold of 0 the first jump already swaps, so the second step runs D[16]; with 2 it
  // does not, and the second step runs P[16]. The byte at 16 that has grown by one tells which
  // buffer was the program.
  for (uint32_t n : {0u, 2u}) {
    Buffers m;
    m.P[0] = 0x22;  // jump, operand relative to a = 0
    m.P[1] = 0x10;  // to 16
    m.D[16] = 0x44;  // a jump as well when D has become the program
    m.Mix(2, n);
    // A jump adds one to both its opcode byte and the byte after it.
    EXPECT_EQ(m.P[0], 0x23);
    EXPECT_EQ(m.P[1], 0x11);
    if (n == 0) {
      EXPECT_EQ(m.D[16], 0x45);
      EXPECT_EQ(m.P[16], 0x00);
    } else {
      EXPECT_EQ(m.D[16], 0x44);
      EXPECT_EQ(m.P[16], 0x01);  // 0x00 is a jump too
    }
  }
}

TEST(BusyBeaverMachine, GroupCrossingTheEndRestartsWithoutCountingAStep) {
  Buffers m;
  m.P[0] = 0x00;  // jump, little-endian operand
  m.P[1] = 0xFA;
  m.P[2] = 0xFF;  // to 65530
  // The words would run from 65534 to 65530 + 4 + 16 * 8 = 65662, beyond the last 16-bit offset,
  // 65535.
  m.P[65530] = 0x0F;  // 16 words do not fit: restart at 0
  // A threshold of 100 is out of reach in two steps, so no swap moves the program out of P.
  m.Mix(2, 100);
  // The group that did not fit still has its second byte raised, though it uses up no step.
  EXPECT_EQ(m.P[65531], 0x01);
  EXPECT_EQ(m.P[0], 0x02);  // +1 by the jump, +1 by the restart
  EXPECT_EQ(m.P[1], 0xFC);  // the second counted step ran at 0
}

// Feeds the base class a stored digest, given as hex, and a pepper of 16 bytes. The pepper is
// static so that the returned pointer stays valid after the call.
class TestPassword : public IrreversiblePassword {
 public:
  explicit TestPassword(const std::string& hex) {
    for (unsigned char b : FromHex(hex)) m_digest.push_back(b);
  }
  const unsigned char* GetPepper() const override {
    static const std::vector<unsigned char> pepper = Range(0xA0, 16);
    return pepper.data();
  }
};

bool Check(const std::string& digestHex, const std::string& password) {
  TestPassword p(digestHex);
  return p.EqualsB(reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

// Digests of 36 and 40 bytes are the two forms; lengths of 0, 35 and 41 fail even with the right
// password.
TEST(IrreversiblePassword, BothStoredForms) {
  const std::string d36 = "000102030405060708090a0b0c0d0e0f011fe40b9998357269c08b5a11866c9c93945e62";
  const std::string d40n0 = "00010203040506074ef00c69338540bbe7f0765025a0ecac426934f223fea2de3f0882d56954b384";
  const std::string d40n1 = "0109080706050403a490f1c6122265856cda9a5c3e8785b99062dffa3e25a56b4ac8d51d93ffe1ca";
  for (const std::string& d : {d36, d40n0, d40n1}) {
    EXPECT_TRUE(Check(d, "ftp-secret")) << d;
    EXPECT_FALSE(Check(d, "ftp-secreT")) << d;
    EXPECT_FALSE(Check(d, "")) << d;
  }
  EXPECT_FALSE(Check("", "ftp-secret"));
  EXPECT_FALSE(Check(d36.substr(0, 70), "ftp-secret"));  // 35 bytes
  EXPECT_FALSE(Check(d40n0 + "00", "ftp-secret"));     // 41 bytes
  EXPECT_FALSE(Check(d36, std::string(1001, 'x')));
}

}  // namespace
