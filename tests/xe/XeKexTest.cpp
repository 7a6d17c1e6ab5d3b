// Key agreement: ECDH for every SSH curve and finite-field DH, each agreeing
// with python3-cryptography; refusal of unusable peer values; the mpint body
// form of shared secrets.
#include "tests/xe/XeTestSupport.h"

namespace {

struct EcdhH {
  XeHandle h = nullptr;
  ~EcdhH() { if (h) Xe().XeEcdhFree(h); }
};
struct DhH {
  XeHandle h = nullptr;
  ~DhH() { if (h) Xe().XeDhFree(h); }
};

Bytes EcdhPub(XeHandle h) {
  DWORD n = 0;
  EXPECT_TRUE(Xe().XeEcdhPubStoredSize(h, &n).ok);
  Bytes b(n);
  EXPECT_TRUE(Xe().XeEcdhPubStore(h, b.data(), &n).ok);
  b.resize(n);
  return b;
}

// The secret, or "fail: <info>" when the module reports no success.
std::string Agree(bool ecdh, XeHandle h, const Bytes& peer) {
  DWORD n = 0;
  EXPECT_TRUE((ecdh ? Xe().XeEcdhAgreedSize(h, &n) : Xe().XeDhAgreedSize(h, &n)).ok);
  Bytes s(n);
  BYTE ok = 2;
  WCHAR* info = nullptr;
  XeResult r = ecdh ? Xe().XeEcdhAgree(h, &ok, &info, s.data(), &n, peer.data(), DWORD(peer.size()))
                    : Xe().XeDhAgree(h, &ok, &info, s.data(), &n, peer.data(), DWORD(peer.size()));
  EXPECT_TRUE(r.ok) << ResultText(r);
  std::string text = TakeText(info);
  if (ok != 1) return "fail: " + text;
  EXPECT_EQ(text, "");
  s.resize(n);
  return ToHex(s);
}

const char* kPyEcdh = R"(
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
curve, peer = sys.argv[1], bytes.fromhex(sys.argv[2])
def body(b):
    b = b.lstrip(b'\0')
    return (b'\0' + b if b and b[0] & 0x80 else b).hex()
if curve == 'x25519':
    k = x25519.X25519PrivateKey.generate()
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sec = k.exchange(x25519.X25519PublicKey.from_public_bytes(peer))
else:
    c = {'P-256': ec.SECP256R1(), 'P-384': ec.SECP384R1(), 'P-521': ec.SECP521R1(), 'secp256k1': ec.SECP256K1()}[curve]
    k = ec.generate_private_key(c)
    pub = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    sec = k.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(c, peer))
print(pub.hex(), body(sec))
)";

TEST(XeKex, EcdhAgreesWithPython) {
  struct Case { const char* kex; const char* curve; size_t pubLen; } cases[] = {
      {"curve25519-sha256", "x25519", 32}, {"curve25519-sha256@libssh.org", "x25519", 32},
      {"ecdh-sha2-nistp256", "P-256", 65}, {"ecdh-sha2-nistp384", "P-384", 97},
      {"ecdh-sha2-nistp521", "P-521", 133}, {"ecdh-sha2-1.3.132.0.10", "secp256k1", 65},
  };
  WCHAR* names = nullptr;
  XE_OK(Xe().XeEcdhEnum(&names));
  std::string list = TakeText(names);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kex);
    EXPECT_NE(list.find(c.kex), std::string::npos);
    EcdhH e;
    std::u16string k = U16(c.kex);
    XE_OK(Xe().XeEcdhInit(&e.h, k.c_str()));
    Bytes pub = EcdhPub(e.h);
    EXPECT_EQ(pub.size(), c.pubLen);
    std::string out = Py(kPyEcdh, {c.curve, ToHex(pub)});
    size_t sp = out.find(' ');
    ASSERT_NE(sp, std::string::npos) << out;
    EXPECT_EQ(Agree(true, e.h, Hex(out.substr(0, sp))), out.substr(sp + 1));
  }
}

TEST(XeKex, X25519WithTheRfc7748KeyPairs) {
  // RFC 7748 section 6.1. The module's own private key is random, so the
  // peer first reproduces the RFC's shared secret of Alice and Bob and then
  // computes Alice's secret with the module's public value; the module,
  // given Alice's public key, must reach the same secret.
  EcdhH e;
  XE_OK(Xe().XeEcdhInit(&e.h, u"curve25519-sha256@libssh.org"));
  std::string out = Py(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import x25519
alice = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(
    '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a'))
bob = x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(
    'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f'))
