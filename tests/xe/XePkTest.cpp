// Public and private keys: RFC 8032 known answers, SSH blobs of keys made by
// ssh-keygen, and signatures exchanged with python3-cryptography in both
// directions.
#include "tests/xe/XeTestSupport.h"

namespace {

// Frees the key when the scope ends, including when an ASSERT returns early. A handle that was
// never filled stays null and is skipped.
struct PubH {
  XeHandle h = nullptr;
  ~PubH() { if (h) Xe().XePkPubFree(h); }
};
struct PrivH {
  XeHandle h = nullptr;
  ~PrivH() { if (h) Xe().XePkPrivFree(h); }
};

// Returns the complete SSH signature blob, or an empty one if signing fails. The buffer gets the
// size the module announces; size then goes in as the capacity and comes back as the length
// written, which may be smaller, hence the final resize.
Bytes Sign(XeHandle priv, const std::string& alg, const Bytes& data) {
  std::u16string a = U16(alg);
  DWORD size = 0;
  XeResult r = Xe().XePkPrivSigSize(priv, a.c_str(), &size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  Bytes sig(size);
  r = Xe().XePkPrivSign(priv, a.c_str(), data.data(), DWORD(data.size()), sig.data(), &size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  sig.resize(r.ok ? size : 0);
  return sig;
}

// Gives 1 for a valid signature, 0 for one that does not match and -1 when the call itself fails.
// Tests rely on telling 0 from -1. Because valid starts at 2, a successful call that never writes
// it also shows up.
int Verify(XeHandle pub, const std::string& alg, const Bytes& data, const Bytes& sig) {
  std::u16string a = U16(alg);
  BYTE valid = 2;
  XeResult r = Xe().XePkPubVerify(pub, a.c_str(), data.data(), DWORD(data.size()), sig.data(), DWORD(sig.size()), &valid);
  if (!r.ok) {
    ResultText(r);
    return -1;
  }
  return valid;
}

// Exports the private key in the form XePkPrivInit accepts, using the same steps as Sign: ask for
// the size, fill the buffer, trim it to the length reported.
Bytes StoredPriv(XeHandle priv) {
  DWORD size = 0;
  EXPECT_TRUE(Xe().XePkPrivStoredSize(priv, &size).ok);
  Bytes b(size);
  XeResult r = Xe().XePkPrivStore(priv, b.data(), &size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  b.resize(size);
  return b;
}

Bytes PubBlob(XeHandle pub) {
  DWORD size = 0;
  EXPECT_TRUE(Xe().XePkPubStoredSize(pub, &size).ok);
  Bytes b(size);
  XeResult r = Xe().XePkPubStore(pub, b.data(), &size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  b.resize(size);
  return b;
}

TEST(XePk, Ed25519Rfc8032KnownAnswers) {
  struct Case { const char* seed; const char* pub; const char* msg; const char* sig; } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // The prefix is the fixed PKCS#8 header of an Ed25519 key. Its outer length 0x2e is 46: 14
    // bytes of version, algorithm and nested octet string headers, then the 32-byte seed.
    Bytes der = Concat(Hex("302e020100300506032b657004220420"), Hex(c.seed));
    PrivH priv;
    ULONGLONG info = 0;
    XE_OK(Xe().XePkPrivInit(&priv.h, u"ssh-ed25519", der.data(), DWORD(der.size()), &info));
    // The low half of info is the key size in bits; KeysMadeBySshKeygen checks the high half too.
    EXPECT_EQ(info & 0xFFFFFFFF, 256u);
    Bytes sig = Sign(priv.h, "ssh-ed25519", Hex(c.msg));
    // The expected blob is two length-prefixed strings: the 11-byte (0x0b) algorithm name, then
    // the 64-byte (0x40) raw signature.
    Bytes expected = Concat(Hex("0000000b") , Bytes{'s', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'});
    expected = Concat(Concat(expected, Hex("00000040")), Hex(c.sig));
    // Ed25519 signatures are deterministic, so an exact comparison is possible.
    EXPECT_EQ(ToHex(sig), ToHex(expected));
    PubH pub;
    XE_OK(Xe().XePkPubFromPriv(&pub.h, priv.h));
    Bytes blob = PubBlob(pub.h);
    // The raw public key is the last field of the blob, so its final 32 bytes are the key.
    EXPECT_EQ(ToHex(Bytes(blob.end() - 32, blob.end())), c.pub);
    EXPECT_EQ(Verify(pub.h, "ssh-ed25519", Hex(c.msg), sig), 1);
  }
}

TEST(XePk, KeysMadeBySshKeygen) {
  // The sigs text is compared as a whole, so the order of the names matters as well as their
  // presence. A bits value of 0 leaves out the -b option.
  struct Case { const char* type; int bits; const char* alg; const char* sigs; DWORD keyBits; } cases[] = {
      {"rsa", 2048, "ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-rsa", 2048},
      {"ecdsa", 256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", 256},
      {"ecdsa", 384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", 384},
      {"ecdsa", 521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", 521},
      {"ed25519", 0, "ssh-ed25519", "ssh-ed25519", 256},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::string key = d.File(std::string(c.type) + std::to_string(c.bits));
    RunCmd("ssh-keygen -q -t " + std::string(c.type) + (c.bits ? " -b " + std::to_string(c.bits) : "") +
           " -N '' -f " + key + " >/dev/null");
    // The second field of a .pub line is the base64 key blob; od turns the decoded bytes into hex
    // text for Hex.
    Bytes blob = Hex(RunCmd("cut -d' ' -f2 " + key + ".pub | base64 -d | od -An -v -tx1"));
    PubH pub;
    ULONGLONG info = 0;
    XE_OK(Xe().XePkPubInit(&pub.h, blob.data(), DWORD(blob.size()), &info));
    WCHAR *alg = nullptr, *sigs = nullptr;
    XE_OK(Xe().XePkPubAlgs(pub.h, &alg, &sigs));
    EXPECT_EQ(TakeText(alg), c.alg);
    EXPECT_EQ(TakeText(sigs), c.sigs);
    DWORD bits = 0, sec = 0;
    XE_OK(Xe().XePkPubKeyBits(pub.h, &bits, &sec));
    EXPECT_EQ(bits, c.keyBits);
    // The info from loading must agree with XePkPubKeyBits: security strength in the upper 32
    // bits, key size in the lower 32.
    EXPECT_EQ(info, (ULONGLONG(sec) << 32) | bits);
    EXPECT_EQ(PubBlob(pub.h), blob);
  }
}

TEST(XePk, MalformedBlobsAreRefused) {
  // A well-formed blob that must load. This shows that the refusals of its shortened and extended
  // copies below come from those changes.
  Bytes ed = Concat(Hex("0000000b7373682d65643235353139 00000020"), Bytes(32, 0x11));
  PubH ok;
  ULONGLONG info;
  XE_OK(Xe().XePkPubInit(&ok.h, ed.data(), DWORD(ed.size()), &info));
  std::vector<Bytes> bad = {
      Bytes(ed.begin(), ed.end() - 1),                 // short key
      Concat(ed, Hex("00")),                           // trailing byte
      Hex("0000000773736b2d666f6f"),                   // unknown algorithm
      Hex("00000013 65636473612d736861322d6e69737470323536 00000008 6e69737470323536 00000041 04") ,  // truncated point
  };
  // A point that is not on the curve.
  Bytes offCurve = Concat(Hex("0000001365636473612d736861322d6e69737470323536000000086e6973747032353600000041 04"),
                          Bytes(64, 0x01));
  // The lengths here are right: 0x41 is 65, the 04 marker plus two 32-byte coordinates. The
  // refusal therefore has to come from checking the point itself.
  bad.push_back(offCurve);
  for (const auto& b : bad) {
    PubH p;
    XeResult r = Xe().XePkPubInit(&p.h, b.data(), DWORD(b.size()), &info);
    EXPECT_FALSE(r.ok) << ToHex(b);
    EXPECT_EQ(r.errorKind, XeErrInvalidDataFormat);
    ResultText(r);
    // A refused load must leave the handle null, or PubH would try to free it.
    EXPECT_EQ(p.h, nullptr);
  }
}

// Arguments are the mode, the algorithm, the private key as DER hex, the data as hex and, for
// verifying, the signature blob as hex. It prints the signature blob as hex, or "valid" or
// "invalid" with the exception name. DSA bodies are r and s at 20 bytes each, ECDSA bodies are two
// mpints. In mp, adding 8 before dividing leaves room for a sign byte: 0x7f takes one byte, 0x80
// takes two.
const char* kPyKeys = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, dsa, ec, ed25519, padding, utils

def rd(b):
    n = int.from_bytes(b[:4], 'big'); return b[4:4+n], b[4+n:]
def st(b): return len(b).to_bytes(4, 'big') + b
def mp(i):
    b = i.to_bytes((i.bit_length() + 8) // 8, 'big') if i else b''
    return st(b)
def mpr(b):
    v, rest = rd(b); return int.from_bytes(v, 'big'), rest
H = {'ssh-rsa': hashes.SHA1(), 'rsa-sha2-256': hashes.SHA256(), 'rsa-sha2-512': hashes.SHA512(),
     'ssh-dss': hashes.SHA1(), 'ecdsa-sha2-nistp256': hashes.SHA256(), 'ecdsa-sha2-nistp384': hashes.SHA384(),
     'ecdsa-sha2-nistp521': hashes.SHA512(), 'ecdsa-sha2-1.3.132.0.10': hashes.SHA256()}
mode, alg = sys.argv[1], sys.argv[2]
key = serialization.load_der_private_key(bytes.fromhex(sys.argv[3]), None)
data = bytes.fromhex(sys.argv[4])
if mode == 'sign':
    if isinstance(key, rsa.RSAPrivateKey): sig = key.sign(data, padding.PKCS1v15(), H[alg])
    elif isinstance(key, ed25519.Ed25519PrivateKey): sig = key.sign(data)
    else:
        r, s = utils.decode_dss_signature(key.sign(data, H[alg]) if isinstance(key, dsa.DSAPrivateKey) else key.sign(data, ec.ECDSA(H[alg])))
        sig = r.to_bytes(20, 'big') + s.to_bytes(20, 'big') if isinstance(key, dsa.DSAPrivateKey) else mp(r) + mp(s)
    print((st(alg.encode()) + st(sig)).hex())
else:
    name, rest = rd(bytes.fromhex(sys.argv[5])); body, rest = rd(rest)
    assert name.decode() == alg and not rest
    pub = key.public_key()
    try:
        if isinstance(key, rsa.RSAPrivateKey): pub.verify(body, data, padding.PKCS1v15(), H[alg])
        elif isinstance(key, ed25519.Ed25519PrivateKey): pub.verify(body, data)
        elif isinstance(key, dsa.DSAPrivateKey):
            pub.verify(utils.encode_dss_signature(int.from_bytes(body[:20], 'big'), int.from_bytes(body[20:], 'big')), data, H[alg])
        else:
            r, b2 = mpr(body); s, _ = mpr(b2); pub.verify(utils.encode_dss_signature(r, s), data, ec.ECDSA(H[alg]))
        print('valid')
    except Exception as e:
        print('invalid', type(e).__name__)
)";

TEST(XePk, SignaturesCrossCheckedWithPython) {
  struct Case { const char* keyAlg; DWORD bits; std::vector<std::string> sigAlgs; DWORD mitigate; } cases[] = {
      {"ssh-rsa", 2048, {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}, 1},
      {"ssh-dss", 0, {"ssh-dss"}, 1},
      {"ecdsa-sha2-nistp256", 0, {"ecdsa-sha2-nistp256"}, 0},
      {"ecdsa-sha2-nistp384", 0, {"ecdsa-sha2-nistp384"}, 0},
      {"ecdsa-sha2-nistp521", 0, {"ecdsa-sha2-nistp521"}, 0},
      {"ecdsa-sha2-1.3.132.0.10", 0, {"ecdsa-sha2-1.3.132.0.10"}, 0},
      {"ssh-ed25519", 0, {"ssh-ed25519"}, 0},
  };
  Bytes data = Hex("00010203 deadbeef 48656c6c6f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyAlg);
    PrivH priv;
    std::u16string ka = U16(c.keyAlg);
    XE_OK(Xe().XePkPrivGenerate(&priv.h, ka.c_str(), c.bits));
    // Neither expected value is 9, so a call that does not write its output is noticed.
    BYTE mitigate = 9;
    XE_OK(Xe().XePkPrivMitigateSigTiming(priv.h, &mitigate));
    EXPECT_EQ(mitigate, c.mitigate);
    Bytes der = StoredPriv(priv.h);
    // The stored form loads back into an equal key.
    PrivH again;
    ULONGLONG info = 0;
    XE_OK(Xe().XePkPrivInit(&again.h, ka.c_str(), der.data(), DWORD(der.size()), &info));
    EXPECT_EQ(StoredPriv(again.h), der);
    PubH pub;
    // Derived from the reloaded key, so verifying the signatures below also proves that storing
    // and loading kept the key intact.
    XE_OK(Xe().XePkPubFromPriv(&pub.h, again.h));
    for (const auto& alg : c.sigAlgs) {
      SCOPED_TRACE(alg);
      // One direction: the module signs and Python verifies. The next step reverses the roles,
      // with both sides holding the same DER key.
      Bytes mine = Sign(priv.h, alg, data);
      EXPECT_EQ(Py(kPyKeys, {"verify", alg, ToHex(der), ToHex(data), ToHex(mine)}), "valid");
      Bytes theirs = Hex(Py(kPyKeys, {"sign", alg, ToHex(der), ToHex(data)}));
      EXPECT_EQ(Verify(pub.h, alg, data, theirs), 1);
      // Other data, a flipped signature bit, or another algorithm's name do
      // not verify.
      EXPECT_EQ(Verify(pub.h, alg, Concat(data, Hex("00")), theirs), 0);
      Bytes flipped = theirs;
      // The third byte from the end lies inside the signature value, clear of the name and length
      // fields. The blob still parses, so the answer must be 0 and not -1.
      flipped[flipped.size() - 3] ^= 0x10;
      EXPECT_EQ(Verify(pub.h, alg, data, flipped), 0);
    }
    if (c.sigAlgs.size() > 1) {
      // The blob carries the name of the first algorithm while the second is asked for. That
      // counts as an invalid signature, not as a failed call.
      EXPECT_EQ(Verify(pub.h, c.sigAlgs[1], data, Sign(priv.h, c.sigAlgs[0], data)), 0);
    }
    // A signature algorithm the key does not have is an argument error.
    EXPECT_EQ(Verify(pub.h, "ssh-foo", data, Bytes()), -1);
  }
}

// An SSH mpint of an unsigned big-endian value.
Bytes Mpint(Bytes v) {
  while (!v.empty() && v[0] == 0) v.erase(v.begin());
  // An mpint is signed, so a set top bit would read as negative: 80 becomes 00 80. Leading zeros
  // were stripped first, and a value of zero ends up with no bytes and length 0.
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  uint32_t n = uint32_t(v.size());
  return Concat(Bytes{BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)}, v);
}
// The exponent comes before the modulus in an ssh-rsa blob.
Bytes RsaBlob(const Bytes& e, const Bytes& n) { return Concat(Concat(Hex("00000007 7373682d727361"), Mpint(e)), Mpint(n)); }
// Multiplies a big-endian number by k, working from the last byte and carrying upwards; what
// remains is put in front and lengthens the number. For example, FF times 997 is 254235: the byte
// becomes 1B with carry 3E1, giving 03 E1 1B.
Bytes MulSmall(Bytes v, unsigned k) {
  unsigned carry = 0;
  for (size_t i = v.size(); i-- > 0;) {
    unsigned x = v[i] * k + carry;
    v[i] = BYTE(x);
    carry = x >> 8;
  }
  while (carry) v.insert(v.begin(), BYTE(carry)), carry >>= 8;
  return v;
}

// A peer's RSA key is checked the same way every time. The first modulus is
// p*q with p-1 dividing 16(q-1): a randomised primality test finds a factor
// of it now and then and refuses it by chance.
TEST(XePk, RsaPublicKeyCheckIsDeterministic) {
  const Bytes n = Hex(
      "182154d70bd312aaa517db5a213725bd085829bc662ddc1614d105dc7345c2d05ab526dc6572a36c2ce9ee421ab4d865ec9cd5c3f107d1"
      "88198e11c75d2352bd90b81eb75c7fddb7c3c76a302011fce64206474afdded900e6b9b2ea71413e0674ff0e339168ce5aefd63d9413029"
      "ba95c48e50c23eb894f35c10da3b872d7e107");
  // The modulus has 129 bytes, so dropping the first one leaves 128 for the short variant.
  Bytes even = n, above = n, short1023(n.begin() + 1, n.end());
  // The last byte is 07, so adding 1 or 2 needs no carry into the byte before it.
  even.back() += 1;   // n + 1
  above.back() += 2;  // n + 2: odd, above the modulus
  // Setting this bit turns the first byte 21 into 61, which has seven significant bits: 127 * 8 +
  // 7 = 1023.
  short1023[0] |= 0x40;
  // Only the weak modulus is tried 300 times, since a check that refuses it by chance would need
  // repetition to show. The exponent above the modulus is odd, so the rule against even exponents
  // cannot be what refuses it.
  struct Case { const char* what; Bytes e, n; bool valid; int tries; } cases[] = {
      {"weak but well-formed", Hex("010001"), n, true, 300},
      {"exponent 3", Hex("03"), n, true, 1},
      {"even modulus", Hex("010001"), even, false, 1},
      {"modulus with a small factor", Hex("010001"), MulSmall(n, 997), false, 1},
      {"exponent 1", Hex("01"), n, false, 1},
      {"even exponent", Hex("010000"), n, false, 1},
      {"exponent above the modulus", above, n, false, 1},
      {"1023-bit modulus", Hex("010001"), short1023, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob = RsaBlob(c.e, c.n);
    int accepted = 0;
    for (int i = 0; i < c.tries; ++i) {
      PubH pub;
      ULONGLONG info = 0;
      XeResult r = Xe().XePkPubInit(&pub.h, blob.data(), DWORD(blob.size()), &info);
      // Read before ResultText is given the result, the order the other tests keep as well.
      INT kind = r.errorKind;
      std::string text = ResultText(r);
      if (r.ok) ++accepted;
      else EXPECT_EQ(kind, XeErrInvalidDataFormat) << text;
    }
    // One chance refusal in 300 tries gives 299 and fails the test.
    EXPECT_EQ(accepted, c.valid ? c.tries : 0);
  }
}

TEST(XePk, StoredKeyOfAnotherAlgorithmIsRefused) {
  PrivH priv;
  XE_OK(Xe().XePkPrivGenerate(&priv.h, u"ssh-ed25519", 0));
  Bytes der = StoredPriv(priv.h);
  PrivH other;
  ULONGLONG info;
  // The DER is intact but holds an Ed25519 key, so the named algorithm has to be checked against
  // the key inside.
  XeResult r = Xe().XePkPrivInit(&other.h, u"ssh-rsa", der.data(), DWORD(der.size()), &info);
  EXPECT_EQ(r.errorKind, XeErrInvalidDataFormat);
  ResultText(r);
  // Now the algorithm is right and the DER is one byte short, which must be refused with the same
  // error kind.
  der.pop_back();
  r = Xe().XePkPrivInit(&other.h, u"ssh-ed25519", der.data(), DWORD(der.size()), &info);
  EXPECT_EQ(r.errorKind, XeErrInvalidDataFormat);
  ResultText(r);
  WCHAR *keyAlgs = nullptr, *sigAlgs = nullptr;
  XE_OK(Xe().XePkEnum(&keyAlgs, &sigAlgs));
  TakeText(keyAlgs);
  // An exact match, so a changed order fails as well as a missing name. The key algorithm list
  // above is fetched but not compared.
  EXPECT_EQ(TakeText(sigAlgs),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-1.3.132.0.10,ecdsa-sha2-nistp521,"
            "ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-rsa,ssh-dss");
}

}  // namespace
