/*
 * Moves a secret between its scrambled block in memory and the bytes kept in storage. Form picks
 * the protected form, the context's override before the object's default, and ImportSecret and
 * ExportSecret dispatch on it. Plaintext passes through WipedBytes buffers on the way. An import
 * that fails in the chosen form may try one fallback, and m_secret is replaced only after a
 * decryption has succeeded.
 */
#include "crypto/PersistableSecret.h"

#include "base/Ensure.h"
#include "base/NoCrtAllocFail.h"
#include "base/NumCast.h"
#include "framework/CodecPrimitives.h"
#include "crypto/ByteBuffers.h"
#include "crypto/Xe.h"
#include "platform/DataProtection.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "base/WException.h"

namespace {

// An empty block leaves plain as it was, so callers pass a fresh buffer and get zero bytes for an
// empty secret. A block that cannot be unscrambled throws, with the operation named in the error.
void Recover(CryptBlock<datavect<unsigned char>>& block, WipedBytes& plain, const char16_t* operation) {
  if (block.Empty()) return;
  OpCx cx;
  if (!block.TryGetPlainFromCrypt(plain.v, cx)) throw CryptBlockError(operation, cx);
}

}  // namespace

PersistableSecret::OldCryptBlock::OldCryptBlock(SeqPtr<unsigned char> staticKey) : m_staticKey(staticKey) {
  // The cipher key is read at offset 0 and the MAC key at offset 16, so a shorter key would be
  // read past its end.
  KRO_ENSURE_TEXT(m_staticKey.size() == 32, "m_staticKey.n == 32", "PersistableSecret::OldCryptBlock::OldCryptBlock");
}

PersistableSecret::PersistableSecret(EncType defEncType, SeqPtr<unsigned char> staticKey)
    : m_defEncType(defEncType), m_staticKey(staticKey) {
  // Form falls back to this default when the context has no override, so NoOverride here would
  // leave no form to use. StaticKey is refused only as the default; an override can still ask for
  // it.
  KRO_ENSURE(defEncType != NoOverride, "PersistableSecret::PersistableSecret");
  KRO_ENSURE(defEncType != StaticKey, "PersistableSecret::PersistableSecret");
}

void PersistableSecret::Clear() { m_secret.m_crypt.clear(); }

bool PersistableSecret::ImportSecret(Context& cx, SeqPtr<unsigned char> stored) {
  // Returns before the counters, so an empty import counts as neither success nor failure.
  if (stored.empty()) {
    Clear();
    return true;
  }
  CryptLiteralB staticLiteral(m_staticKey.data(), m_staticKey.size());
  bool staticTried = false;
  bool ok = false;
  switch (Form(cx)) {
    case StaticKey:
      ok = ImportUsingAesPhm(staticLiteral, stored);
      staticTried = true;
      break;
    case GlobalKey:
      ok = ImportUsingAesPhm(GlobalEncKey::GetKey(), stored);
      break;
    case CryptProtData:
    // One call serves both scopes: the sealed blob itself records whether it belongs to the user
    // or the machine.
    case CryptProtDataLocalMachine:
      ok = ImportUsingCryptProtData(stored);
      break;
    case Hmac:
      KRO_ENSURE_TEXT(false, "!\"This EncType cannot be used for import\"", "PersistableSecret::ImportSecret");
      break;
    default:
      KRO_ENSURE_TEXT(false, "!\"Unexpected encryption type\"", "PersistableSecret::ImportSecret");
  }
  if (!ok) {
    const char16_t* fallback = nullptr;
    // The key's length chooses the fallback. A 32-byte static key tries the older form only; any
    // other length tries the static-key form, unless that is the one that has just failed.
    if (m_staticKey.size() == 32) {
      ok = ImportUsingOldCryptBlock(stored);
      fallback = u"PersistableSecret: the secret was read from the older protected form";
    } else if (!staticTried) {
      ok = ImportUsingAesPhm(staticLiteral, stored);
      fallback = u"PersistableSecret: the secret was read with the owner's static key, not in the form asked for";
    }
    if (ok && fallback && m_onFallbackImport) m_onFallbackImport(SeqPtr<WCHAR>(fallback));
  }
  ++(ok ? cx.m_nrImportSuccesses : cx.m_nrImportFailures);
  return ok;
}

bool PersistableSecret::ImportUsingAesPhm(CryptBlock<datavect<unsigned char>>& passphrase,
                                          SeqPtr<unsigned char> stored) {
  WipedBytes buf;
  buf.v.resize(stored.size());
  // The plaintext is no longer than the stored bytes, so that size is enough for the buffer; n is
  // the length actually recovered.
  auto [ok, n] = AesPhm::Decrypt(passphrase, buf.v.data(), m_saltJar, stored, 0);
  if (!ok) return false;
  m_secret.SetPlainOrThrow(SeqPtr<unsigned char>(buf.v.data(), n), u"PersistableSecret::ImportUsingAesPhm");
  return true;
}

bool PersistableSecret::ImportUsingCryptProtData(SeqPtr<unsigned char> stored) {
  DATA_BLOB in{NumCast<DWORD>(stored.size()), const_cast<BYTE*>(stored.data())};
  DATA_BLOB out{};
  // With UI forbidden the call fails instead of prompting, and the failure becomes an ordinary
  // false.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  // The system allocates the output, so it must be wiped and released here. The destructor does
  // this even when SetPlainOrThrow throws.
  struct Free {
    DATA_BLOB& b;
    ~Free() {
      if (b.cbData) WipeMemory(b.pbData, b.cbData);
      LocalFree(b.pbData);
    }
  } freeOut{out};
  m_secret.SetPlainOrThrow(SeqPtr<unsigned char>(out.pbData, out.cbData),
                           u"PersistableSecret::ImportUsingCryptProtData");
  return true;
}

