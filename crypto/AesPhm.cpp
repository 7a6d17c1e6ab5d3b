/*
 * Seals bytes under a passphrase and opens them again, writing one format and reading two. Encrypt
 * and DecryptCurrent both take 64 bytes from DeriveKey: the first 32 key the cipher, the last 32
 * the HMAC. Encrypt computes the tag over the padded plaintext, derives the IV from that tag and
 * encrypts last, so DecryptCurrent has to decrypt before it can check. The plain passphrase is
 * emptied by a hook during derivation, so Decrypt may have to restore it before it tries
 * DecryptLegacy.
 */
#include "crypto/AesPhm.h"

#include <cstring>
#include <memory>

#include "base/Ensure.h"
#include "base/HmacSha1.h"
#include "base/NoCrtAllocFail.h"
#include "base/NumCast.h"
#include "crypto/BusyBeaver.h"
#include "crypto/Xe.h"

namespace {

constexpr uint32_t kTagLen = 48;
constexpr uint32_t kMinCurrent = 85;  // 4 + 1 + 16 + 16 + 48
constexpr uint32_t kMinLegacy = 46;

// The plain passphrase while an operation runs; wiped and freed on every
// way out. The release hook empties it as soon as the derivation has
// consumed it.
class PlainPassphrase {
 public:
  PlainPassphrase(AesPhm::Passphrase& block, const char16_t* operation) : m_block(block), m_operation(operation) {
    Unscramble();
  }
  ~PlainPassphrase() { Release(); }
  PlainPassphrase(const PlainPassphrase&) = delete;
  PlainPassphrase& operator=(const PlainPassphrase&) = delete;

  // Releases first, so that a repeated call wipes the earlier copy. An empty block is no error and
  // leaves m_plain empty, so Released() is also true for an empty passphrase.
  void Unscramble() {
    Release();
    if (m_block.Empty()) return;
    OpCx cx;
    if (!m_block.TryGetPlainFromCrypt(m_plain, cx)) throw CryptBlockError(m_operation, cx);
  }
  void Release() {
    if (!m_plain.empty()) WipeMemory(m_plain.data(), m_plain.size());
    m_plain.clear();
  }
  bool Released() const { return m_plain.empty(); }
  SeqPtr<unsigned char> View() const {
    return m_plain.empty() ? SeqPtr<unsigned char>() : SeqPtr<unsigned char>(m_plain.data(), m_plain.size());
  }

