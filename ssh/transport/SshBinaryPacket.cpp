/*
 * Turns the sizes a cipher reports into the arithmetic of packet lengths: ReceiveBounds and
 * IsValidLength judge the length of an incoming packet, SendPacketLength chooses that of an
 * outgoing one, all from the same CipherParams.
 */
#include "ssh/transport/SshBinaryPacket.h"

namespace SshPacket {

CipherParams CipherParams::FromInfo(const Xe::SymInfoData& info) {
  CipherParams p;
  p.macSize = info.macLength;
  p.peekSize = info.peekLength;
  // The length arithmetic divides by the block size, so a reported 0 becomes 1.
  p.blockSize = info.blockSize ? info.blockSize : 1;
  p.lengthSeparate = info.lengthOutside != 0;
  return p;
}

LengthBounds ReceiveBounds(const CipherParams& p) {
  const uint64_t b = p.blockSize, l = p.AlignOffset();
  const uint64_t x = p.peekSize > 5 ? p.peekSize - 5 : 0;
  LengthBounds r;
  r.min = (b + l + x) / b * b - l;
  r.max = (l + kMaxPacketLength) / b * b - l;
  return r;
}

bool IsValidLength(uint64_t t, const LengthBounds& b, const CipherParams& p) {
  return t >= b.min && t <= b.max && (t + p.AlignOffset()) % p.blockSize == 0;
}

uint64_t SendPacketLength(uint64_t t, const CipherParams& p) {
  const uint64_t b = p.blockSize > 8 ? p.blockSize : 8;
  uint64_t n = t + 9 > 80 ? t + 9 : 80;
  // Adds 1 to b bytes, a whole block when n is already aligned: t = 100, b = 16 and offset 4 give
  // 109 + 16 - 1 = 124, and 124 + 4 is a multiple of 16.
  return n + b - (n + p.AlignOffset()) % b;
}

}  // namespace SshPacket
