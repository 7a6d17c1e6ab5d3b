// Public and private keys: SSH public-key blobs, SSH signature blobs, the
// stored private-key form (PKCS#8 DER) and key generation.
#include "modules/xe/XeInternal.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace xe {
namespace {

enum class Kind { Rsa, Dsa, Ec, Ed25519 };

// The key algorithms, in the order XePkEnum lists them.
struct KeyAlgDef {
  // The name in SSH blobs and in the interface. KeyObj finds its row by kind and curve, so no two
  // rows may share both.
  const char* name;
  Kind kind;
  const EcCurve* curve;  // Kind::Ec only
};
constexpr KeyAlgDef kKeyAlgs[] = {
    {"ssh-rsa", Kind::Rsa, nullptr},
    {"ssh-dss", Kind::Dsa, nullptr},
    {kEcCurves[0].keyAlg, Kind::Ec, &kEcCurves[0]},
    {kEcCurves[1].keyAlg, Kind::Ec, &kEcCurves[1]},
    {kEcCurves[2].keyAlg, Kind::Ec, &kEcCurves[2]},
    {kEcCurves[3].keyAlg, Kind::Ec, &kEcCurves[3]},
    {"ssh-ed25519", Kind::Ed25519, nullptr},
};
// The rows above index the curves one by one; a fifth curve would otherwise be parsed by
// CurveOfKeyAlg and yet have no name in KeyAlg.
static_assert(std::size(kEcCurves) == 4, "every curve has its key algorithm above");

// The signature algorithms in the module's order of preference (XePkEnum's
// list and each key's own list follow it), with their digests.
struct SigAlgDef {
  const char* name;
  Kind kind;
  const EcCurve* curve;  // Kind::Ec only
  const char* md;        // null: the algorithm hashes by itself (Ed25519)
};
constexpr SigAlgDef kSigAlgs[] = {
    {"rsa-sha2-512", Kind::Rsa, nullptr, "SHA2-512"},
    {"rsa-sha2-256", Kind::Rsa, nullptr, "SHA2-256"},
    {"ssh-ed25519", Kind::Ed25519, nullptr, nullptr},
    {kEcCurves[3].keyAlg, Kind::Ec, &kEcCurves[3], kEcCurves[3].md},
    {kEcCurves[2].keyAlg, Kind::Ec, &kEcCurves[2], kEcCurves[2].md},
    {kEcCurves[1].keyAlg, Kind::Ec, &kEcCurves[1], kEcCurves[1].md},
    {kEcCurves[0].keyAlg, Kind::Ec, &kEcCurves[0], kEcCurves[0].md},
    {"ssh-rsa", Kind::Rsa, nullptr, "SHA1"},
    {"ssh-dss", Kind::Dsa, nullptr, "SHA1"},
};

// Returns null for names that are not EC key algorithms. ParseBlob and XePkPrivGenerate call it
// after ruling out the other kinds, so null means an unsupported algorithm there.
const EcCurve* CurveOfKeyAlg(std::string_view alg) {
  for (const auto& c : kEcCurves)
    if (alg == c.keyAlg) return &c;
  return nullptr;
}

// The size limits in bits, applied alike to generated, stored and received RSA keys.
constexpr int kRsaMinBits = 1024;
constexpr int kRsaMaxBits = 16384;
// The width of the DSA subgroup order, and so of r and of s in a signature: 2 * 20 = 40 bytes
// together.
constexpr int kDsaQBytes = 20;

// A libcrypto key with its place in the SSH tables. Classify must have set kind and curve before
// the name, signature or blob functions are used; curve stays null unless kind is Ec.
struct KeyObj : HandleBase {
  KeyObj(Tag t) : HandleBase(t) {}
  PkeyPtr pkey;
  Kind kind = Kind::Rsa;
  const EcCurve* curve = nullptr;

  // Comparing curve pointers is enough because both sides point into kEcCurves or are null.
  bool Has(Kind k, const EcCurve* c) const { return k == kind && c == curve; }
  const char* KeyAlg() const {
    for (const auto& a : kKeyAlgs)
      if (Has(a.kind, a.curve)) return a.name;
    return "";
  }
  // An RSA key matches three rows, rsa-sha2-512, rsa-sha2-256 and ssh-rsa in that order; the other
  // kinds match one. SigAlgArg checks requested names against this list.
  std::string SigAlgs() const {
    return NameList(kSigAlgs, [&](const SigAlgDef& a) { return Has(a.kind, a.curve) ? a.name : nullptr; });
  }
  DWORD Bits() const { return kind == Kind::Ed25519 ? 256 : static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get())); }
  DWORD SecurityBits() const { return static_cast<DWORD>(EVP_PKEY_get_security_bits(pkey.get())); }
  // Security bits fill the upper half and key bits the lower: 128 and 3072 give
  // 0x0000008000000C00. The cast comes before the shift because shifting a 32-bit value by 32 is
  // undefined.
  ULONGLONG Info() const { return (ULONGLONG(SecurityBits()) << 32) | Bits(); }
};

