/*
 * Stores key pairs as binary records whose private key stays encrypted, and checks them when they
 * are read. KeypairData maps the record to bytes; Keypair decrypts the private key with the cached
 * passphrase or, for a pair without one, the built-in key, and tests that it fits the public key.
 * KeypairToken wraps either such a pair or one whose key the module refuses, kept with its data.
 * The built-in key is process-wide state and has to be set before an unprotected pair is read.
 */
#include "crypto/Keypair.h"

#include <atomic>

#include "base/Ensure.h"
#include "base/NoCrtAllocFail.h"
#include "base/NumCast.h"
#include "base/RateText.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "crypto/AesPhm.h"
#include "crypto/ByteBuffers.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "platform/Environment.h"

namespace SshKeys {

namespace {

// Only points at a key owned elsewhere: nothing here deletes it, so the object must outlive its
// last use. It is null until SetBuiltinKeypairKey runs, and BuiltinKeypairKey fails until then.
std::atomic<CryptBlock<datavect<unsigned char>>*> g_builtinKey{nullptr};

}  // namespace

namespace {
// The key built into the program (50 letters and digits).
const char kDefaultBuiltinKey[] = "dHyalbr1Yj3c2RiJ2kxqmyeWUUhJN4zCloPig7yjli1fm5QEdx";
static_assert(sizeof(kDefaultBuiltinKey) - 1 == 50);
}  // namespace

// The first call asks for the size including the terminating zero; the second returns the length
// without it, so a value of 8 characters gives need 9 and got 8. A missing variable (0), an empty
// one (1), one whose length changed in between or one that fails to convert falls back to the
// default key.
basic_ncstring<char> ReadBuiltinKeypairKeySetting() {
  basic_ncstring<char> key;
  basic_ncstring<WCHAR> value;
  const DWORD need = GetEnvironmentVariableW(kBuiltinKeypairKeySetting, nullptr, 0);
  if (need > 1) {
    value.resize(need - 1);
    const DWORD got = GetEnvironmentVariableW(kBuiltinKeypairKeySetting, value.buffer(), need);
    if (!(got == need - 1 && Utf16ToUtf8(value.AsSeq(), key) && !key.empty())) key.clear();
  }
  // Removes the variable from this process's environment, so processes started later do not
  // inherit it. A second call of this function therefore yields the default key.
  SetEnvironmentVariableW(kBuiltinKeypairKeySetting, nullptr);
  if (key.empty()) key.assign(SeqPtr<char>(kDefaultBuiltinKey));
  return key;
}

void SetBuiltinKeypairKey(CryptBlock<datavect<unsigned char>>* key) { g_builtinKey.store(key); }

CryptBlock<datavect<unsigned char>>& BuiltinKeypairKey() {
  CryptBlock<datavect<unsigned char>>* key = g_builtinKey.load();
  KRO_ENSURE_TEXT(key != nullptr, "builtin keypair key set", "SshKeys::BuiltinKeypairKey");
  return *key;
}

// --- KeypairData -------------------------------------------------------------------

KeypairData::KeypairData() : m_dateTime(GetLocalOrUtcTime(1)) {}

KeypairData::KeypairData(const KeypairData& x) { *this = x; }

// The copy constructor comes through here as well, so a new field has to be added in this one
// place or copies lose it.
KeypairData& KeypairData::operator=(const KeypairData& x) {
  if (this == &x) return *this;
  m_comment = x.m_comment;
  m_publicKey = x.m_publicKey;
  m_privateKey = x.m_privateKey;
  m_bPassphraseProtected = x.m_bPassphraseProtected;
  m_cachedPassphrase = const_cast<RandomCryptBlock<datavect<unsigned char>>&>(x.m_cachedPassphrase);
  m_nExtendedVersion = x.m_nExtendedVersion;
  m_dateTime = x.m_dateTime;
  m_extended = x.m_extended;
  return *this;
}

// m_privateKey goes out as held, still encrypted, and the cached passphrase is not written. The
// extended version follows the passphrase flag, where DecodeT expects it.
void KeypairData::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at msc_nVersion", cs);
    EncodeByteT(ctx, msc_nVersion, &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_comment", cs);
    EncodeWStrAsUtf8T(ctx, m_comment.AsSeq(), &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_publicKey", cs);
    EncodeStringT(ctx, ViewOf(m_publicKey), &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_privateKey", cs);
    EncodeStringT(ctx, ViewOf(m_privateKey), &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_bPassphraseProtected", cs);
    EncodeBooleanT(ctx, m_bPassphraseProtected, &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_nExtendedVersion", cs);
    EncodeByteT(ctx, m_nExtendedVersion > 1 ? m_nExtendedVersion : 1, &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_dateTime", cs);
    EncodeWord64T(ctx, NumCast<uint64_t>(m_dateTime), &f);
  }
  if (!m_extended.empty()) {
    CallStack f(u"SshKeys::KeypairData::EncodeT at m_extended", cs);
    EncodeBytesT(ctx, m_extended.data(), m_extended.size(), &f);
  }
}

void KeypairData::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  unsigned char lastSaveVersion = 0;
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at nLastSaveVersion", cs);
    DecodeByteT(ctx, lastSaveVersion, &f);
  }
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_comment", cs);
    DecodeWStrAsUtf8T(ctx, m_comment, &f, kStoredRecordMaximum);
  }
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_publicKey", cs);
    DecodeStringT(ctx, m_publicKey, &f, kStoredRecordMaximum);
  }
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_privateKey", cs);
    DecodeStringT(ctx, m_privateKey, &f, kStoredRecordMaximum);
  }
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_bPassphraseProtected", cs);
    DecodeBooleanT(ctx, m_bPassphraseProtected, &f);
  }
  // A record with first byte 0 may end at the passphrase flag: the extended version then stays 0,
  // no time is read and m_dateTime keeps its value. With first byte 1 the next byte must be
  // present. First byte 2 with extended version 1 gives 2, so trailing bytes are kept.
  m_nExtendedVersion = 0;
  if (lastSaveVersion != 0 || ctx.AnyLeft()) {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_nExtendedVersion", cs);
    DecodeByteT(ctx, m_nExtendedVersion, &f);
  }
  if (lastSaveVersion > m_nExtendedVersion) m_nExtendedVersion = lastSaveVersion;
  if (m_nExtendedVersion >= 1) {
    CallStack f(u"SshKeys::KeypairData::DecodeT at nTimeValue", cs);
    uint64_t t = 0;
    DecodeWord64T(ctx, t, &f);
    m_dateTime = static_cast<int64_t>(t);
  }
  {
    CallStack f(u"SshKeys::KeypairData::DecodeT at m_extended", cs);
    DecodeRemainingT(ctx, m_extended, &f, kStoredRecordMaximum);
  }
  // Comes after the time was handled, because raising 0 to 1 earlier would make a record without a
  // time field fail.
  if (m_nExtendedVersion <= 1) {
    m_nExtendedVersion = 1;
    if (!m_extended.empty()) {
      AddCodecMsg(ctx, {u"SshKeys::KeypairData::DecodeT: unexpected data"});
      throw DecodeErr(ctx, cs);
    }
  }
}

