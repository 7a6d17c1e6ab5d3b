/*
 * Scrambles bytes into m_crypt and restores them into a caller's buffer, reporting failures as
 * text in an OpCx. RandomCryptBlockBase follows one of two paths, fixed when the block is built:
 * the system protection over a header and the data, or the Old_ functions under keys that
 * KeysInUse opens for one call. Both reads copy the scrambled bytes to the destination and work
 * there in place, so it must be larger than the plain text. Stores clear m_crypt before they read
 * the plain text, which therefore must not point into it.
 */
#include "base/CryptBlock.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>

#include <cstring>

#include "base/ErrorText.h"
#include "base/HmacSha1.h"
#include "base/RandomSource.h"
#include "platform/LastError.h"
#include "platform/MemoryProtection.h"

namespace {

// Random bytes from the process's random source, with a use of it taken
// for the call; failures add the source's messages.
bool DrawRandom(unsigned char* p, uint32_t n, OpCx& cx) {
  if (!NoCrtRandom::Init(&cx, nullptr)) return false;
  const bool ok = NoCrtRandom::GenRandom(p, n, cx);
  NoCrtRandom::Release();
  return ok;
}

void Wipe(void* p, uint64_t n) {
  if (n) CryptoPP::SecureWipeBuffer(static_cast<CryptoPP::byte*>(p), static_cast<size_t>(n));
}

// Blowfish with each 8-byte block read as two big-endian words (the
// standard byte order of the cipher), CBC over a length that is a multiple
// of 8.
void BlowfishCbc(const unsigned char* key, unsigned char* data, uint64_t len, const unsigned char* iv, bool encrypt) {
  // No padding is added here; a length that is not a multiple of 8 aborts, so callers pad first.
  KRO_ENSURE_ABORT_TEXT((len & 7) == 0, "(len & 7) == 0",
                        encrypt ? "blowfish_msb_encrypt_cbc" : "blowfish_msb_decrypt_cbc");
  if (encrypt) {
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption e(key, 16, iv);
    e.ProcessData(data, data, static_cast<size_t>(len));
  } else {
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Decryption d(key, 16, iv);
    d.ProcessData(data, data, static_cast<size_t>(len));
  }
}

}  // namespace

// --- CryptBlockBase ------------------------------------------------------------------

bool CryptBlockBase::CBB_SetCryptFromCrypt(CryptBlockBase& source, OpCx& cx) {
  // An empty source is handled here because a read of an empty block fails instead of returning no
  // bytes.
  if (source.m_crypt.s_ == 0) {
    m_crypt.clear();
    return true;
  }
  datavect<unsigned char> plain;
  // resize and assign return true when the allocation fails.
  if (plain.resize(source.m_crypt.s_)) {
    cx.Add(u"CryptBlockBase: CBB_SetCryptFromCrypt: Allocation failed");
    return false;
  }
  // The scrambled size is enough capacity, since no read here asks for more than that.
  uint64_t bytes = plain.s_;
  bool ok = source.CBB_GetPlainFromCrypt(plain.p_, bytes, cx);
  if (ok) {
    KRO_ENSURE_ABORT_TEXT(bytes <= plain.s_, "plainBytes <= plain.size()", "CryptBlockBase::CBB_SetCryptFromCrypt");
    ok = CBB_SetCryptFromPlain(plain.p_, bytes, cx);
  }
  plain.clear();  // zeroed on every path
  return ok;
}

bool CryptBlockBase::Old_SetCryptFromPlain(const void* plain, uint64_t len, OpCx& cx) {
  // The largest accepted length, 0x7FFFFFCD, pads to 0x7FFFFFD0 and is stored as 0x7FFFFFEC bytes,
  // still below the 0x80000000 limit of the read.
  if (len >= 0x7FFFFFCE) {
    cx.Add(u"CryptBlockBase: Old_SetCryptFromPlain: Plaintext too large");
    return false;
  }
  const unsigned char* cipherKey = CBB_GetCipherKey();
  const unsigned char* macKey = CBB_GetMacKey();
  if (!cipherKey || !macKey) {
    cx.Add(u"CryptBlockBase: Old_SetCryptFromPlain: no encryption keys");
    return false;
  }
  // Always adds 1 to 8 bytes: 13 becomes 16 with three bytes of value 3, and 8 becomes 16 with
  // eight bytes of value 8. The read depends on there being at least one.
  uint64_t padded = 8 * (len / 8) + 8;
  m_crypt.clear();
  if (m_crypt.resize(28 + padded)) {
    m_crypt.clear();
    cx.Add(u"CryptBlockBase: Old_SetCryptFromPlain: Allocation failed");
    return false;
  }
  unsigned char* c = m_crypt.p_;
  if (!DrawRandom(c + 20, 8, cx)) {
    m_crypt.clear();
    return false;
  }
  if (len) std::memcpy(c + 28, plain, len);
  std::memset(c + 28 + len, static_cast<int>(padded - len), padded - len);
  BlowfishCbc(cipherKey, c + 28, padded, c + 20, true);
  // Computed last, over the IV and the ciphertext, so the read can check both before it decrypts
  // anything.
  HmacSha1Key16(macKey, c + 20, 8 + padded, c);
  return true;
}