// Public and private objects have the same fields and differ by tag, so that a handle shows which
// of the two it is.
struct PubObj : KeyObj {
  static constexpr Tag kTag = Tag::PkPub;
  PubObj() : KeyObj(kTag) {}
};
struct PrivObj : KeyObj {
  static constexpr Tag kTag = Tag::PkPriv;
  PrivObj() : KeyObj(kTag) {}
};

// Stores the key's algorithm name and its signature algorithm list; on
// failure neither output is set.
void PutAlgs(const KeyObj& k, WCHAR** keyAlg, WCHAR** sigAlgs, const char* what) {
  NeedOut(keyAlg, what);
  NeedOut(sigAlgs, what);
  WCHAR* a = AllocText(k.KeyAlg());
  WCHAR* b = AllocText(k.SigAlgs());
  // Both texts exist before either output is written; if one is missing, the other is freed here,
  // and free accepts null.
  if (!a || !b) {
    std::free(a);
    std::free(b);
    throw std::bad_alloc();
  }
  *keyAlg = a;
  *sigAlgs = b;
}

void PutKeyBits(const KeyObj& k, DWORD* keyBits, DWORD* securityBits, const char* what) {
  NeedOut(keyBits, what);
  NeedOut(securityBits, what);
  *keyBits = k.Bits();
  *securityBits = k.SecurityBits();
}

// Starting from null makes libcrypto allocate the number, which the returned BnPtr then owns. A
// parameter that the key lacks is an error, not a null result.
BnPtr GetBn(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, param, &bn)) FailCrypto(std::string("Xe: cannot read key parameter ") + param);
  return BnPtr(bn);
}

// Classifies a libcrypto key; fails for keys outside SSH's algorithms.
void Classify(KeyObj& k, const char* what) {
  // k must be a fresh object: the EC branch detects an unknown curve by k.curve still being null,
  // and nothing here resets it.
  EVP_PKEY* p = k.pkey.get();
  if (EVP_PKEY_is_a(p, "RSA")) {
    k.kind = Kind::Rsa;
    // Keys from ParseBlob have passed this range in CheckRsaPublic already; for generated and
    // stored keys this is where it is enforced.
    int bits = EVP_PKEY_get_bits(p);
    if (bits < kRsaMinBits || bits > kRsaMaxBits)
      Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported RSA key size");
  } else if (EVP_PKEY_is_a(p, "DSA")) {
    k.kind = Kind::Dsa;
    BnPtr q = GetBn(p, OSSL_PKEY_PARAM_FFC_Q);
    // SSH writes DSA r and s in 20 bytes each, so a key with a larger q would make signatures that
    // do not fit that form.
    if (BN_num_bytes(q.get()) != kDsaQBytes || EVP_PKEY_get_bits(p) < 1024)
      Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported DSA key size");
  } else if (EVP_PKEY_is_a(p, "EC")) {
    k.kind = Kind::Ec;
    char name[64] = {};
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len))
      Fail(XeErrInvalidDataFormat, std::string(what) + ": EC key without a named curve");
    // The group name may come as an object name such as prime256v1 or as a NIST name such as
    // P-256, so the second lookup handles what the first does not know.
    int nid = OBJ_txt2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    for (const auto& c : kEcCurves)
      if (c.nid == nid) k.curve = &c;
    if (!k.curve) Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported EC curve");
  } else if (EVP_PKEY_is_a(p, "ED25519")) {
    k.kind = Kind::Ed25519;
  } else {
    Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported key type");
  }
}

// A peer's key from the builder's parameters. DSA and EC keys pass
// libcrypto's public-key check (the range and order of y, the point on its
// curve); RSA keys are checked by CheckRsaPublic before, as libcrypto's RSA
// check runs a randomised primality test and so decides by chance.
PkeyPtr FromData(const char* type, OSSL_PARAM_BLD* bld, int selection, const char* what) {
  // A failure here is reported as bad data, since the parameters come from the blob being parsed.
  PkeyPtr key = PkeyFromParams(type, bld, selection);
  if (!key) Fail(XeErrInvalidDataFormat, std::string(what) + ": invalid public key");
  if (std::string_view(type) == "RSA") return key;
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), PropQuery()));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    // The check leaves entries in the error queue; they are dropped because the message below does
    // not use them.
    ERR_clear_error();
    Fail(XeErrInvalidDataFormat, std::string(what) + ": invalid public key");
  }
  return key;
}

// The product of the odd primes below 1000: a modulus that shares a factor
// with it is no RSA modulus.
// Made once, freed when the module is unloaded.
const BIGNUM* SmallPrimesProduct() {
  static const BnPtr product = [] {
    BnPtr p(BN_new());
    // The function has no way to report failure, and a partial product would weaken CheckRsaPublic
    // unnoticed, so running out of memory ends the process.
    if (!p || !BN_set_word(p.get(), 1)) std::abort();
    // The prime 2 is left out, as CheckRsaPublic tests for an odd modulus separately.
    for (BN_ULONG n = 3; n < 1000; n += 2) {
      bool prime = true;
      // Trial division by odd numbers up to the square root: for 9, d = 3 leaves no remainder, so
      // 9 is skipped; for 3 the loop does not run and 3 is taken as prime.
      for (BN_ULONG d = 3; d * d <= n && prime; d += 2) prime = n % d != 0;
      if (prime && !BN_mul_word(p.get(), n)) std::abort();
    }
    return p;
  }();
  return product.get();
}

