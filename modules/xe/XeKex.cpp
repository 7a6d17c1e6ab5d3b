// Key agreement: finite-field Diffie-Hellman over a group the caller gives
// (the fixed groups and group exchange) and elliptic-curve Diffie-Hellman by
// SSH key-exchange name. Public values and shared secrets travel as SSH
// mpint bodies; ECDH public values as the curve's point encoding (X25519's 32
// bytes, the NIST curves' uncompressed point).
#include "modules/xe/XeInternal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

namespace xe {

// Repeated by hand because XeInternal.h does not declare it, so the signature must match the
// definition. It stands outside the unnamed namespace, where it would declare a different
// function.
void PutPkeyProviderName(EVP_PKEY* k, WCHAR** out);

namespace {

// Both bounds are inclusive and apply to the bit length of p in XeDhInit.
constexpr int kDhMinBits = 1024;
constexpr int kDhMaxBits = 16384;

// The shared secret of own and peer, or empty when libcrypto refuses it.
SecretBytes Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, PropQuery()));
  size_t len = 0;
  // The final 0 turns off libcrypto's own peer validation: XeDhAgree has already checked the range
  // and XeEcdhAgree the curve point. The derive call with a null output only asks for the buffer
  // size needed.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  SecretBytes s(len);
  if (EVP_PKEY_derive(ctx.get(), s.data(), &len) != 1) {
    ERR_clear_error();
    return {};
  }
  // The first length is an upper bound. A DH secret with leading zero bytes can come out shorter,
  // and the unused tail must not be taken as part of the secret.
  s.resize(len);
  return s;
}

// Writes the agreement outcome: the secret as an mpint body, or success 0
// and the reason as additional information.
void PutAgreement(const SecretBytes& raw, const char* failure, BYTE* success, WCHAR** addInfo, BYTE* secret,
                  DWORD* secretLen, const char* what) {
  // Starts true, so an empty secret counts as zero too; callers that refuse a peer value pass {}
  // together with a reason.
  bool zero = true;
  for (BYTE b : raw) zero = zero && b == 0;
  if (failure || zero) {
    *success = 0;
    *secretLen = 0;
    // The specific reason wins over the zero-secret text, which is used only when the derivation
    // itself succeeded.
    if (addInfo) PutText(addInfo, failure ? failure : "the shared secret is zero");
    return;
  }
  // Turns the fixed-width value into minimal form: 00 12 34 becomes 12 34, and 00 8F 01 stays 00
  // 8F 01 because the top bit of 8F would otherwise read as a sign.
  std::vector<BYTE> body = MpintBodyFromUnsigned(raw.data(), raw.size());
  // body is an ordinary vector that does not wipe itself, so the secret is erased by hand both
  // when PutBytes throws and after a successful copy. *success is set last, once the secret has
  // been delivered.
  try {
    PutBytes(body, secret, secretLen, what);
  } catch (...) {
    Wipe(body.data(), body.size());
    throw;
  }
  Wipe(body.data(), body.size());
  *success = 1;
}

// Holds one key pair for one group. p and g are kept beside the key because each agreement needs
// them again, to check the peer's range and to build its key.
struct DhObj : HandleBase {
  static constexpr Tag kTag = Tag::Dh;
  DhObj() : HandleBase(kTag) {}
  PkeyPtr key;
  BnPtr p, g;
};

// The key exchanges over X25519 (null curve), then one over each curve of
// kEcCurves, in the order XeEcdhEnum lists them.
struct EcdhDef {
  const char* name;
  const EcCurve* curve;
};
// The first two names select the same X25519 computation. FindByName returns pointers into this
// table, which EcdhObj keeps, so it must have static lifetime.
constexpr EcdhDef kEcdh[] = {
    {"curve25519-sha256", nullptr},
    {"curve25519-sha256@libssh.org", nullptr},
    {kEcCurves[0].kexName, &kEcCurves[0]},
    {kEcCurves[1].kexName, &kEcCurves[1]},
    {kEcCurves[2].kexName, &kEcCurves[2]},
    {kEcCurves[3].kexName, &kEcCurves[3]},
};
// The entries above are indexed by hand, so a fifth curve would otherwise be left out without
// notice.
static_assert(std::size(kEcCurves) == 4, "every curve has its key exchange above");
// The length of both an X25519 public value and its shared secret.
constexpr DWORD kX25519Len = 32;

struct EcdhObj : HandleBase {
  static constexpr Tag kTag = Tag::Ecdh;
  EcdhObj() : HandleBase(kTag) {}
  PkeyPtr key;
  // Points into kEcdh and is not owned. It must be set before Curve() is called, which
  // dereferences it unchecked.
  const EcdhDef* def = nullptr;
  // The curve of a NIST-style exchange; null for X25519.
  const EcCurve* Curve() const { return def->curve; }
};

