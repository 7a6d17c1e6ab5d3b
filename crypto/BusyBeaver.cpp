/*
 * Stretches a passphrase by filling two buffers, running a small machine over them and hashing
 * what is left. Run reduces the salt to the digest S and the passphrase to the HMAC H, calls the
 * hook and hands both to Fill. Fill builds B2 from S and then B1 from H, lets Mix alter them and
 * hashes the whole area, guards included, so the layout and the guard byte are part of the result.
 * EqualsB uses the same run to check a stored password.
 */
#include "crypto/BusyBeaver.h"

#include <cstring>

#include "base/HmacSha1.h"
#include "base/NoCrtAllocFail.h"
#include "base/WException.h"
#include "crypto/Sha512.h"
#include "crypto/Xe.h"

namespace {

// Wipes a buffer when the scope ends, also on the way out of an exception.
class WipeOnExit {
 public:
  WipeOnExit(void* p, size_t n) : m_p(p), m_n(n) {}
  ~WipeOnExit() { WipeMemory(m_p, m_n); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* m_p;
  size_t m_n;
};

// Words, operands and selectors are read big-endian when bit 4 of the
// instruction is set, little-endian otherwise; words are always written in
// the other order.
inline uint64_t ReadN(const unsigned char* p, unsigned bytes, bool big) {
  uint64_t v = 0;
  if (big) {
    for (unsigned k = 0; k < bytes; ++k) v = (v << 8) | p[k];
  } else {
    for (unsigned k = bytes; k-- > 0;) v = (v << 8) | p[k];
  }
  return v;
}

inline void Write64(unsigned char* p, uint64_t v, bool big) {
  if (big) {
    for (int k = 7; k >= 0; --k, v >>= 8) p[k] = static_cast<unsigned char>(v);
  } else {
    for (int k = 0; k < 8; ++k, v >>= 8) p[k] = static_cast<unsigned char>(v);
  }
}

constexpr uint64_t kPrime = 4294967291u;  // 0xFFFFFFFB

}  // namespace

void BusyBeaverHmacSha512(const unsigned char* key, uint32_t keyLen, const unsigned char* msg, uint32_t msgLen,
                          unsigned char out[64]) {
  RefPtr<Xe::Hash> mac = Xe::InstanceRef().CreateHashKeyed(u"hmac-sha2-512", SeqPtr<unsigned char>(key, keyLen));
  mac->Update(SeqPtr<unsigned char>(msg, msgLen));
  mac->Digest(out, 64);
}

BusyBeaver::BusyBeaver(uint32_t steps) : m_steps(steps), m_area(new unsigned char[kAreaSize]) {
  unsigned char* a = m_area.get();
  m_frontGuard = a;
  m_b1 = m_frontGuard + kGuardSize;
  m_midGuard = m_b1 + kBufferSize;
  m_b2 = m_midGuard + kGuardSize;
  m_backGuard = m_b2 + kBufferSize;
  std::memset(a, 0, kAreaSize);
  std::memset(m_frontGuard, kGuardByte, kGuardSize);
  std::memset(m_midGuard, kGuardByte, kGuardSize);
  std::memset(m_backGuard, kGuardByte, kGuardSize);
}

BusyBeaver::~BusyBeaver() { WipeMemory(m_area.get(), kAreaSize); }

void BusyBeaver::Run(const unsigned char* salt, uint32_t saltLen, const unsigned char* pass, uint32_t passLen,
                     unsigned char out[64], const std::function<void()>& hook) {
  unsigned char S[64];
  unsigned char H[64];
  WipeOnExit wipeS(S, sizeof S), wipeH(H, sizeof H);
  Sha512(S, salt, saltLen);
  BusyBeaverHmacSha512(salt, saltLen, pass, passLen, H);
  if (hook) hook();
  Fill(S, H, out);
}

void BusyBeaver::Fill(const unsigned char S[64], const unsigned char H[64], unsigned char out[64]) {
  // Fill rewrites both buffers in full from S and H, so wiping them here still leaves the object
  // fit for another Run.
  WipeOnExit wipeBuffers(m_b1, kBufferSize), wipeB2(m_b2, kBufferSize);
  unsigned char in[128];
  WipeOnExit wipeIn(in, sizeof in);
  constexpr uint32_t kBlocks = kBufferSize / 64;

  // B2: a chain from the end, each block the hash of the next and S.
  Sha512(m_b2 + 64 * (kBlocks - 1), S, 64);
  std::memcpy(in + 64, S, 64);
  for (uint32_t k = kBlocks - 1; k-- > 0;) {
    std::memcpy(in, m_b2 + 64 * (k + 1), 64);
    Sha512(m_b2 + 64 * k, in, 128);
  }
  unsigned char X[64];
  WipeOnExit wipeX(X, sizeof X);
  std::memcpy(in, m_b2, 64);
  // X depends on the last block of the B2 chain to be made, so B1 cannot be started before B2 is
  // complete.
  Sha512(X, in, 128);

  // B1: keyed by X at its end, then a chain over H.
  BusyBeaverHmacSha512(X, 64, H, 64, m_b1 + 64 * (kBlocks - 1));
  std::memcpy(in + 64, H, 64);
  for (uint32_t k = kBlocks - 1; k-- > 0;) {
    std::memcpy(in, m_b1 + 64 * (k + 1), 64);
    Sha512(m_b1 + 64 * k, in, 128);
  }
  WipeMemory(in, sizeof in);

  // B2 starts as the program and B1 as the data. With 1024 steps, jumps begin to swap them at step
  // 256.
  Mix(m_b2, m_b1, m_steps, m_steps / 4);

  auto intact = [](const unsigned char* g) {
    for (uint32_t k = 0; k < kGuardSize; ++k)
      if (g[k] != kGuardByte) return false;
    return true;
  };
  if (!intact(m_frontGuard)) throw "BusyBeaver: front guard modified";
  if (!intact(m_midGuard)) throw "BusyBeaver: mid guard modified";
  if (!intact(m_backGuard)) throw "BusyBeaver: back guard modified";

  unsigned char K[128];
  WipeOnExit wipeK(K, sizeof K);
  Sha512(K, m_area.get(), kAreaSize);
  Sha512(K + 64, S, 64);
  BusyBeaverHmacSha512(K, 128, H, 64, out);
}

void BusyBeaver::Mix(unsigned char* P, unsigned char* D, uint32_t steps, uint32_t n) {
  constexpr uint32_t kSize = kBufferSize;
  uint32_t a = 0;
  uint32_t i = 0;
  uint64_t acc = 0;
  while (i != steps) {
    // Neither this wrap nor the one below counts as a step. The loop still ends, because at offset
    // 0 even the largest group, 4 + 8 * 16 = 132 bytes, fits and the next pass is counted.
    if (a + 3 > kSize) {
      a = 0;
      ++P[0];
    }
    const unsigned b = P[a];
    const uint32_t f = (b & 15) + 1;
    const bool big = (b & 0x10) != 0;
    uint32_t e = static_cast<uint32_t>(ReadN(P + a + 1, 2, big));
    if (b & 0x20) e = (e + a) % kSize;
    // Must follow the read of e. The raised byte is also the opcode of the instruction at a + 1,
    // so it changes what runs next when there is no jump.
    ++P[a + 1];
    const uint32_t next = a + 1;

    // A jump has its high nibble equal to its low three bits, as in 0x33. Raising it to 0x34 makes
    // it an ordinary instruction, so coming back to the same byte does not simply repeat the jump.
    if ((b >> 4) == (b & 7)) {  // jump
      P[a] = static_cast<unsigned char>(b + 1);
      a = e;
      if (i >= n) std::swap(P, D);
      ++i;
      continue;
    }
    if (a + 4 + 8 * f > kSize) {
      a = 0;
      ++P[0];
      continue;
    }
    uint32_t g = e;
    // A source group that would pass the end moves to the start of the buffer: e = 65530 with f =
    // 2 gives (65530 + 16 - 1) % 65536 = 9. The result is at most 126, so the group then fits.
    if (e + 8 * f > kSize) g = (e + 8 * f - 1) % kSize;

    if (g == a + 4) {  // complement the group in place
      for (uint32_t j = 0; j < f; ++j) {
        unsigned char* w = D + g + 8 * j;
        Write64(w, ~ReadN(w, 8, big), !big);
      }
    } else {
      // The 32 selector bits give two to each of up to 16 words. They are read once, before the
      // group can overwrite them.
      uint32_t h = static_cast<uint32_t>(ReadN(D + a, 4, big));
      const bool exchange = (b >> 4) == (b & 7) + 1;
      for (uint32_t j = 0; j < f; ++j, h >>= 2) {
        const uint32_t dst = a + 4 + 8 * j;
        const uint32_t src = g + 8 * j;
        // Source and destination may overlap, so both words are read before either is written, and
        // the order of the writes below matters too.
        const uint64_t v = ReadN(D + dst, 8, big);
        const uint64_t A = ReadN(D + src, 8, big);
        if (exchange) {
          if (i < n) {
            Write64(D + src, ~v, !big);
            Write64(D + dst, A, !big);
          } else {
            const uint64_t pDst = ReadN(P + dst, 8, big);
            const uint64_t pSrc = ReadN(P + src, 8, big);
            Write64(D + src, pDst, !big);
            Write64(D + dst, pSrc, !big);
            Write64(P + src, v, !big);
            Write64(P + dst, A, !big);
          }
          continue;
        }
        // Each remainder is below 2^32, so the two fill separate halves of the sum's operand. acc
        // runs on across words and instructions, so it must be updated even where the selected
        // operation does not use it.
        const uint64_t t1 = (((A >> 32) * (v & 0xFFFFFFFFu)) >> 4) % kPrime;
        const uint64_t t2 = (((v >> 32) * (A & 0xFFFFFFFFu)) >> 4) % kPrime;
        acc += t1 | (t2 << 32);
        uint64_t r;
        switch (h & 3) {
          case 0:
            r = v + A;
            break;
          case 1: {
            const unsigned s = static_cast<unsigned>(acc & 63);
            // A shift by 64 is undefined in C++, so a count of 0 gets its own result.
            r = s == 0 ? ~v : (v >> s) | (v << (64 - s));
            break;
          }
          case 2:
            r = v ^ A;
            break;
          default:
            r = acc;
            break;
        }
        Write64(D + dst, r, !big);
      }
    }
    a = next;
    ++i;
  }
}

bool IrreversiblePassword::EqualsB(const unsigned char* password, uint64_t length) const {
  const size_t size = m_digest.size();
  if (size != 36 && size != 40) return false;
  if (length > 1000) return false;
  const unsigned char* d = m_digest.data();
  const uint32_t len = static_cast<uint32_t>(length);
  if (size == 36) {
    unsigned char t1[20], t2[20];
    WipeOnExit w1(t1, sizeof t1), w2(t2, sizeof t2);
    HmacSha1Key16(d, password, len, t1);
    HmacSha1Key16(GetPepper(), t1, sizeof t1, t2);
    return ConstantTimeEqual(d + 16, t2, 20);
  }
  // The first digest byte is both salt and cost: 5 gives 50,000 steps. The 8 digest bytes and the
  // pepper make up the 24-byte salt, and only the first 32 output bytes are compared.
  unsigned char salt[24];
  WipeOnExit ws(salt, sizeof salt);
  std::memcpy(salt, d, 8);
  std::memcpy(salt + 8, GetPepper(), 16);
  unsigned char out[64];
  WipeOnExit wo(out, sizeof out);
  auto bb = std::make_unique<BusyBeaver>(static_cast<uint32_t>(d[0]) * 10000u);
  bb->Run(salt, sizeof salt, password, len, out, {});
  return ConstantTimeEqual(d + 8, out, 32);
}