// A deterministic check of an RSA public key (the same answer every time):
// the modulus is odd, of a supported size and free of small factors; the
// exponent is odd, above 1 and below the modulus.
void CheckRsaPublic(const BIGNUM* n, const BIGNUM* e, const char* what) {
  // The size is settled first, which bounds the cost of the gcd below for a modulus sent by a
  // peer.
  int bits = BN_num_bits(n);
  if (bits < kRsaMinBits || bits > kRsaMaxBits)
    Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported RSA key size");
  BnPtr g(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!g || !ctx || !BN_gcd(g.get(), n, SmallPrimesProduct(), ctx.get())) throw std::bad_alloc();
  // A gcd of 1 means that no odd prime below 1000 divides n. For the exponent, 65537 passes while
  // 1, 2 and values from n upwards are refused.
  if (!BN_is_odd(n) || !BN_is_one(g.get()) || !BN_is_odd(e) || BN_is_one(e) || BN_cmp(e, n) >= 0)
    Fail(XeErrInvalidDataFormat, std::string(what) + ": invalid public key");
}

// An SSH public-key blob as a libcrypto key.
void ParseBlob(KeyObj& k, const BYTE* blob, size_t len, const char* what) {
  // The algorithm name comes first in the blob and decides how the remaining fields are read. Each
  // branch insists on AtEnd, so bytes after the last field make the blob malformed.
  SshReader r{blob, len};
  std::string alg;
  if (!r.String(alg)) Fail(XeErrInvalidDataFormat, std::string(what) + ": malformed public-key blob");
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) throw std::bad_alloc();
  auto bad = [&] { Fail(XeErrInvalidDataFormat, std::string(what) + ": malformed " + alg + " public-key blob"); };
  if (alg == "ssh-rsa") {
    // SSH puts the exponent before the modulus. The builder keeps references to the numbers, not
    // copies, so they must live until FromData has converted the parameters.
    BnPtr e, n;
    if (!r.Mpint(e) || !r.Mpint(n) || !r.AtEnd()) bad();
    CheckRsaPublic(n.get(), e.get(), what);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    k.pkey = FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY, what);
  } else if (alg == "ssh-dss") {
    BnPtr p, q, g, y;
    if (!r.Mpint(p) || !r.Mpint(q) || !r.Mpint(g) || !r.Mpint(y) || !r.AtEnd()) bad();
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
    // The selection includes the key parameters because p, q and g travel in the blob along with
    // y.
    k.pkey = FromData("DSA", bld.get(), EVP_PKEY_PUBLIC_KEY | EVP_PKEY_KEY_PARAMETERS, what);
  } else if (alg == "ssh-ed25519") {
    const BYTE* pk = nullptr;
    size_t pkLen = 0;
    if (!r.String(pk, pkLen) || pkLen != 32 || !r.AtEnd()) bad();
    k.pkey.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", PropQuery(), pk, 32));
    if (!k.pkey) FailCrypto(std::string(what) + ": cannot load Ed25519 key");
  } else {
    const EcCurve* curve = CurveOfKeyAlg(alg);
    if (!curve) Fail(XeErrInvalidDataFormat, std::string(what) + ": unsupported key algorithm: " + alg);
    std::string id;
    const BYTE* q = nullptr;
    size_t qLen = 0;
    // The curve is named twice, in the algorithm and in this field, and both must agree.
    if (!r.String(id) || id != curve->sshId || !r.String(q, qLen) || !r.AtEnd()) bad();
    // Only the uncompressed form is accepted: the byte 04, then both coordinates. With coordLen 32
    // that is 65 bytes. The length is tested first, so q[0] exists.
    if (qLen != 1 + 2 * static_cast<size_t>(curve->coordLen) || q[0] != 0x04) bad();
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q, qLen);
    k.pkey = FromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY, what);
  }
  // The kind and curve are read back from the finished key instead of being taken from alg, so
  // received keys follow the same path as stored and generated ones.
  Classify(k, what);
}

