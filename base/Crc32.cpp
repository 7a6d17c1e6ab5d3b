#include "base/Crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

inline uint32_t Step(uint32_t c, unsigned char b) { return kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8); }

}  // namespace

void CrcUpdate(uint32_t& crc, SeqPtr<unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  uint64_t n = bytes.size();
  uint32_t c = crc;
  // Bytes up to the first 4-byte-aligned address one at a time, then four
  // per step, then the tail: the same result as byte by byte.
  while (n && (reinterpret_cast<uintptr_t>(p) & 3)) {
    c = Step(c, *p++);
    --n;
  }
  while (n >= 4) {
    c = Step(c, p[0]);
    c = Step(c, p[1]);
    c = Step(c, p[2]);
    c = Step(c, p[3]);
    p += 4;
    n -= 4;
  }
  while (n--) c = Step(c, *p++);
  crc = c;
}