// Gives 32 bytes for X25519, or 04 followed by both coordinates for the other curves: 65 bytes for
// nistp256 and 133 for nistp521, which exactly fills buf.
std::vector<BYTE> EcdhPublic(const EcdhObj& e) {
  BYTE buf[kMaxEcPoint];
  size_t len = sizeof buf;
  // The raw-key getter reads len as the capacity, so it must start at the buffer size. The
  // octet-string getter takes the capacity separately and uses len only for its result.
  bool ok = e.Curve()
                ? EVP_PKEY_get_octet_string_param(e.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                                  &len) == 1
                : EVP_PKEY_get_raw_public_key(e.key.get(), buf, &len) == 1;
  if (!ok) FailCrypto("Xe: cannot encode the ECDH public value");
  return std::vector<BYTE>(buf, buf + len);
}

}  // namespace
}  // namespace xe

using namespace xe;

extern "C" {

// Checks the group, then generates the key pair at once, so a handle that exists always has a
// public value to send.
XE_EXPORT XeResult XeDhInit(XeHandle* dh, const BYTE* p, DWORD pLen, const BYTE* g, DWORD gLen) {
  return Guard([&] {
    NeedInit();
    NeedOut(dh, "XeDhInit");
    NeedIn(p, pLen, "XeDhInit");
    NeedIn(g, gLen, "XeDhInit");
    auto d = std::make_unique<DhObj>();
    d->p = BnFromMpintBody(p, pLen);
    d->g = BnFromMpintBody(g, gLen);
    if (!d->p || !d->g) Fail(XeErrInvalidArgument, "XeDhInit: malformed group");
    int bits = BN_num_bits(d->p.get());
    // An even modulus cannot be prime, so it is refused before any libcrypto key work.
    if (bits < kDhMinBits || bits > kDhMaxBits || !BN_is_odd(d->p.get()))
      Fail(XeErrInvalidArgument, "XeDhInit: unsupported group modulus");
    BnPtr pm1(BN_dup(d->p.get()));
    if (!pm1 || !BN_sub_word(pm1.get(), 1)) throw std::bad_alloc();
    // The generator must lie in [2, p-2]; 1 and p-1 generate only one or two distinct values.
    if (BN_cmp(d->g.get(), BN_value_one()) <= 0 || BN_cmp(d->g.get(), pm1.get()) >= 0)
      Fail(XeErrInvalidArgument, "XeDhInit: unsupported group generator");

    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) throw std::bad_alloc();
    // The builder refers to the numbers without copying them until the parameters are built, so
    // d->p and d->g must stay alive and unchanged until PkeyFromParams returns.
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, d->p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, d->g.get());
    // A private exponent of twice the group's security strength, at least
    // 256 bits, as SSH implementations choose it; full-length exponents
    // would make large groups needlessly slow.
    int privBits = bits >= 7680 ? 512 : bits >= 3072 ? 384 : bits >= 2048 ? 320 : 256;
    // By the thresholds above, a 2048-bit group gets a 320-bit exponent, a 4096-bit group 384 and
    // an 8192-bit group 512.
    OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, privBits);
    PkeyPtr params = PkeyFromParams("DH", bld.get(), EVP_PKEY_KEY_PARAMETERS);
    if (!params) Fail(XeErrInvalidArgument, "XeDhInit: the group is not usable");
    // Generating from a context made on the parameters-only key puts the new key pair in exactly
    // that group.
    PkeyCtxPtr kc(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), PropQuery()));
    EVP_PKEY* key = nullptr;
    if (!kc || EVP_PKEY_keygen_init(kc.get()) != 1 || EVP_PKEY_keygen(kc.get(), &key) != 1)
      FailCrypto("XeDhInit: key generation failed");
    d->key.reset(key);
    *dh = d.release();
  });
}

XE_EXPORT XeResult XeDhFree(XeHandle dh) {
  return Guard([&] { delete HandleOf<DhObj>(dh, "XeDhFree"); });
}

XE_EXPORT XeResult XeDhModulusBits(XeHandle dh, DWORD* bits) {
  return Guard([&] {
    auto* d = HandleOf<DhObj>(dh, "XeDhModulusBits");
    NeedOut(bits, "XeDhModulusBits");
    *bits = static_cast<DWORD>(BN_num_bits(d->p.get()));
  });
}