// The SSH public-key blob of a key.
std::vector<BYTE> BlobOf(const KeyObj& k) {
  // Writes the fields in the order in which ParseBlob reads them; the two must change together.
  // XePkPubFromPriv depends on this round trip.
  SshWriter w;
  EVP_PKEY* p = k.pkey.get();
  w.String(k.KeyAlg());
  switch (k.kind) {
    case Kind::Rsa:
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_RSA_E).get());
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_RSA_N).get());
      break;
    case Kind::Dsa:
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_FFC_P).get());
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_FFC_Q).get());
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_FFC_G).get());
      w.Mpint(GetBn(p, OSSL_PKEY_PARAM_PUB_KEY).get());
      break;
    case Kind::Ec: {
      BYTE q[kMaxEcPoint];
      size_t len = 0;
      if (!EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, q, sizeof q, &len))
        FailCrypto("Xe: cannot encode EC public key");
      w.String(k.curve->sshId);
      w.String(q, len);
      break;
    }
    case Kind::Ed25519: {
      BYTE pk[32];
      size_t len = sizeof pk;
      if (!EVP_PKEY_get_raw_public_key(p, pk, &len)) FailCrypto("Xe: cannot encode Ed25519 public key");
      w.String(pk, len);
      break;
    }
  }
  // The explicit move is needed: a member of a local object would otherwise be copied on return.
  return std::move(w.out);
}

// The digest of one of the key's signature algorithms (SigAlgArg checked
// the name); null for Ed25519.
const char* DigestOfSigAlg(const KeyObj& k, std::string_view sigAlg) {
  // The key is matched as well as the name. For an RSA key, rsa-sha2-256 gives SHA2-256 and
  // ssh-rsa gives SHA1, although the key is the same.
  for (const auto& a : kSigAlgs)
    if (k.Has(a.kind, a.curve) && sigAlg == a.name) return a.md;
  return nullptr;
}

// Turns the caller's algorithm name into a checked one. Sign, Verify and SigBlobMax take the
// result as it is, so exported functions must pass names through here first.
std::string SigAlgArg(const KeyObj& k, const WCHAR* name, const char* what) {
  std::string a = NameArg(name, what);
  if (!ListHas(k.SigAlgs(), a))
    Fail(XeErrInvalidArgument, std::string(what) + ": the key does not support signature algorithm " + a);
  return a;
}

// An upper bound on what Sign returns, worked out without signing. For rsa-sha2-256 with a
// 3072-bit key it is 4 + 12 + 4 + 384 = 404 bytes.
size_t SigBlobMax(const KeyObj& k, const std::string& sigAlg) {
  size_t body = 0;
  switch (k.kind) {
    case Kind::Rsa: body = static_cast<size_t>(EVP_PKEY_get_size(k.pkey.get())); break;
    case Kind::Dsa: body = 2 * kDsaQBytes; break;
    // Each of r and s is an mpint: 4 length bytes, perhaps a sign byte, and at most coordLen
    // bytes. With coordLen 32 the body is at most 74 bytes and often shorter.
    case Kind::Ec: body = 2 * (4 + 1 + static_cast<size_t>(k.curve->coordLen)); break;
    case Kind::Ed25519: body = 64; break;
  }
  return 4 + sigAlg.size() + 4 + body;
}

struct EcSigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct DsaSigFree { void operator()(DSA_SIG* s) const { DSA_SIG_free(s); } };

// Writes the number big-endian in exactly len bytes with zeros in front; a number that needs more
// bytes is an error.
void PadBe(const BIGNUM* bn, BYTE* out, int len) {
  if (BN_bn2binpad(bn, out, len) != len) Fail(XeErrGeneral, "Xe: signature value out of range");
}

std::vector<BYTE> Sign(const KeyObj& k, const std::string& sigAlg, const BYTE* data, size_t dataLen) {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) throw std::bad_alloc();
  // A null digest name is what Ed25519 needs, since that algorithm takes the message itself and
  // not a digest chosen here.
  if (EVP_DigestSignInit_ex(md.get(), nullptr, DigestOfSigAlg(k, sigAlg), nullptr, PropQuery(), k.pkey.get(),
                            nullptr) != 1)
    FailCrypto("XePkPrivSign: cannot start signing");
  size_t len = 0;
  // The first call, without a buffer, yields the largest possible size. The second signs and sets
  // len to the real size, which can be smaller for the DER forms of DSA and ECDSA, hence the
  // resize.
  if (EVP_DigestSign(md.get(), nullptr, &len, data, dataLen) != 1) FailCrypto("XePkPrivSign: signing failed");
  std::vector<BYTE> raw(len);
  if (EVP_DigestSign(md.get(), raw.data(), &len, data, dataLen) != 1) FailCrypto("XePkPrivSign: signing failed");
  raw.resize(len);

  SshWriter w;
  // The blob is the signature algorithm's name, then one string with the signature in the form SSH
  // uses for the key's kind.
  w.String(sigAlg);
  switch (k.kind) {
    case Kind::Rsa:
    case Kind::Ed25519:
      w.String(raw.data(), raw.size());
      break;
    case Kind::Dsa: {
      // libcrypto gives DER, while SSH wants r and s side by side in 20 bytes each. The decoder
      // advances p, so it gets a copy of the pointer.
      const BYTE* p = raw.data();
      std::unique_ptr<DSA_SIG, DsaSigFree> s(d2i_DSA_SIG(nullptr, &p, static_cast<long>(raw.size())));
      if (!s) FailCrypto("XePkPrivSign: cannot decode signature");
      const BIGNUM *r, *sv;
      // r and sv still belong to s and must not be freed here.
      DSA_SIG_get0(s.get(), &r, &sv);
      BYTE rs[2 * kDsaQBytes];
      PadBe(r, rs, kDsaQBytes);
      PadBe(sv, rs + kDsaQBytes, kDsaQBytes);
      w.String(rs, sizeof rs);
      break;
    }
    case Kind::Ec: {
      const BYTE* p = raw.data();
      std::unique_ptr<ECDSA_SIG, EcSigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(raw.size())));
      if (!s) FailCrypto("XePkPrivSign: cannot decode signature");
      // For ECDSA the body is itself a sequence of two mpints, so it is built apart and then
      // wrapped as a single string.
      SshWriter inner;
      inner.Mpint(ECDSA_SIG_get0_r(s.get()));
      inner.Mpint(ECDSA_SIG_get0_s(s.get()));
      w.String(inner.out.data(), inner.out.size());
      break;
    }
  }
  return std::move(w.out);
}

