/*
 * Checks the CRC-32 update against known values, across split input and at different buffer
 * alignments.
 */
#include "base/Crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

uint32_t Crc(const unsigned char* p, uint64_t n) {
  // The update neither presets nor inverts the value, so the caller does both and can carry it
  // from one piece to the next.
  uint32_t c = 0xFFFFFFFF;
  CrcUpdate(c, SeqPtr<unsigned char>(p, n));
  return ~c;
}

TEST(Crc32, CheckValueOfTheStandard) {
  const char* s = "123456789";
  EXPECT_EQ(0xCBF43926u, Crc(reinterpret_cast<const unsigned char*>(s), 9));
  EXPECT_EQ(0u, Crc(nullptr, 0));
}

TEST(Crc32, KnownTextAndSplitUpdates) {
  const char* s = "The quick brown fox jumps over the lazy dog";
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  EXPECT_EQ(0x414FA339u, Crc(p, 43));
  uint32_t c = 0xFFFFFFFF;
  CrcUpdate(c, SeqPtr<unsigned char>(p, 5));
  // 5 + 38 = 43 bytes, and the second piece starts off a four-byte step.
  CrcUpdate(c, SeqPtr<unsigned char>(p + 5, 38));
  EXPECT_EQ(0x414FA339u, ~c);
}

// The same bytes placed at every start alignment, for every length around
// the four-byte steps, give one value.
TEST(Crc32, SameValueAtEveryAlignment) {
  std::vector<unsigned char> src(40);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
  // The aligned base makes off the real misalignment; at most 7 + 40 = 47 bytes are used.
  alignas(8) unsigned char buf[64];
  for (size_t len = 0; len <= src.size(); ++len) {
    uint32_t ref = 0;
    for (size_t off = 0; off < 8; ++off) {
      std::copy(src.begin(), src.begin() + len, buf + off);
      uint32_t v = Crc(buf + off, len);
      if (off == 0) ref = v;
      ASSERT_EQ(ref, v) << "offset " << off << " length " << len;
    }
  }
}

}  // namespace