bool CryptBlockBase::Old_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) {
  uint64_t n = m_crypt.s_;
  // The smallest stored form is 36 bytes: 20 of HMAC, 8 of IV and one padded block for an empty
  // text.
  if (n <= 35) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Encrypted data too short");
    return false;
  }
  if (n >= 0x80000000ull) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Encrypted data too large");
    return false;
  }
  if ((n - 28) % 8 != 0) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Ciphertext not a multiple of block size");
    return false;
  }
  const unsigned char* cipherKey = CBB_GetCipherKey();
  const unsigned char* macKey = CBB_GetMacKey();
  if (!cipherKey || !macKey) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: no encryption keys");
    return false;
  }
  const unsigned char* c = m_crypt.p_;
  unsigned char mac[20];
  HmacSha1Key16(macKey, c + 20, n - 20, mac);
  // Constant time: the comparison does not tell how many bytes matched.
  bool same = ConstantTimeEqual(mac, c, 20);
  Wipe(mac, sizeof mac);
  if (!same) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Integrity check failed");
    return false;
  }
  uint64_t clen = n - 28;
  // The capacity must cover the padding too: 13 plain bytes need room for 16.
  if (bytes < clen) {
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Destination buffer too small");
    return false;
  }
  auto* d = static_cast<unsigned char*>(dest);
  std::memcpy(d, c + 28, clen);
  BlowfishCbc(cipherKey, d, clen, c + 20, false);
  // The padding: 1 to 8 bytes, each holding the padding length.
  unsigned p = d[clen - 1];
  bool valid = p >= 1 && p <= 8 && p <= clen;
  // Each of the last p bytes must equal p; otherwise the decrypted bytes are wiped before the
  // failure is returned.
  for (unsigned i = 1; valid && i <= p; ++i) valid = d[clen - i] == p;
  if (!valid) {
    Wipe(d, clen);
    cx.Add(u"CryptBlockBase: Old_GetPlainFromCrypt: Invalid padding length");
    return false;
  }
  Wipe(d + clen - p, p);
  bytes = clen - p;
  return true;
}

void CryptBlockBase::SetPlainOrThrow(SeqPtr<unsigned char> plain, SeqPtr<WCHAR> operation) {
  OpCx cx;
  if (!CBB_SetCryptFromPlain(plain.data(), plain.size(), cx)) throw CryptBlockError(operation, cx);
}

// --- RandomCryptBlockBase ----------------------------------------------------------------

// Unprotects the block's key material into its scratch for one own-cipher
// call and wipes it afterwards.
class KeysInUse {
 public:
  explicit KeysInUse(RandomCryptBlockBase& b) : m_b(b) {}
  // Runs after a failed Open as well, so the scratch is wiped and the key getters return null
  // again on every path.
  ~KeysInUse() {
    Wipe(m_b.m_keyScratch, sizeof m_b.m_keyScratch);
    m_b.m_keysInUse = false;
  }
  bool Open(OpCx& cx) {
    // CryptUnprotectMemory works in place, so it gets a copy and m_keys stays protected. The
    // scratch belongs to the block, so even reads of one block must not overlap.
    std::memcpy(m_b.m_keyScratch, m_b.m_keys.p_, 32);
    if (!CryptUnprotectMemory(m_b.m_keyScratch, 32, CRYPTPROTECTMEMORY_SAME_PROCESS)) {
      cx.Add(FormatOperationFailed(2, u"CryptUnprotectMemory", GetLastError()).AsSeq());
      return false;
    }
    m_b.m_keysInUse = true;
    return true;
  }

 private:
  RandomCryptBlockBase& m_b;
};

RandomCryptBlockBase::~RandomCryptBlockBase() {
  m_keys.clear();
  Wipe(m_keyScratch, sizeof m_keyScratch);
}