// Whether an SSH signature blob over data is valid. Malformed blobs are
// simply not valid: they come from the peer.
bool Verify(const KeyObj& k, const std::string& sigAlg, const BYTE* data, size_t dataLen, const BYTE* sig,
            size_t sigLen) {
  SshReader r{sig, sigLen};
  std::string name;
  const BYTE* body;
  size_t bodyLen;
  // The blob must name the very algorithm the caller asked for: with rsa-sha2-512 requested, a
  // blob marked ssh-rsa is not valid, even for the same key.
  if (!r.String(name) || name != sigAlg || !r.String(body, bodyLen) || !r.AtEnd()) return false;

  std::vector<BYTE> raw;
  switch (k.kind) {
    case Kind::Rsa: {
      // A signature shorter than the modulus had leading zeros removed.
      size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(k.pkey.get()));
      // libcrypto expects exactly modLen bytes, so the missing zeros are put back: a 255-byte body
      // under a 2048-bit key gets one zero in front. A longer or empty body cannot be repaired and
      // is not valid.
      if (bodyLen > modLen || bodyLen == 0) return false;
      raw.assign(modLen - bodyLen, 0);
      raw.insert(raw.end(), body, body + bodyLen);
      break;
    }
    case Kind::Ed25519:
      if (bodyLen != 64) return false;
      raw.assign(body, body + bodyLen);
      break;
    case Kind::Dsa: {
      // From here r and s are turned back into the DER form that libcrypto verifies, the reverse
      // of the step in Sign.
      if (bodyLen != 2 * kDsaQBytes) return false;
      std::unique_ptr<DSA_SIG, DsaSigFree> s(DSA_SIG_new());
      BIGNUM* rb = BN_bin2bn(body, kDsaQBytes, nullptr);
      BIGNUM* sb = BN_bin2bn(body + kDsaQBytes, kDsaQBytes, nullptr);
      // DSA_SIG_set0 takes over both numbers when it succeeds; when it fails or is not reached,
      // they still belong to this code and are freed here.
      if (!s || !rb || !sb || !DSA_SIG_set0(s.get(), rb, sb)) {
        BN_free(rb);
        BN_free(sb);
        throw std::bad_alloc();
      }
      // The first call measures the encoding and the second writes it. The encoder advances p, so
      // raw.data() itself is not passed.
      int n = i2d_DSA_SIG(s.get(), nullptr);
      raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
      BYTE* p = raw.data();
      if (n <= 0 || i2d_DSA_SIG(s.get(), &p) != n) FailCrypto("XePkPubVerify: cannot encode signature");
      break;
    }
    case Kind::Ec: {
      SshReader in{body, bodyLen};
      BnPtr rb, sb;
      if (!in.Mpint(rb) || !in.Mpint(sb) || !in.AtEnd()) return false;
      std::unique_ptr<ECDSA_SIG, EcSigFree> s(ECDSA_SIG_new());
      if (!s || !ECDSA_SIG_set0(s.get(), rb.get(), sb.get())) throw std::bad_alloc();
      // The signature object owns the numbers now; without the releases they would be freed twice.
      // They come after the check, so a failed set0 leaves them to their BnPtr owners.
      rb.release();
      sb.release();
      int n = i2d_ECDSA_SIG(s.get(), nullptr);
      raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
      BYTE* p = raw.data();
      if (n <= 0 || i2d_ECDSA_SIG(s.get(), &p) != n) FailCrypto("XePkPubVerify: cannot encode signature");
      break;
    }
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) throw std::bad_alloc();
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, DigestOfSigAlg(k, sigAlg), nullptr, PropQuery(), k.pkey.get(),
                              nullptr) != 1)
    FailCrypto("XePkPubVerify: cannot start verification");
  // 1 means valid, 0 a mismatch and a negative value an error; the last two both count as not
  // valid. Clearing the queue keeps such a result out of later error messages.
  int rc = EVP_DigestVerify(md.get(), raw.data(), raw.size(), data, dataLen);
  ERR_clear_error();
  return rc == 1;
}

