// Stored key material read back: host-key and fingerprint records, keypair
// records (the module checks the public key, the private key that the
// built-in key or the passphrase decrypts, and that the two belong
// together) and stored secrets in each protected form. The input layout is
// in fuzz/StoredKeysFixture.h.
//
// Checks: a record is refused with a decode error (a keypair also with an
// invalid-argument error: wrong key, keys that do not match, the old form)
// or it is read; what is read answers every public-key question, and
// written out and read again it comes back as the same kind of token and the
// same bytes (a record with a negative time is refused when written, and
// only so). A keypair built from a private key the module accepts hands
// back that key. A stored secret never throws; one that is read, stored
// again in the same form, reads back as the same secret.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/WException.h"
#include "crypto/AesPhm.h"
#include "crypto/HostKeyToken.h"
#include "crypto/Keypair.h"
#include "crypto/PersistableSecret.h"
#include "crypto/Xe.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/StoredKeysFixture.h"

using namespace SshKeys;
using namespace stored_keys;

namespace {

Bytes Vec(const datavect<unsigned char>& v) { return Bytes(v.p_, v.p_ + v.s_); }


// Every question a caller asks of a key; none may fail for a record that
// was read.
void AskEverything(const PublicKeyInfoInterface& k) {
  for (uint32_t i = 0; i < 3; ++i) (void)k.GetInfoString(i);
  (void)k.GetKeyBits();
  (void)k.GetMd5Fingerprint();
  (void)k.GetBubbleBabble();
  (void)k.GetSha256Fingerprint();
  (void)k.GetComment();
}

RefPtr<HostKeyToken> ReadHostKey(const Bytes& b, bool fingerprint) {
  StaticDecodeContext ctx(b.data(), b.size());
  try {
    return RefPtr<HostKeyToken>(new HostKeyToken(ctx, fingerprint, nullptr));
  } catch (const DecodeErr&) {
  } catch (const EnsureFailed&) {
    // A fingerprint record of a type that does not exist.
    KRO_FUZZ_CHECK(fingerprint);
  }
  return RefPtr<HostKeyToken>();
}

void HostKeyCase(const Bytes& input, bool fingerprint) {
  RefPtr<HostKeyToken> t = ReadHostKey(input, fingerprint);
  if (!t) return;
  KRO_FUZZ_CHECK(fingerprint ? bool(t->m_fingerprint) : (t->m_hostKey || t->m_unknownHostKey));
  AskEverything(t.GetRef());
  (void)t->GetHost();
  if (RefusedForItsTime(t->GetDateTime(), [&] { Encoded(t.GetRef()); })) return;
  const Bytes once = Encoded(t.GetRef());
  RefPtr<HostKeyToken> again = ReadHostKey(once, fingerprint);
  KRO_FUZZ_CHECK(again);
  KRO_FUZZ_CHECK(bool(again->m_hostKey) == bool(t->m_hostKey));
  KRO_FUZZ_CHECK(bool(again->m_unknownHostKey) == bool(t->m_unknownHostKey));
  KRO_FUZZ_CHECK(Encoded(again.GetRef()) == once);
  KRO_FUZZ_CHECK(Vec(again->GetPublicKeyBlob()) == Vec(t->GetPublicKeyBlob()));
  // A copy answers alike.
  HostKeyToken copy(t.GetRef());
  KRO_FUZZ_CHECK(Encoded(copy) == once);
}

RefPtr<KeypairToken> ReadKeypair(const Bytes& b) {
  StaticDecodeContext ctx(b.data(), b.size());
  try {
    RefPtr<KeypairToken> t(new KeypairToken(ctx, nullptr));
    KRO_FUZZ_CHECK(!ctx.AnyLeft());
    return t;
  } catch (const DecodeErr&) {
  } catch (const InvalidArgument&) {
  }
  return RefPtr<KeypairToken>();
}

// Returns the token when the record was read.
RefPtr<KeypairToken> KeypairCase(const Bytes& input) {
  RefPtr<KeypairToken> t = ReadKeypair(input);
  if (!t) return t;
  KRO_FUZZ_CHECK(bool(t->m_keypair) != bool(t->m_unknownKeypair));
  AskEverything(t.GetRef());
  const int64_t time = t->m_keypair ? t->m_keypair->m_dateTime : t->m_unknownKeypair->m_dateTime;
  if (RefusedForItsTime(time, [&] { t->GetKeypairToken(); })) return t;
  const Bytes once = Vec(t->GetKeypairToken());
  RefPtr<KeypairToken> again = ReadKeypair(once);
  KRO_FUZZ_CHECK(again);
  KRO_FUZZ_CHECK(bool(again->m_keypair) == bool(t->m_keypair));
  KRO_FUZZ_CHECK(Vec(again->GetKeypairToken()) == once);
  if (t->m_keypair) KRO_FUZZ_CHECK(again->m_keypair->m_validated == t->m_keypair->m_validated);
  return t;
}

// A 2-byte big-endian length and that many bytes (fewer at the end).
Bytes Part(const uint8_t*& p, const uint8_t* end) {
  size_t n = end - p < 2 ? 0 : (size_t(p[0]) << 8 | p[1]);
  p += end - p < 2 ? end - p : 2;
  if (n > size_t(end - p)) n = size_t(end - p);
  Bytes b(p, p + n);
  p += n;
  return b;
}

void KeypairPartsCase(const uint8_t* p, const uint8_t* end) {
  if (p == end) return;
  const bool protectedKey = (*p++ & 1) != 0;
  const Bytes comment = Part(p, end), blob = Part(p, end), plain = Part(p, end);
  KeypairData d;
  for (unsigned char c : comment) d.m_comment.push_back(static_cast<WCHAR>(c));
  d.m_publicKey.assign(blob.data(), blob.size());
  d.m_bPassphraseProtected = protectedKey;
  // Work factor 0 under either key: a form that reading accepts, and cheap.
  if (!plain.empty()) {
    AesPhm::SaltJar jar;
    d.m_privateKey.resize(AesPhm::MaxCiphertextLen(plain.size()));
    CryptBlock<datavect<unsigned char>>& key = protectedKey ? static_cast<CryptBlock<datavect<unsigned char>>&>(Passphrase()) : BuiltinKey();
    d.m_privateKey.resize(AesPhm::Encrypt(key, d.m_privateKey.data(),
                                          SeqPtr<unsigned char>(plain.data(), plain.size()), 0, jar));
  }
  RefPtr<KeypairToken> t = KeypairCase(Encoded(d));
  if (!t || !t->m_keypair) return;
  RefPtr<Keypair> k = t->GetVerifiedKeypairNonConst();
  if (protectedKey) {
    KRO_FUZZ_CHECK(!k->m_validated);
    k->CachePassphrase(Passphrase());
    KRO_FUZZ_CHECK(k->TestPassphrase());
    uint64_t info[2] = {0, 0};
    try {
      if (!k->Validate(info)) return;
    } catch (const InvalidArgument&) {
      return;
    } catch (const Xe::XeException&) {
      return;
    }
  }
  if (k->m_validated) KRO_FUZZ_CHECK(Vec(k->GetPrivateKey()) == plain);
}

void SecretCase(const uint8_t* p, const uint8_t* end) {
  if (p == end) return;
  const PersistableSecret::EncType form = kSecretForms[*p % 3];
  const bool fullKey = (*p / 3) % 2 == 0;
  ++p;
  PersistableSecret s(PersistableSecret::CryptProtData, StaticKey(fullKey));
  int fallbacks = 0;
  s.m_onFallbackImport = [&](SeqPtr<WCHAR>) { ++fallbacks; };
  PersistableSecret::Context cx;
  cx.m_encTypeOverride = form;
  StaticDecodeContext dc(p, end - p);
  bool imported = false;
  const CodecResult r = s.DecodeAndImport(dc, cx, imported);
  KRO_FUZZ_CHECK(r.ok || !imported);
  KRO_FUZZ_CHECK(cx.m_nrImportSuccesses + cx.m_nrImportFailures <= 1);
  KRO_FUZZ_CHECK(cx.m_nrImportSuccesses == (imported ? 1u : 0u));
  KRO_FUZZ_CHECK(fallbacks == 0 || imported);
  if (!imported || s.m_secret.Empty()) return;
  datavect<unsigned char> plain, stored, back;
  s.m_secret.GetPlainFromCrypt(plain);
  s.ExportSecret(cx, stored);
  PersistableSecret s2(PersistableSecret::CryptProtData, StaticKey(fullKey));
  PersistableSecret::Context cx2;
  cx2.m_encTypeOverride = form;
  KRO_FUZZ_CHECK(s2.ImportSecret(cx2, SeqPtr<unsigned char>(stored.data(), stored.size())));
  s2.m_secret.GetPlainFromCrypt(back);
  KRO_FUZZ_CHECK(Vec(back) == Vec(plain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFixedSealKeys();
  if (size < 1) return 0;
  const Bytes rest(data + 1, data + size);
  switch (data[0] % kKinds) {
    case HostKeyRecord:
      HostKeyCase(rest, false);
      break;
    case FingerprintRecord:
      HostKeyCase(rest, true);
      break;
    case KeypairRecord:
      KeypairCase(rest);
      break;
    case KeypairParts:
      KeypairPartsCase(data + 1, data + size);
      break;
    default:
      SecretCase(data + 1, data + size);
      break;
  }
  return 0;
}