 private:
  AesPhm::Passphrase& m_block;
  const char16_t* m_operation;
  datavect<unsigned char> m_plain;
};

// The 192-byte work area: derived keys, IV digest, tag digest.
struct WorkArea {
  unsigned char derived[64];
  unsigned char ivDigest[64];
  unsigned char tagDigest[64];
  WorkArea() { std::memset(this, 0, sizeof *this); }
  ~WorkArea() { WipeMemory(this, sizeof *this); }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
};

RefPtr<Xe::Hash> Mac(const char16_t* name, const unsigned char* key, uint32_t keyLen) {
  return Xe::InstanceRef().CreateHashKeyed(name, SeqPtr<unsigned char>(key, keyLen));
}

bool DecryptCurrent(const PlainPassphrase& pass, const std::function<void()>& hook, unsigned char* out,
                    AesPhm::SaltJar& jar, SeqPtr<unsigned char> in, int maxWorkFactor, uint64_t& length) {
  const uint64_t total = in.size();
  if (total < kMinCurrent) return false;
  const unsigned char* p = in.data();
  if (p[0] || p[1] || p[2] || p[3]) return false;
  const unsigned char flags = p[4];
  if (flags & 0x02) return false;
  // The salt length is not stored. The padded text is a multiple of 16, so the remainder gives it:
  // a total of 89 gives (89 - 69) % 16 = 4, s = 20 and clen = 89 - 5 - 20 - 48 = 16. The minimum
  // of 85 keeps these subtractions from wrapping.
  const uint32_t s = 16 + static_cast<uint32_t>((total - 69) % 16);
  const uint64_t clen = total - 5 - s - kTagLen;
  const unsigned char* tag = p + total - kTagLen;

  jar.m_saltType = AesPhm::SaltJar::Stored;
  jar.m_storedSalt.assign(p + 5, s);

  int w = 0;
  if (flags & 0x01) {
    w = flags >> 2;
    // The shift can yield up to 63, but DeriveKey keeps only the low 5 bits and would run 33 as 1,
    // so larger values stop here.
    if (w > maxWorkFactor || w > 31) return false;
  }
  WorkArea wa;
  AesPhm::DeriveKey(SeqPtr<unsigned char>(p + 5, s), pass.View(), w, hook, wa.derived);

  // The IV depends on the stored tag alone, so it is known before the plaintext is. The same
  // object computes the tag below, so Digest must leave it ready for a new message under the same
  // key.
  RefPtr<Xe::Hash> mac = Mac(u"hmac-sha2-512", wa.derived + 32, 32);
  mac->Update(SeqPtr<unsigned char>(tag, kTagLen));
  mac->Digest(wa.ivDigest, 64);
  RefPtr<Xe::Sym> aes = Xe::InstanceRef().CreateSym(u"aes256-ctr", u"", 1, SeqPtr<unsigned char>(wa.derived, 32),
                                                    SeqPtr<unsigned char>(wa.ivDigest, 16), {});
  aes->Process(SeqPtr<unsigned char>(p + 5 + s, clen), out, clen);

  bool ok = true;
  // The last byte counts the other padding bytes, which all hold the same value. With clen 16 and
  // a last byte of 10, ten more bytes of 10 must precede it, and the length is 16 - 10 - 1 = 5.
  const unsigned pad = out[clen - 1];
  if (pad >= clen) ok = false;
  // The padding and the tag are both checked, whatever the first finds, so
  // that the two failures take the same path.
  for (uint64_t k = 0; ok && k < pad; ++k) ok = out[clen - 2 - k] == pad;
  mac->Update(SeqPtr<unsigned char>(p, 5 + s));
  mac->Update(SeqPtr<unsigned char>(out, clen));
  mac->Digest(wa.tagDigest, 64);
  const bool tagOk = ConstantTimeEqual(wa.tagDigest, tag, kTagLen);
  if (!(ok && tagOk)) {
    WipeMemory(out, clen);
    return false;
  }
  length = clen - pad - 1;
  return true;
}

// The input is m bytes of ciphertext, 8 of salt and 20 of tag. One key, the SHA-256 of the
// passphrase, serves both the HMAC and the cipher. The tag covers ciphertext and salt, so it is
// checked before anything is decrypted.
bool DecryptLegacy(const PlainPassphrase& pass, const std::function<void()>& hook, unsigned char* out,
                   SeqPtr<unsigned char> in, uint64_t& length) {
  const uint64_t total = in.size();
  if (total < kMinLegacy) return false;
  const unsigned char* p = in.data();
  Xe& xe = Xe::InstanceRef();
  unsigned char key[32];
  unsigned char tag[20];
  unsigned char iv[32];
  struct Wipe {
    unsigned char *a, *b, *c;
    ~Wipe() {
      WipeMemory(a, 32);
      WipeMemory(b, 20);
      WipeMemory(c, 32);
    }
  } wipe{key, tag, iv};

  RefPtr<Xe::Hash> sha = xe.CreateHashUnkeyed(u"sha256");
  sha->Update(pass.View());
  if (hook) hook();
  sha->Digest(key, 32);

  RefPtr<Xe::Hash> mac = xe.CreateHashKeyed(u"hmac-sha1", SeqPtr<unsigned char>(key, 32));
  mac->Update(SeqPtr<unsigned char>(p, total - 20));
  mac->Digest(tag, 20);
  if (!ConstantTimeEqual(tag, p + total - 20, 20)) return false;

  // IV: the two halves of SHA-256 of the 8 salt bytes, folded by XOR.
  const uint64_t m = total - 28;
  sha->Update(SeqPtr<unsigned char>(p + m, 8));
  sha->Digest(iv, 32);
  for (int k = 0; k < 16; ++k) iv[k] ^= iv[16 + k];

  // Rounds up to whole blocks: a total of 46 gives m = 18 and r = 32. r is at most m + 15 and 28
  // bytes follow the ciphertext, so it stays inside the input. In CFB the surplus does not alter
  // the bytes before it.
  const uint64_t r = (m + 15) / 16 * 16;  // may run into salt and tag
  RefPtr<Xe::Sym> aes =
      xe.CreateSym(u"aes256-cfb", u"", 1, SeqPtr<unsigned char>(key, 32), SeqPtr<unsigned char>(iv, 16), {});
  aes->Process(SeqPtr<unsigned char>(p, r), out, r);
  // The low 4 bits of the first byte set how many leading bytes are dropped, 3 to 18: 0x25 gives 5
  // + 3 = 8.
  const uint64_t q = (out[0] & 15) + 3;
  if (q > m) {
    WipeMemory(out, r);
    return false;
  }
  std::memmove(out, out + q, m - q);
  WipeMemory(out + (m - q), r - (m - q));
  length = m - q;
  return true;
}

}  // namespace

uint32_t AesPhm::MaxCiphertextLen(uint64_t plaintextLen) {
  // The 100 bytes are 4 + 1 + 31 + 16 + 48; the bound keeps the sum within 32 bits.
  KRO_ENSURE(plaintextLen < (UINT32_MAX - 100U), "AesPhm::MaxCiphertextLen");
  return static_cast<uint32_t>(plaintextLen + 100);
}