// Encodes the private key as PKCS#8 DER. The result is a plain vector full of key material, so
// callers must wipe it on every way out, as XePkPrivStoredSize and XePkPrivStore do.
std::vector<BYTE> StoredPriv(const KeyObj& k) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k.pkey.get());
  if (!p8) FailCrypto("XePkPrivStore: cannot encode private key");
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  SecretBytes der(n > 0 ? static_cast<size_t>(n) : 0);
  BYTE* p = der.data();
  int m = n > 0 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &p) : 0;
  // Freed before the results are checked, so that the failure path releases it as well.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0 || m != n) FailCrypto("XePkPrivStore: cannot encode private key");
  return std::vector<BYTE>(der.begin(), der.end());
}

void NeedAlgOfKey(const KeyObj& k, const std::string& alg, const char* what) {
  // The caller may name the key algorithm or one of the key's signature algorithms: an RSA key is
  // accepted as ssh-rsa and also as rsa-sha2-512.
  if (alg != k.KeyAlg() && !ListHas(k.SigAlgs(), alg))
    Fail(XeErrInvalidDataFormat, std::string(what) + ": the stored key is not a " + alg + " key");
}

void PutProviderName(EVP_PKEY* k, WCHAR** out) {
  const OSSL_PROVIDER* prov = EVP_PKEY_get0_provider(k);
  // A key that no provider serves gives an empty text, not an error.
  PutText(out, prov ? OSSL_PROVIDER_get0_name(prov) : "");
}

}  // namespace

// Used by XeKex.cpp.
void PutPkeyProviderName(EVP_PKEY* k, WCHAR** out) { PutProviderName(k, out); }

}  // namespace xe

using namespace xe;

extern "C" {

XE_EXPORT XeResult XePkEnum(WCHAR** keyAlgs, WCHAR** sigAlgs) {
  return Guard([&] {
    NeedOut(keyAlgs, "XePkEnum");
    NeedOut(sigAlgs, "XePkEnum");
    // The lists come from the fixed tables, so they show what the module implements and not what
    // the current property query offers. No XeInit is needed.
    WCHAR* a = AllocText(NameList(kKeyAlgs, [](const KeyAlgDef& d) { return d.name; }));
    WCHAR* b = AllocText(NameList(kSigAlgs, [](const SigAlgDef& d) { return d.name; }));
    if (!a || !b) {
      std::free(a);
      std::free(b);
      throw std::bad_alloc();
    }
    *keyAlgs = a;
    *sigAlgs = b;
  });
}

XE_EXPORT XeResult XePkPrivGenerate(XeHandle* priv, const WCHAR* keyAlg, DWORD bits) {
  return Guard([&] {
    NeedInit();
    NeedOut(priv, "XePkPrivGenerate");
    std::string alg = NameArg(keyAlg, "XePkPrivGenerate");
    auto k = std::make_unique<PrivObj>();
    EVP_PKEY* key = nullptr;
    if (alg == "ssh-rsa") {
      // Zero bits means 3072. The size_t type matters: EVP_PKEY_Q_keygen reads this variadic
      // argument as size_t for RSA. The other algorithms ignore bits.
      size_t b = bits ? bits : 3072;
      if (b < static_cast<size_t>(kRsaMinBits) || b > static_cast<size_t>(kRsaMaxBits))
        Fail(XeErrInvalidArgument, "XePkPrivGenerate: unsupported RSA key size");
      key = EVP_PKEY_Q_keygen(nullptr, PropQuery(), "RSA", b);
    } else if (alg == "ssh-dss") {
      // DSA takes two stages, first the domain parameters and then a key made from them. The sizes
      // 1024 and 160 agree with what Classify accepts, as 160 bits are the 20 bytes of kDsaQBytes.
      PkeyCtxPtr pc(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", PropQuery()));
      EVP_PKEY* params = nullptr;
      if (!pc || EVP_PKEY_paramgen_init(pc.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pc.get(), 1024) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc.get(), 160) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_md_props(pc.get(), "SHA1", PropQuery()) != 1 ||
          EVP_PKEY_paramgen(pc.get(), &params) != 1)
        FailCrypto("XePkPrivGenerate: cannot make DSA parameters");
      PkeyPtr pp(params);
      PkeyCtxPtr kc(EVP_PKEY_CTX_new_from_pkey(nullptr, params, PropQuery()));
      if (!kc || EVP_PKEY_keygen_init(kc.get()) != 1 || EVP_PKEY_keygen(kc.get(), &key) != 1)
        FailCrypto("XePkPrivGenerate: cannot make DSA key");
    } else if (alg == "ssh-ed25519") {
      key = EVP_PKEY_Q_keygen(nullptr, PropQuery(), "ED25519");
    } else {
      const EcCurve* curve = CurveOfKeyAlg(alg);
      if (!curve) Fail(XeErrInvalidArgument, "XePkPrivGenerate: unsupported key algorithm: " + alg);
      key = EVP_PKEY_Q_keygen(nullptr, PropQuery(), "EC", curve->group);
    }
    if (!key) FailCrypto("XePkPrivGenerate: key generation failed");
    k->pkey.reset(key);
    // Fills in kind and curve and applies the size limits. The handle is written after it, so if
    // it throws, the unique_ptr frees the key and *priv stays untouched.
    Classify(*k, "XePkPrivGenerate");
    *priv = k.release();
  });
}

XE_EXPORT XeResult XePkPrivInit(XeHandle* priv, const WCHAR* keyAlg, const BYTE* stored, DWORD storedLen,
                                ULONGLONG* info) {
  return Guard([&] {
    NeedInit();
    NeedOut(priv, "XePkPrivInit");
    NeedOut(info, "XePkPrivInit");
    NeedIn(stored, storedLen, "XePkPrivInit");
    std::string alg = NameArg(keyAlg, "XePkPrivInit");
    const BYTE* p = stored;
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(storedLen));
    // The decoder moves p past what it read. If p is not at the end, extra bytes follow the key
    // and the input is refused.
    if (!p8 || p != stored + storedLen) {
      PKCS8_PRIV_KEY_INFO_free(p8);
      ERR_clear_error();
      Fail(XeErrInvalidDataFormat, "XePkPrivInit: the stored private key is malformed");
    }
    EVP_PKEY* key = EVP_PKCS82PKEY_ex(p8, nullptr, PropQuery());
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) {
      ERR_clear_error();
      Fail(XeErrInvalidDataFormat, "XePkPrivInit: the stored private key is malformed");
    }
    auto k = std::make_unique<PrivObj>();
    k->pkey.reset(key);
    Classify(*k, "XePkPrivInit");
    // Must follow Classify, since the comparison needs the key's kind and curve. Both outputs are
    // written after this last check.
    NeedAlgOfKey(*k, alg, "XePkPrivInit");
    *info = k->Info();
    *priv = k.release();
  });
}