// Reads the value from the key on each call. The key never changes after XeDhInit, so
// XeDhPubStoredSize and XeDhPubStore agree on the length.
static std::vector<BYTE> DhPublic(DhObj* d) {
  BIGNUM* y = nullptr;
  // Because y starts null, libcrypto allocates the number and the caller owns it; yp frees it.
  if (!EVP_PKEY_get_bn_param(d->key.get(), OSSL_PKEY_PARAM_PUB_KEY, &y)) FailCrypto("Xe: cannot read DH public value");
  BnPtr yp(y);
  return MpintBody(y);
}

XE_EXPORT XeResult XeDhPubStoredSize(XeHandle dh, DWORD* size) {
  return Guard([&] {
    auto* d = HandleOf<DhObj>(dh, "XeDhPubStoredSize");
    NeedOut(size, "XeDhPubStoredSize");
    *size = static_cast<DWORD>(DhPublic(d).size());
  });
}

XE_EXPORT XeResult XeDhPubStore(XeHandle dh, BYTE* buffer, DWORD* length) {
  return Guard([&] {
    auto* d = HandleOf<DhObj>(dh, "XeDhPubStore");
    PutBytes(DhPublic(d), buffer, length, "XeDhPubStore");
  });
}

// An upper bound for sizing the buffer: a 2048-bit modulus gives 256 + 1 = 257, the extra byte
// being the mpint sign byte. XeDhAgree reports the actual length, which may be smaller.
XE_EXPORT XeResult XeDhAgreedSize(XeHandle dh, DWORD* size) {
  return Guard([&] {
    auto* d = HandleOf<DhObj>(dh, "XeDhAgreedSize");
    NeedOut(size, "XeDhAgreedSize");
    *size = static_cast<DWORD>(BN_num_bytes(d->p.get())) + 1;
  });
}

// A bad peer value still returns an ok result with *success 0, while bad arguments or a libcrypto
// loading failure return an error result. Callers must test both.
XE_EXPORT XeResult XeDhAgree(XeHandle dh, BYTE* success, WCHAR** addInfo, BYTE* secret, DWORD* secretLen,
                             const BYTE* peer, DWORD peerLen) {
  return Guard([&] {
    auto* d = HandleOf<DhObj>(dh, "XeDhAgree");
    NeedOut(success, "XeDhAgree");
    NeedOut(secretLen, "XeDhAgree");
    NeedIn(peer, peerLen, "XeDhAgree");
    // Cleared before the work starts, so after success the caller finds null and not a stale
    // pointer to free.
    if (addInfo) *addInfo = nullptr;
    // The peer's value must lie in [2, p-2]: 0, 1 and p-1 would force the
    // secret into a tiny subgroup.
    BnPtr f = BnFromMpintBody(peer, peerLen);
    BnPtr pm1(BN_dup(d->p.get()));
    if (!pm1 || !BN_sub_word(pm1.get(), 1)) throw std::bad_alloc();
    // A null f means the mpint was malformed or negative. Comparing with p-1 by >= also refuses p
    // itself and anything larger.
    if (!f || BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), pm1.get()) >= 0) {
      PutAgreement({}, "the peer's DH public value is out of range", success, addInfo, secret, secretLen,
                   "XeDhAgree");
      return;
    }
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) throw std::bad_alloc();
    // The peer's key carries the same p and g as our own, since libcrypto derives only between
    // keys of one group.
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, d->p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, d->g.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get());
    PkeyPtr peerKey = PkeyFromParams("DH", bld.get(), EVP_PKEY_PUBLIC_KEY | EVP_PKEY_KEY_PARAMETERS);
    if (!peerKey) FailCrypto("XeDhAgree: cannot load the peer's public value");
    SecretBytes raw = Derive(d->key.get(), peerKey.get());
    PutAgreement(raw, raw.empty() ? "DH key agreement failed" : nullptr, success, addInfo, secret, secretLen,
                 "XeDhAgree");
  });
}

XE_EXPORT XeResult XeEcdhEnum(WCHAR** names) {
  return Guard([&] {
    NeedOut(names, "XeEcdhEnum");
    PutText(names, NameList(kEcdh, [](const EcdhDef& d) { return d.name; }));
  });
}

XE_EXPORT XeResult XeEcdhInit(XeHandle* ecdh, const WCHAR* kexName) {
  return Guard([&] {
    NeedInit();
    NeedOut(ecdh, "XeEcdhInit");
    std::string n = NameArg(kexName, "XeEcdhInit");
    auto e = std::make_unique<EcdhObj>();
    // Set before key generation because Curve() reads it to choose between EC and X25519.
    e->def = FindByName(kEcdh, n);
    if (!e->def) Fail(XeErrInvalidArgument, "XeEcdhInit: unsupported key exchange: " + n);
    EVP_PKEY* key = e->Curve() ? EVP_PKEY_Q_keygen(nullptr, PropQuery(), "EC", e->Curve()->group)
                                    : EVP_PKEY_Q_keygen(nullptr, PropQuery(), "X25519");
    if (!key) FailCrypto("XeEcdhInit: key generation failed");
    e->key.reset(key);
    *ecdh = e.release();
  });
}