assert alice.exchange(bob).hex() == '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742'
s = alice.exchange(x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))).lstrip(b'\0')
print((b'\0' + s if s[0] & 0x80 else s).hex())
)", {ToHex(EcdhPub(e.h))});
  EXPECT_EQ(Agree(true, e.h, Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")), out);
}

TEST(XeKex, UnusablePeerValuesFailTheAgreement) {
  EcdhH x;
  XE_OK(Xe().XeEcdhInit(&x.h, u"curve25519-sha256"));
  // RFC 7748 section 6.1: a low-order point yields the all-zero secret.
  EXPECT_EQ(Agree(true, x.h, Bytes(32, 0)).rfind("fail: ", 0), 0u);
  EXPECT_EQ(Agree(true, x.h, Bytes(31, 9)).rfind("fail: ", 0), 0u);
  EcdhH p;
  XE_OK(Xe().XeEcdhInit(&p.h, u"ecdh-sha2-nistp256"));
  Bytes offCurve = Concat(Hex("04"), Bytes(64, 1));
  EXPECT_EQ(Agree(true, p.h, offCurve), "fail: the peer's ECDH public value is not a valid point");
  XeHandle none = nullptr;
  XeResult r = Xe().XeEcdhInit(&none, u"ecdh-sha2-nistp224");
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  ResultText(r);
}

TEST(XeKex, SecretsAreMinimalMpintBodies) {
  // About one X25519 secret in 256 has a leading zero byte and half have the
  // top bit set: both sides must give the same minimal body every time. At
  // least 1500 pairs, then on until both kinds were seen (a fixed count
  // misses the leading zero about once in 350 runs; 20000 misses it with a
  // chance of about e^-78).
  int leadingZeroSeen = 0, signByteSeen = 0;
  for (int i = 0; i < 20000 && (i < 1500 || leadingZeroSeen == 0 || signByteSeen == 0); ++i) {
    EcdhH a, b;
    ASSERT_TRUE(Xe().XeEcdhInit(&a.h, u"curve25519-sha256").ok);
    ASSERT_TRUE(Xe().XeEcdhInit(&b.h, u"curve25519-sha256").ok);
    std::string sa = Agree(true, a.h, EcdhPub(b.h)), sb = Agree(true, b.h, EcdhPub(a.h));
    ASSERT_EQ(sa, sb);
    Bytes s = Hex(sa);
    ASSERT_FALSE(s.empty());
    if (s[0] == 0) {
      ASSERT_GE(s.size(), 2u);
      ASSERT_TRUE(s[1] & 0x80) << sa;
      ++signByteSeen;
    }
    if (s.size() < 32 || (s.size() == 32 && s[0] == 0)) ++leadingZeroSeen;
  }
  EXPECT_GT(signByteSeen, 0);
  EXPECT_GT(leadingZeroSeen, 0);
}

// RFC 3526 group 14.
const char* kGroup14 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

TEST(XeKex, DhAgreesWithPython) {
  Bytes p = Concat(Hex("00"), Hex(kGroup14)), g = Hex("02");
  DhH d;
  XE_OK(Xe().XeDhInit(&d.h, p.data(), DWORD(p.size()), g.data(), DWORD(g.size())));
  DWORD bits = 0;
  XE_OK(Xe().XeDhModulusBits(d.h, &bits));
  EXPECT_EQ(bits, 2048u);
  DWORD n = 0;
  XE_OK(Xe().XeDhPubStoredSize(d.h, &n));
  Bytes e(n);
  XE_OK(Xe().XeDhPubStore(d.h, e.data(), &n));
  std::string out = Py(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import dh
p, e = int(sys.argv[1], 16), int(sys.argv[2], 16)
k = dh.DHParameterNumbers(p, 2).parameters().generate_private_key()
def body(i):
    b = i.to_bytes((i.bit_length() + 8) // 8, 'big'); return b.hex()
f = k.public_key().public_numbers().y
print(body(f), body(int.from_bytes(k.exchange(dh.DHPublicNumbers(e, dh.DHParameterNumbers(p, 2)).public_key()), 'big')))
)", {kGroup14, ToHex(e)});
  size_t sp = out.find(' ');
  ASSERT_NE(sp, std::string::npos) << out;
  EXPECT_EQ(Agree(false, d.h, Hex(out.substr(0, sp))), out.substr(sp + 1));
  // 1 and p-1 are refused; so is a negative mpint.
  Bytes pm1 = p;
  pm1.back() -= 1;
  EXPECT_EQ(Agree(false, d.h, Hex("01")).rfind("fail: ", 0), 0u);
  EXPECT_EQ(Agree(false, d.h, pm1).rfind("fail: ", 0), 0u);
  EXPECT_EQ(Agree(false, d.h, Hex("ff")).rfind("fail: ", 0), 0u);
}

TEST(XeKex, DhRefusesUnusableGroups) {
  Bytes p14 = Concat(Hex("00"), Hex(kGroup14)), even = p14;
  even.back() -= 1;
  struct Case { Bytes p, g; } cases[] = {
      {Hex("00ffffffffffffffc5"), Hex("02")},  // far too small
      {even, Hex("02")},                       // even modulus
      {p14, Hex("01")},                        // generator 1
      {p14, Hex("80")},                        // negative generator
  };
  for (const auto& c : cases) {
    DhH d;
    XeResult r = Xe().XeDhInit(&d.h, c.p.data(), DWORD(c.p.size()), c.g.data(), DWORD(c.g.size()));
    EXPECT_EQ(r.errorKind, XeErrInvalidArgument) << ToHex(c.g);
    ResultText(r);
    EXPECT_EQ(d.h, nullptr);
  }
}

}  // namespace