XE_EXPORT XeResult XePkPrivFree(XeHandle priv) {
  return Guard([&] { delete HandleOf<PrivObj>(priv, "XePkPrivFree"); });
}

XE_EXPORT XeResult XePkPrivAlgs(XeHandle priv, WCHAR** keyAlg, WCHAR** sigAlgs) {
  return Guard([&] {
    PutAlgs(*HandleOf<PrivObj>(priv, "XePkPrivAlgs"), keyAlg, sigAlgs, "XePkPrivAlgs");
  });
}

XE_EXPORT XeResult XePkPrivKeyBits(XeHandle priv, DWORD* keyBits, DWORD* securityBits) {
  return Guard([&] {
    PutKeyBits(*HandleOf<PrivObj>(priv, "XePkPrivKeyBits"), keyBits, securityBits, "XePkPrivKeyBits");
  });
}

XE_EXPORT XeResult XePkPrivStoredSize(XeHandle priv, DWORD* size) {
  return Guard([&] {
    auto* k = HandleOf<PrivObj>(priv, "XePkPrivStoredSize");
    NeedOut(size, "XePkPrivStoredSize");
    // The size is found by making the whole encoding, which is why key material has to be wiped
    // here too.
    std::vector<BYTE> v = StoredPriv(*k);
    *size = static_cast<DWORD>(v.size());
    Wipe(v.data(), v.size());
  });
}

XE_EXPORT XeResult XePkPrivStore(XeHandle priv, BYTE* buffer, DWORD* length) {
  return Guard([&] {
    auto* k = HandleOf<PrivObj>(priv, "XePkPrivStore");
    std::vector<BYTE> v = StoredPriv(*k);
    try {
      PutBytes(v, buffer, length, "XePkPrivStore");
    } catch (...) {
      // PutBytes throws for a small buffer or a null pointer; the encoding is wiped before the
      // failure travels on.
      Wipe(v.data(), v.size());
      throw;
    }
    Wipe(v.data(), v.size());
  });
}

XE_EXPORT XeResult XePkPrivMitigateSigTiming(XeHandle priv, BYTE* mitigate) {
  return Guard([&] {
    auto* k = HandleOf<PrivObj>(priv, "XePkPrivMitigateSigTiming");
    NeedOut(mitigate, "XePkPrivMitigateSigTiming");
    // RSA and DSA signing runs long modular arithmetic whose duration varies
    // with the key and the blinding values; the elliptic-curve signers run
    // fixed-schedule ladders.
    *mitigate = (k->kind == Kind::Rsa || k->kind == Kind::Dsa) ? 1 : 0;
  });
}

XE_EXPORT XeResult XePkPrivSigSize(XeHandle priv, const WCHAR* sigAlg, DWORD* size) {
  return Guard([&] {
    auto* k = HandleOf<PrivObj>(priv, "XePkPrivSigSize");
    NeedOut(size, "XePkPrivSigSize");
    // The result is the upper bound from SigBlobMax, so a buffer of this size is large enough
    // while XePkPrivSign may report fewer bytes.
    std::string a = SigAlgArg(*k, sigAlg, "XePkPrivSigSize");
    *size = static_cast<DWORD>(SigBlobMax(*k, a));
  });
}