// --- EncryptDecrypt ----------------------------------------------------------------

datavect<unsigned char> EncryptDecrypt::Encrypt(SeqPtr<unsigned char> plaintext,
                                                CryptBlock<datavect<unsigned char>>& key, bool passphrase) {
  datavect<unsigned char> out;
  out.resize(AesPhm::MaxCiphertextLen(plaintext.size()));
  AesPhm::SaltJar jar;
  jar.m_saltType = AesPhm::SaltJar::Random16;
  out.resize(AesPhm::Encrypt(key, out.data(), plaintext, passphrase ? 20 : 0, jar));
  return out;
}

// Empty ciphertext gives empty plaintext without using the key. On a wrong key the buffer is wiped
// before the throw, as it may hold partly decrypted bytes; Validate and TestPassphrase catch that
// exception to recognise a wrong passphrase.
datavect<unsigned char> EncryptDecrypt::Decrypt(SeqPtr<unsigned char> ciphertext,
                                                CryptBlock<datavect<unsigned char>>& key) {
  datavect<unsigned char> out;
  if (ciphertext.empty()) return out;
  out.resize(ciphertext.size());
  AesPhm::SaltJar jar;
  auto [ok, n] = AesPhm::Decrypt(key, out.data(), jar, ciphertext, key.Empty() ? 0 : 25);
  if (!ok) {
    WipeMemory(out.data(), out.size());
    throw LitInvalidArgument(u"EncryptDecrypt: incorrect key");
  }
  out.resize(n);
  return out;
}