void AesPhm::DeriveKey(SeqPtr<unsigned char> salt, SeqPtr<unsigned char> passphrase, int workFactor,
                       const std::function<void()>& hook, unsigned char out[64]) {
  const uint32_t saltLen = NumCast<uint32_t>(salt.size());
  const uint32_t passLen = NumCast<uint32_t>(passphrase.size());
  if (workFactor == 0) {
    RefPtr<Xe::Hash> mac = Mac(u"hmac-sha2-512", salt.data(), saltLen);
    mac->Update(passphrase);
    // The hook may free the bytes behind the passphrase view, so nothing after it may read them.
    if (hook) hook();
    mac->Digest(out, 64);
    return;
  }
  auto bb = std::make_unique<BusyBeaver>(uint32_t{1} << (workFactor & 31));
  bb->Run(salt.data(), saltLen, passphrase.data(), passLen, out, hook);
}

uint32_t AesPhm::Encrypt(Passphrase& passphrase, unsigned char* out, SeqPtr<unsigned char> plaintext, int workFactor,
                         SaltJar& saltJar) {
  PlainPassphrase pass(passphrase, u"AesPhm::Encrypt");
  const uint32_t n = NumCast<uint32_t>(plaintext.size());
  Xe& xe = Xe::InstanceRef();
  std::memset(out, 0, 4);
  out[4] = workFactor == 0 ? 0 : static_cast<unsigned char>((workFactor << 2) | 1);

  uint32_t s = 0;
  switch (saltJar.m_saltType) {
    case SaltJar::Stored:
      // The reader recovers the salt length modulo 16, so only 16 to 31 can be told apart.
      KRO_ENSURE(saltJar.m_storedSalt.size() >= 16, "AesPhm::Encrypt");
      KRO_ENSURE(saltJar.m_storedSalt.size() <= 31, "AesPhm::Encrypt");
      s = static_cast<uint32_t>(saltJar.m_storedSalt.size());
      std::memcpy(out + 5, saltJar.m_storedSalt.data(), s);
      break;
    case SaltJar::Random16:
      s = 16;
      xe.GenRandomBytes(out + 5, s);
      break;
    case SaltJar::RandomLength: {
      unsigned char r = 0;
      xe.GenRandomBytes(&r, 1);
      s = 16 + (r & 15);
      xe.GenRandomBytes(out + 5, s);
      break;
    }
    default:
      KRO_ENSURE_TEXT(false, "!\"Unrecognized salt type\"", "AesPhm::Encrypt");
  }

  WorkArea wa;
  DeriveKey(SeqPtr<unsigned char>(out + 5, s), pass.View(), workFactor, [&] { pass.Release(); }, wa.derived);

  // There is at least one byte of padding: n = 5 gives P = 16 and eleven bytes of 10, n = 16 gives
  // P = 32 and sixteen bytes of 15.
  const uint32_t P = 16 * (n / 16 + 1);
  unsigned char* body = out + 5 + s;
  if (n) std::memcpy(body, plaintext.data(), n);
  std::memset(body + n, static_cast<int>(P - n - 1), P - n);

  RefPtr<Xe::Hash> mac = Mac(u"hmac-sha2-512", wa.derived + 32, 32);
  mac->Update(SeqPtr<unsigned char>(out, 5 + s + P));
  mac->Digest(wa.tagDigest, 64);
  std::memcpy(body + P, wa.tagDigest, kTagLen);
  // Only the 48 stored tag bytes go in, not all 64, because the reader has no more to derive the
  // IV from.
  mac->Update(SeqPtr<unsigned char>(wa.tagDigest, kTagLen));
  mac->Digest(wa.ivDigest, 64);

  RefPtr<Xe::Sym> aes = xe.CreateSym(u"aes256-ctr", u"", 0, SeqPtr<unsigned char>(wa.derived, 32),
                                     SeqPtr<unsigned char>(wa.ivDigest, 16), {});
  aes->ProcessInPlace(body, P);
  return 5 + s + P + kTagLen;
}

std::pair<bool, uint64_t> AesPhm::Decrypt(Passphrase& passphrase, unsigned char* out, SaltJar& saltJar,
                                          SeqPtr<unsigned char> input, int maxWorkFactor) {
  PlainPassphrase pass(passphrase, u"AesPhm::Decrypt");
  auto hook = [&] { pass.Release(); };
  uint64_t length = 0;
  if (DecryptCurrent(pass, hook, out, saltJar, input, maxWorkFactor, length)) return {true, length};
  if (pass.Released()) pass.Unscramble();
  if (DecryptLegacy(pass, hook, out, input, length)) return {true, length};
  return {false, 0};
}