XE_EXPORT XeResult XePkPrivSign(XeHandle priv, const WCHAR* sigAlg, const BYTE* data, DWORD dataLen, BYTE* sig,
                                DWORD* sigLen) {
  return Guard([&] {
    auto* k = HandleOf<PrivObj>(priv, "XePkPrivSign");
    NeedIn(data, dataLen, "XePkPrivSign");
    NeedOut(sigLen, "XePkPrivSign");
    std::string a = SigAlgArg(*k, sigAlg, "XePkPrivSign");
    static const BYTE kEmpty = 0;
    // The signature is made before the buffer size is checked, so a call with too small a buffer
    // still does the full signing work. For empty data, kEmpty supplies a pointer that is not
    // null.
    PutBytes(Sign(*k, a, dataLen ? data : &kEmpty, dataLen), sig, sigLen, "XePkPrivSign");
  });
}

XE_EXPORT XeResult XePkPubInit(XeHandle* pub, const BYTE* blob, DWORD blobLen, ULONGLONG* info) {
  return Guard([&] {
    NeedInit();
    NeedOut(pub, "XePkPubInit");
    NeedOut(info, "XePkPubInit");
    NeedIn(blob, blobLen, "XePkPubInit");
    auto k = std::make_unique<PubObj>();
    // Refuses malformed or unsupported blobs by throwing, in which case neither output is written
    // and the object is freed.
    ParseBlob(*k, blob, blobLen, "XePkPubInit");
    *info = k->Info();
    *pub = k.release();
  });
}

XE_EXPORT XeResult XePkPubFromPriv(XeHandle* pub, XeHandle priv) {
  return Guard([&] {
    auto* pk = HandleOf<PrivObj>(priv, "XePkPubFromPriv");
    NeedOut(pub, "XePkPubFromPriv");
    // Going through the blob gives the new object a key without the private part, and the key
    // passes the same checks as one from a peer. The private handle stays independent.
    std::vector<BYTE> blob = BlobOf(*pk);
    auto k = std::make_unique<PubObj>();
    ParseBlob(*k, blob.data(), blob.size(), "XePkPubFromPriv");
    *pub = k.release();
  });
}

XE_EXPORT XeResult XePkPubFree(XeHandle pub) {
  return Guard([&] { delete HandleOf<PubObj>(pub, "XePkPubFree"); });
}

XE_EXPORT XeResult XePkPubAlgs(XeHandle pub, WCHAR** keyAlg, WCHAR** sigAlgs) {
  return Guard([&] {
    PutAlgs(*HandleOf<PubObj>(pub, "XePkPubAlgs"), keyAlg, sigAlgs, "XePkPubAlgs");
  });
}

XE_EXPORT XeResult XePkPubKeyBits(XeHandle pub, DWORD* keyBits, DWORD* securityBits) {
  return Guard([&] {
    PutKeyBits(*HandleOf<PubObj>(pub, "XePkPubKeyBits"), keyBits, securityBits, "XePkPubKeyBits");
  });
}

XE_EXPORT XeResult XePkPubStoredSize(XeHandle pub, DWORD* size) {
  return Guard([&] {
    auto* k = HandleOf<PubObj>(pub, "XePkPubStoredSize");
    NeedOut(size, "XePkPubStoredSize");
    *size = static_cast<DWORD>(BlobOf(*k).size());
  });
}

XE_EXPORT XeResult XePkPubStore(XeHandle pub, BYTE* buffer, DWORD* length) {
  return Guard([&] {
    auto* k = HandleOf<PubObj>(pub, "XePkPubStore");
    // The blob is encoded anew from the key, not kept from XePkPubInit: needless leading zeros in
    // the numbers received are gone, so the bytes may differ from the input.
    PutBytes(BlobOf(*k), buffer, length, "XePkPubStore");
  });
}

XE_EXPORT XeResult XePkPubVerify(XeHandle pub, const WCHAR* sigAlg, const BYTE* data, DWORD dataLen,
                                 const BYTE* sig, DWORD sigLen, BYTE* valid) {
  return Guard([&] {
    auto* k = HandleOf<PubObj>(pub, "XePkPubVerify");
    NeedIn(data, dataLen, "XePkPubVerify");
    NeedIn(sig, sigLen, "XePkPubVerify");
    NeedOut(valid, "XePkPubVerify");
    // An algorithm that the key does not support is an error, whereas a malformed or wrong
    // signature is a successful call with *valid set to 0.
    std::string a = SigAlgArg(*k, sigAlg, "XePkPubVerify");
    static const BYTE kEmpty = 0;
    *valid = Verify(*k, a, dataLen ? data : &kEmpty, dataLen, sigLen ? sig : &kEmpty, sigLen) ? 1 : 0;
  });
}

XE_EXPORT XeResult XeWinCng_PkImplInEffect(XeHandle pub, WCHAR** providerName) {
  return Guard([&] {
    auto* k = HandleOf<PubObj>(pub, "XeWinCng_PkImplInEffect");
    NeedOut(providerName, "XeWinCng_PkImplInEffect");
    PutProviderName(k->pkey.get(), providerName);
  });
}

}  // extern "C"