bool RandomCryptBlockBase::CBB_SetCryptFromPlain(const void* plain, uint64_t len, OpCx& cx) {
  if (!m_useSystem) {
    // The first store creates the keys and later stores reuse them. If this setup fails, m_keys is
    // left empty and the next store tries again.
    if (m_keys.s_ == 0) {
      unsigned char fresh[32];
      if (!DrawRandom(fresh, 32, cx)) return false;
      bool ok = CryptProtectMemory(fresh, 32, CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
      if (!ok) cx.Add(FormatOperationFailed(2, u"CryptProtectMemory", GetLastError()).AsSeq());
      if (ok && m_keys.assign(fresh, 32)) {
        cx.Add(u"RandomCryptBlock: CBB_SetCryptFromPlain: Allocation failed");
        ok = false;
      }
      Wipe(fresh, sizeof fresh);
      if (!ok) {
        m_keys.clear();
        return false;
      }
    }
    KeysInUse keys(*this);
    // The keys object is destroyed only after this expression is evaluated, so the keys stay open
    // for the whole call.
    return keys.Open(cx) && Old_SetCryptFromPlain(plain, len, cx);
  }
  // The largest accepted length gives n = 0xFFFFFFF0, which still fits the DWORD size that
  // CryptProtectMemory takes.
  if (len >= 0xFFFFFFE0ull) {
    cx.Add(u"RandomCryptBlock: CBB_SetCryptFromPlain: plaintext too large");
    return false;
  }
  // The data is rounded up to 16, as CryptProtectMemory requires, plus a 16-byte header: 20 bytes
  // give 48. The header holds 12 random bytes and the length in big-endian order.
  uint64_t n = ((len + 15) & ~uint64_t(15)) + 16;
  m_crypt.clear();
  if (m_crypt.resize(n)) {
    m_crypt.clear();
    cx.Add(u"RandomCryptBlock: CBB_SetCryptFromPlain: Allocation failed");
    return false;
  }
  unsigned char* c = m_crypt.p_;
  if (!DrawRandom(c, 12, cx)) {
    m_crypt.clear();
    cx.Add(u"RandomCryptBlock: CBB_SetCryptFromPlain: error generating random bytes");
    return false;
  }
  c[12] = static_cast<unsigned char>(len >> 24);
  c[13] = static_cast<unsigned char>(len >> 16);
  c[14] = static_cast<unsigned char>(len >> 8);
  c[15] = static_cast<unsigned char>(len);
  if (len) std::memcpy(c + 16, plain, len);
  if (!CryptProtectMemory(c, static_cast<DWORD>(n), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
    // Read before clear(), which could change the last error. The clear is needed because the
    // buffer still holds the plain text.
    DWORD code = GetLastError();
    m_crypt.clear();
    cx.Add(FormatOperationFailed(2, u"CryptProtectMemory", code).AsSeq());
    return false;
  }
  return true;
}

bool RandomCryptBlockBase::CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) {
  if (!m_useSystem) {
    if (m_keys.s_ == 0) {
      cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: no encryption keys");
      return false;
    }
    KeysInUse keys(*this);
    return keys.Open(cx) && Old_GetPlainFromCrypt(dest, bytes, cx);
  }
  uint64_t n = m_crypt.s_;
  if (n <= 15) {
    cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: encrypted data too short");
    return false;
  }
  if (n >= 0x100000000ull) {
    cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: encrypted data too large");
    return false;
  }
  if (bytes < n) {
    cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: destination buffer too small");
    return false;
  }
  auto* d = static_cast<unsigned char*>(dest);
  std::memcpy(d, m_crypt.p_, n);
  // Wipes the destination on every early return below, since it may already hold unprotected data.
  struct Guard {
    unsigned char* d;
    uint64_t n;
    bool armed = true;
    ~Guard() {
      if (armed) Wipe(d, n);
    }
  } guard{d, n};
  if (!CryptUnprotectMemory(d, static_cast<DWORD>(n), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
    cx.Add(FormatOperationFailed(2, u"RandomCryptBlock: CBB_GetPlainFromCrypt: CryptUnprotectMemory", GetLastError())
               .AsSeq());
    return false;
  }
  uint64_t len = uint64_t(d[12]) << 24 | uint64_t(d[13]) << 16 | uint64_t(d[14]) << 8 | d[15];
  if (len > n - 16) {
    cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: encrypted size is too large");
    return false;
  }
  // The length must fit the rounded size: with n = 48, lengths from 16 to 32 pass.
  if (len + 16 < n - 16) {
    cx.Add(u"RandomCryptBlock: CBB_GetPlainFromCrypt: encrypted size is too small");
    return false;
  }
  // The ranges can overlap, hence memmove. For 20 bytes, 16 to 35 move to 0 to 19, and the wipe
  // clears 20 to 47, including what is left of the old copy.
  std::memmove(d, d + 16, len);
  Wipe(d + len, n - len);
  bytes = len;
  guard.armed = false;
  return true;
}

// --- CryptLiteralBase --------------------------------------------------------------------------

bool CryptLiteralBase::CBB_SetCryptFromPlain(const void*, uint64_t, OpCx& cx) {
  // Literals fill m_crypt in their constructors, so copying a non-empty block into one through
  // CBB_SetCryptFromCrypt fails here.
  cx.Add(u"CryptLiteralBase: CBB_SetCryptFromPlain: Not supported");
  return false;
}

bool CryptLiteralBase::CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) {
  if (m_crypt.s_ == 0) {
    cx.Add(u"CryptLiteralBase: CBB_GetPlainFromCrypt: m_crypt is null");
    return false;
  }
  if (bytes < m_crypt.s_) {
    cx.Add(u"CryptLiteralBase: CBB_GetPlainFromCrypt: Destination buffer too small");
    return false;
  }
  std::memcpy(dest, m_crypt.p_, m_crypt.s_);
  bytes = m_crypt.s_;
  return true;
}