// True when the plaintext starts with an 8-byte big-endian length of 7 and then the algorithm's
// 7-character name, 15 bytes at least. A 4-byte length, 00 00 00 07, fails at its fourth byte.
// Case is ignored in keyAlgorithm but not in the plaintext. The size test keeps memcmp from
// reading past a short buffer.
bool IsLegacyPrivateKey(SeqPtr<WCHAR> keyAlgorithm, SeqPtr<unsigned char> decrypted) {
  auto is = [&](const char* name) {
    if (keyAlgorithm.size() != 7) return false;
    for (int k = 0; k < 7; ++k) {
      WCHAR c = keyAlgorithm[k];
      if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
      if (c != static_cast<WCHAR>(name[k])) return false;
    }
    return decrypted.size() > 14 && std::memcmp(decrypted.data(), "\0\0\0\0\0\0\0\x07", 8) == 0 &&
           std::memcmp(decrypted.data() + 8, name, 7) == 0;
  };
  return is("ssh-dss") || is("ssh-rsa");
}

// --- Keypair -----------------------------------------------------------------------

Keypair::Keypair() : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()) {}

Keypair::Keypair(const Keypair& x)
    : RefCountable(), PublicKeyInfo(x), EncryptDecrypt(), KeypairData(x), m_validated(x.m_validated),
      m_passphraseOk(x.m_passphraseOk) {
  m_keyInfo[0] = x.m_keyInfo[0];
  m_keyInfo[1] = x.m_keyInfo[1];
}

Keypair::Keypair(DecodeContext& ctx, uint64_t keyInfo[2], const CallStack* parent) : Keypair() {
  CallStack f(u"Keypair constructor", parent);
  DecodeT(ctx, keyInfo, &f);
}