bool PersistableSecret::ImportUsingOldCryptBlock(SeqPtr<unsigned char> stored) {
  OldCryptBlock old(m_staticKey);
  // The stored bytes are placed directly as the temporary block's ciphertext, then decrypted under
  // the static key and scrambled again into m_secret.
  old.m_crypt.assign(stored.data(), stored.size());
  WipedBytes plain;
  OpCx cx;
  if (!old.TryGetPlainFromCrypt(plain.v, cx)) return false;
  m_secret.SetPlainOrThrow(plain.View(), u"PersistableSecret::ImportUsingOldCryptBlock");
  return true;
}

void PersistableSecret::ExportSecret(Context& cx, datavect<unsigned char>& out) {
  // An empty secret is written as zero bytes, which ImportSecret reads back as empty. No form is
  // applied and the export is not counted.
  if (m_secret.Empty()) {
    out.clear();
    return;
  }
  CryptLiteralB staticLiteral(m_staticKey.data(), m_staticKey.size());
  switch (Form(cx)) {
    case StaticKey:
      ExportUsingAesPhm(staticLiteral, out);
      break;
    case GlobalKey:
      ExportUsingAesPhm(GlobalEncKey::GetKey(), out);
      break;
    case CryptProtData:
      ExportUsingCryptProtData(0, out);
      break;
    case CryptProtDataLocalMachine:
      ExportUsingCryptProtData(CRYPTPROTECT_LOCAL_MACHINE, out);
      break;
    case Hmac:
      ExportHmac(GlobalEncKey::GetKey(), out);
      break;
    default:
      KRO_ENSURE_TEXT(false, "!\"Unexpected encryption type\"", "PersistableSecret::ExportSecret");
  }
  ++cx.m_nrExports;
}

void PersistableSecret::ExportUsingAesPhm(CryptBlock<datavect<unsigned char>>& passphrase,
                                          datavect<unsigned char>& out) {
  WipedBytes plain;
  Recover(m_secret, plain, u"PersistableSecret::ExportUsingAesPhm");
  // Sized for the longest possible ciphertext first, then cut to the length Encrypt reports.
  out.resize(AesPhm::MaxCiphertextLen(plain.v.size()));
  const uint32_t n = AesPhm::Encrypt(passphrase, out.data(), plain.View(), 0, m_saltJar);
  out.resize(n);
}

// Flag 0 seals for the current user; CRYPTPROTECT_LOCAL_MACHINE lets any user on the same machine
// unseal the result.
void PersistableSecret::ExportUsingCryptProtData(DWORD flag, datavect<unsigned char>& out) {
  WipedBytes plain;
  Recover(m_secret, plain, u"PersistableSecret::ExportUsingCryptProtData");
  DATA_BLOB in{NumCast<DWORD>(plain.v.size()), plain.v.data()};
  DATA_BLOB blob{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flag | CRYPTPROTECT_UI_FORBIDDEN, &blob))
    throw WinApiError(u"CryptProtectData", GetLastError());
  out.assign(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
}

// One-way: the output is the 64-byte HMAC of the secret, from which ImportSecret cannot restore
// it.
void PersistableSecret::ExportHmac(CryptBlock<datavect<unsigned char>>& key, datavect<unsigned char>& out) {
  WipedBytes plainKey, plain;
  Recover(key, plainKey, u"PersistableSecret::ExportHmac");
  Recover(m_secret, plain, u"PersistableSecret::ExportHmac");
  RefPtr<Xe::Hash> mac = Xe::InstanceRef().CreateHashKeyed(u"hmac-sha2-512", plainKey.View());
  mac->Update(plain.View());
  out.resize(mac->DigestSize());
  mac->Digest(out.data(), static_cast<DWORD>(out.size()));
}

// The result tells whether the string could be decoded; imported tells whether a secret was
// recovered from it, so callers need both. An empty string clears the secret and leaves imported
// false with a good result.
CodecResult PersistableSecret::DecodeAndImport(DecodeContext& dc, Context& cx, bool& imported) {
  imported = false;
  WipedBytes stored;
  CodecResult r = DecodeString(dc, stored.v);
  if (!r.ok) return r;
  if (stored.v.empty()) {
    Clear();
    return r;
  }
  imported = ImportSecret(cx, stored.View());
  return r;
}

CodecResult PersistableSecret::ExportAndEncode(EncodeContext& ec, Context& cx) {
  WipedBytes stored;
  // An empty secret is encoded as an empty string, which DecodeAndImport turns back into a cleared
  // secret.
  if (!m_secret.Empty()) ExportSecret(cx, stored.v);
  return EncodeString(ec, stored.View());
}

CryptBlock<datavect<unsigned char>>& GlobalEncKey::GetKey() {
  GlobalEncKey& that = *LazySingleton<GlobalEncKey>::Get();
  // Stops use of the key before it has been set. The reference returned below belongs to the
  // singleton.
  KRO_ENSURE(that.m_globalKeySet, "GlobalEncKey::GetKey");
  return that.m_key;
}