XE_EXPORT XeResult XeEcdhFree(XeHandle ecdh) {
  return Guard([&] { delete HandleOf<EcdhObj>(ecdh, "XeEcdhFree"); });
}

XE_EXPORT XeResult XeEcdhPubStoredSize(XeHandle ecdh, DWORD* size) {
  return Guard([&] {
    auto* e = HandleOf<EcdhObj>(ecdh, "XeEcdhPubStoredSize");
    NeedOut(size, "XeEcdhPubStoredSize");
    *size = static_cast<DWORD>(EcdhPublic(*e).size());
  });
}

XE_EXPORT XeResult XeEcdhPubStore(XeHandle ecdh, BYTE* buffer, DWORD* length) {
  return Guard([&] {
    auto* e = HandleOf<EcdhObj>(ecdh, "XeEcdhPubStore");
    PutBytes(EcdhPublic(*e), buffer, length, "XeEcdhPubStore");
  });
}

// One coordinate plus a possible sign byte: 33 for X25519 and nistp256, 67 for nistp521. It is a
// maximum, since leading zeros are dropped from the secret.
XE_EXPORT XeResult XeEcdhAgreedSize(XeHandle ecdh, DWORD* size) {
  return Guard([&] {
    auto* e = HandleOf<EcdhObj>(ecdh, "XeEcdhAgreedSize");
    NeedOut(size, "XeEcdhAgreedSize");
    *size = (e->Curve() ? e->Curve()->coordLen : kX25519Len) + 1;
  });
}

// Every way a peer value can be unusable, whether length, form or a failed check, leaves peerKey
// null, so all of them meet in the single refusal below.
XE_EXPORT XeResult XeEcdhAgree(XeHandle ecdh, BYTE* success, WCHAR** addInfo, BYTE* secret, DWORD* secretLen,
                               const BYTE* peer, DWORD peerLen) {
  return Guard([&] {
    auto* e = HandleOf<EcdhObj>(ecdh, "XeEcdhAgree");
    NeedOut(success, "XeEcdhAgree");
    NeedOut(secretLen, "XeEcdhAgree");
    NeedIn(peer, peerLen, "XeEcdhAgree");
    if (addInfo) *addInfo = nullptr;
    PkeyPtr peerKey;
    const EcCurve* curve = e->Curve();
    if (!curve) {
      // Any other length skips the import and leaves peerKey null.
      if (peerLen == kX25519Len)
        peerKey.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", PropQuery(), peer, kX25519Len));
    } else {
      BldPtr bld(OSSL_PARAM_BLD_new());
      if (!bld) throw std::bad_alloc();
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0);
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer, peerLen);
      // Accepts only the uncompressed form, which for nistp256 is 65 bytes starting with 04;
      // compressed points are refused. The length test comes first so that peer[0] is read only
      // when it exists.
      if (peerLen == 1 + 2 * curve->coordLen && peer[0] == 0x04)
        peerKey = PkeyFromParams("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
      if (peerKey) {
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peerKey.get(), PropQuery()));
        // Confirms that the point is a valid public key on the curve. Derive does not repeat this
        // check, so it must not be dropped here.
        if (!check || EVP_PKEY_public_check(check.get()) != 1) peerKey.reset();
      }
    }
    // A refused point leaves entries in this thread's error queue, which a later unrelated
    // FailCrypto would otherwise append to its text.
    ERR_clear_error();
    if (!peerKey) {
      PutAgreement({}, "the peer's ECDH public value is not a valid point", success, addInfo, secret, secretLen,
                   "XeEcdhAgree");
      return;
    }
    SecretBytes raw = Derive(e->key.get(), peerKey.get());
    PutAgreement(raw, raw.empty() ? "ECDH key agreement failed" : nullptr, success, addInfo, secret, secretLen,
                 "XeEcdhAgree");
  });
}

XE_EXPORT XeResult XeWinCng_EcdhImplInEffect(XeHandle ecdh, WCHAR** providerName) {
  return Guard([&] {
    auto* e = HandleOf<EcdhObj>(ecdh, "XeWinCng_EcdhImplInEffect");
    NeedOut(providerName, "XeWinCng_EcdhImplInEffect");
    // Reports the provider of our own key pair, which exists from XeEcdhInit on, so no agreement
    // has to have taken place.
    PutPkeyProviderName(e->key.get(), providerName);
  });
}

}  // extern "C"