namespace {

// Decodes the base64 text and runs decode on a context over its bytes;
// false when the text is not base64 or decode throws.
template <class F>
bool DecodeBase64Record(SeqPtr<WCHAR> text, F decode) {
  try {
    datavect<unsigned char> data;
    if (!Base64Decode(text, data, true)) return false;
    StaticDecodeContext ctx(SeqPtr<unsigned char>(data.data(), data.size()));
    decode(ctx);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

RefPtr<Keypair> KeypairFromBase64(SeqPtr<WCHAR> text) {
  RefPtr<Keypair> keypair;
  DecodeBase64Record(text, [&](DecodeContext& ctx) {
    uint64_t keyInfo[2] = {0, 0};
    keypair = RefPtr<Keypair>(new Keypair(ctx, keyInfo, nullptr));
  });
  return keypair;
}

// Looks at the record's layout only, with no key check or decryption, so a text accepted here can
// still give null from KeypairFromBase64.
bool IsStoredKeypairText(SeqPtr<WCHAR> text) {
  return DecodeBase64Record(text, [](DecodeContext& ctx) {
    KeypairData d;
    d.DecodeT(ctx, nullptr);
  });
}

void Keypair::AssignFrom(const Keypair& x) {
  PublicKeyInfo::operator=(x);
  KeypairData::operator=(x);
  m_keyInfo[0] = x.m_keyInfo[0];
  m_keyInfo[1] = x.m_keyInfo[1];
  m_validated = x.m_validated;
  m_passphraseOk = x.m_passphraseOk;
}

CryptBlock<datavect<unsigned char>>& Keypair::Key() {
  return m_bPassphraseProtected ? static_cast<CryptBlock<datavect<unsigned char>>&>(m_cachedPassphrase)
                                : BuiltinKeypairKey();
}

// Works on a copy, so a throw from the decode or from Validate leaves this pair as it was. The
// copy brings along the cached passphrase, which the record does not contain, and a protected pair
// is tried with it. If that fails, the pair is still taken over, just not validated.
void Keypair::DecodeT(DecodeContext& ctx, uint64_t keyInfo[2], const CallStack* cs) {
  CallStack f(u"SshKeys::Keypair::DecodeT", cs);
  Keypair copy(*this);
  copy.KeypairData::DecodeT(ctx, &f);
  // A new record is checked afresh, whatever the old one had passed.
  copy.m_validated = false;
  copy.m_passphraseOk = false;
  copy.ResetInfoCache();
  (void)copy.Validate(keyInfo);  // unvalidated while the passphrase is unknown
  AssignFrom(copy);
}

// Returns true for a checked pair, false only when a protected private key cannot be decrypted
// with the cached passphrase, and throws for other failures. The public key is checked first, so a
// key the module refuses is reported even while the passphrase is unknown.
bool Keypair::Validate(uint64_t keyInfo[2]) {
  if (m_validated) {
    keyInfo[0] = m_keyInfo[0];
    keyInfo[1] = m_keyInfo[1];
    return true;
  }
  CheckPublicKey(keyInfo[0]);
  WipedBytes plain;
  try {
    plain.v = Decrypt(ViewOf(m_privateKey), Key());
  } catch (const InvalidArgument&) {
    if (m_bPassphraseProtected) return false;
    throw;
  }
  const basic_ncstring<WCHAR> alg = GetInfoString(1);
  // The module stores private keys in its own form only; the old form with
  // a 64-bit length cannot be read by it, so it is refused here by name
  // rather than later as an unreadable key.
  if (IsLegacyPrivateKey(alg.AsSeq(), plain.View()))
    throw LitInvalidArgument(
        u"SshKeys::Keypair::Validate: the private key is stored in an old form that cannot be converted; "
        u"import the key again from its key file");
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::PkPriv> priv = xe.CreatePkPriv(alg.AsSeq(), plain.View(), keyInfo[1]);
  datavect<unsigned char> derived;
  // Deriving the public key from the private one and comparing the bytes catches two halves that
  // each load but do not belong together.
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(derived);
  if (!SameBytes(derived, m_publicKey))
    throw LitInvalidArgument(u"SshKeys::Keypair::Validate: private and public key do not match");
  m_keyInfo[0] = keyInfo[0];
  m_keyInfo[1] = keyInfo[1];
  m_validated = true;
  if (m_bPassphraseProtected) m_passphraseOk = true;
  return true;
}

void Keypair::CachePassphrase(CryptBlock<datavect<unsigned char>>& passphrase) {
  // Cleared first, so a failure below cannot leave the old result standing for the new passphrase.
  // m_validated is kept, so Validate on a checked pair returns at once without trying the new
  // passphrase; TestPassphrase does try it.
  m_passphraseOk = false;
  if (passphrase.Empty()) {
    m_cachedPassphrase.m_crypt.clear();
    return;
  }
  OpCx cx;
  if (!m_cachedPassphrase.CBB_SetCryptFromCrypt(passphrase, cx))
    throw CryptBlockError(u"SshKeys::Keypair::CachePassphrase", cx);
}

// A pair without a passphrase passes without a decryption. Success is remembered in
// m_passphraseOk; a failure is not, so the next call decrypts again.
bool Keypair::TestPassphrase() {
  if (m_passphraseOk || !m_bPassphraseProtected) return true;
  try {
    WipedBytes plain;
    plain.v = Decrypt(ViewOf(m_privateKey), m_cachedPassphrase);
  } catch (const Xe::XeException&) {
    return false;
  } catch (const InvalidArgument&) {
    return false;
  }
  m_passphraseOk = true;
  return true;
}

// Does not rely on Validate having run, so the old form is tested here again. The result is clear
// key material that the caller has to wipe.
datavect<unsigned char> Keypair::GetPrivateKey() {
  datavect<unsigned char> plain = Decrypt(ViewOf(m_privateKey), Key());
  const basic_ncstring<WCHAR> alg = GetInfoString(1);
  if (IsLegacyPrivateKey(alg.AsSeq(), SeqPtr<unsigned char>(plain.data(), plain.size()))) {
    WipeMemory(plain.data(), plain.size());
    throw LitInvalidArgument(
        u"SshKeys::Keypair::GetPrivateKey: the private key is stored in an old form that cannot be converted");
  }
  return plain;
}

// --- KeypairToken ------------------------------------------------------------------

KeypairToken::KeypairToken(DecodeContext& ctx, const CallStack* parent) {
  CallStack f(u"KeypairToken constructor", parent);
  DecodeT(ctx, &f);
}

// A protected pair with an unknown passphrase still ends up in m_keypair, because Validate returns
// false instead of throwing. An XeException makes it an unknown pair: the bytes are put back and
// read once more without the key checks. Other failures put them back and go on to the caller.
void KeypairToken::DecodeT(DecodeContext& ctx, const CallStack* cs) {
  UndoableDecodeContext undo(ctx);
  try {
    CallStack f(u"DecodeT() at keypair", cs);
    uint64_t info[2] = {0, 0};
    RefPtr<Keypair> k(new Keypair(undo, info, &f));
    m_keypairNonConst = k;
    m_keypair = k;
  } catch (const Xe::XeException&) {
    undo.UndoRead(undo.Read());
    CallStack f(u"DecodeT() at unknown keypair", cs);
    RefPtr<UnknownKeypair> u(new UnknownKeypair());
    u->KeypairData::DecodeT(undo, &f);
    u->ResetInfoCache();
    m_unknownKeypair = u;
  } catch (...) {
    undo.UndoRead(undo.Read());  // nothing is committed
    throw;
  }
}

void KeypairToken::EncodeT(EncodeContext& ctx, const CallStack* cs) const {
  if (m_keypair) {
    CallStack f(u"EncodeT() at keypair", cs);
    m_keypair->KeypairData::EncodeT(ctx, &f);
  } else if (m_unknownKeypair) {
    CallStack f(u"EncodeT() at unknown keypair", cs);
    m_unknownKeypair->KeypairData::EncodeT(ctx, &f);
  }
}

datavect<unsigned char> KeypairToken::GetKeypairToken() const {
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    CallStack f(u"GetKeypairToken()", nullptr);
    EncodeT(ctx, &f);
  }
  return out;
}

// The token must hold one of the two kinds; unlike HostKeyToken::Info there is no null result for
// an empty one.
const PublicKeyInfo& KeypairToken::Info() const {
  if (m_keypair) return m_keypair.GetRef();
  return m_unknownKeypair.GetRef();
}

basic_ncstring<WCHAR> KeypairToken::GetInfoString(uint32_t index) const { return Info().GetInfoString(index); }
std::pair<uint32_t, uint32_t> KeypairToken::GetKeyBits() const {
  return m_keypair ? m_keypair->GetKeyBits() : std::pair<uint32_t, uint32_t>{0, 0};
}
basic_ncstring<WCHAR> KeypairToken::GetMd5Fingerprint() const { return Info().GetMd5Fingerprint(); }
basic_ncstring<WCHAR> KeypairToken::GetBubbleBabble() const { return Info().GetBubbleBabble(); }
basic_ncstring<WCHAR> KeypairToken::GetSha256Fingerprint() const { return Info().GetSha256Fingerprint(); }
basic_ncstring<WCHAR> KeypairToken::GetComment() const { return Info().GetComment(); }
datavect<unsigned char> KeypairToken::GetPublicKeyBlob() const { return Info().GetPublicKeyBlob(); }

// After a decode, a set m_keypair means that the public key passed its check. The private key may
// still be unproven if its passphrase was not known then.
RefPtrConst<Keypair> KeypairToken::GetVerifiedKeypairPtr() const {
  KRO_ENSURE(m_keypair.Get(), "SshKeys::KeypairToken::GetVerifiedKeypairPtr");
  return m_keypair;
}

RefPtr<Keypair> KeypairToken::GetVerifiedKeypairNonConst() const {
  KRO_ENSURE(m_keypairNonConst.Get(), "SshKeys::KeypairToken::GetVerifiedKeypairNonConst");
  return m_keypairNonConst;
}

}  // namespace SshKeys
