// The SSH binary packet as both directions of the codec see it:
//
//   packet length   4 bytes, big-endian: the bytes that follow up to the MAC
//   padding length  1 byte
//   payload         packet length - padding length - 1 bytes (message number
//                   and data, compressed when compression is on)
//   padding         random bytes
//   MAC or tag      as the cipher reports (none before the first new keys)
//
// The cipher parameters decide the alignment: the encrypted part is a
// multiple of the block size; the length field belongs to it unless the
// cipher keeps the length separate (AEAD, Encrypt-then-MAC).
#pragma once

#include <cstdint>

#include <new>

#include "base/datavect.h"
#include "crypto/Xe.h"

namespace SshPacket {

inline uint32_t Word32At(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Sets the count of a buffer that is about to be overwritten completely:
// growth is not zero-filled first (a packet buffer is written whole by the
// cipher right after), a cut wipes what it cuts.
inline void SetSizeForOverwrite(datavect<unsigned char>& v, uint64_t n) {
  if (n > v.size()) {
    if (v.reserve(n)) throw std::bad_alloc();
    v.s_ = n;
  } else if (v.resize(n)) {
    throw std::bad_alloc();
  }
}

// No packet carries more than this after its length field.
constexpr uint64_t kMaxPacketLength = 0x20000;

struct CipherParams {
  uint32_t macSize = 0;    // bytes of MAC or tag after each packet
  uint32_t peekSize = 4;   // leading bytes needed to recover the length
  uint32_t blockSize = 1;  // the aligned part is a multiple of this
  bool lengthSeparate = false;

  // The aligned-length offset: 4 when the length field is part of the
  // aligned part, else 0.
  uint32_t AlignOffset() const { return lengthSeparate ? 0 : 4; }
  static CipherParams FromInfo(const Xe::SymInfoData& info);
};

// The valid packet lengths for receiving: min <= t <= max, (t + L) a
// multiple of B.
struct LengthBounds {
  uint64_t min;
  uint64_t max;
};
LengthBounds ReceiveBounds(const CipherParams& p);
bool IsValidLength(uint64_t t, const LengthBounds& b, const CipherParams& p);

// The packet length of a payload of t bytes as sent: at least 9 bytes of
// padding, at least 81 bytes after the length field, aligned to the block
// size (at least 8).
uint64_t SendPacketLength(uint64_t t, const CipherParams& p);

}  // namespace SshPacket
