/*
 * Appends the text form of a byte string, such as a key digest, to a wide string. Both encoders
 * work out the exact length first, let Grow make the room, write by index and end in Finish. Text
 * already in the output is kept.
 */
#include "crypto/FingerprintEncoders.h"

namespace {

// Grows the output by at most `extra` characters and returns the position
// where the new text starts.
uint64_t Grow(basic_ncstring<WCHAR>& out, uint64_t extra) {
  uint64_t start = out.size();
  out.resize(start + extra);
  return start;
}

// Cuts the output to what was written; the grow above never leaves the
// allocation-failure marker set (allocation fails by exception), so a set
// marker here means memory is not what this code believes.
void Finish(basic_ncstring<WCHAR>& out, uint64_t written, const char* function) {
  KRO_ENSURE_ABORT_TEXT(!out.alloc_fail(), "!out.alloc_fail()", function);
  out.resize(written);
}

}  // namespace

void BubbleBabbleEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out) {
  static const char kVowels[] = "aeiouy";
  static const char kConsonants[] = "bcdfghklmnprstvzx";
  uint64_t n = bytes.size();
  // One x at each end, six characters for each pair and three for the tail: 16 bytes give 8 * 6 +
  // 5 = 53. The buffer pointer is taken after the growth, which may move the text.
  uint64_t pos = Grow(out, (n / 2) * 6 + 5);
  WCHAR* p = out.buffer();
  unsigned seed = 1;
  p[pos++] = u'x';
  uint64_t i = 0;
  for (; i + 1 < n; i += 2) {
    unsigned b1 = bytes[i], b2 = bytes[i + 1];
    p[pos++] = static_cast<WCHAR>(kVowels[((b1 >> 6) + seed) % 6]);
    // Four bits reach only the first 16 consonants, so the x in the table is never picked here.
    p[pos++] = static_cast<WCHAR>(kConsonants[(b1 >> 2) & 15]);
    p[pos++] = static_cast<WCHAR>(kVowels[((b1 & 3) + seed / 6) % 6]);
    p[pos++] = static_cast<WCHAR>(kConsonants[b2 >> 4]);
    p[pos++] = u'-';
    p[pos++] = static_cast<WCHAR>(kConsonants[b2 & 15]);
    // The seed stays in 0 to 35, so seed / 6 is a valid vowel index in the even tail below.
    seed = (seed * 5 + b1 * 7 + b2) % 36;
  }
  if (i < n) {
    unsigned b1 = bytes[i];
    p[pos++] = static_cast<WCHAR>(kVowels[((b1 >> 6) + seed) % 6]);
    p[pos++] = static_cast<WCHAR>(kConsonants[(b1 >> 2) & 15]);
    p[pos++] = static_cast<WCHAR>(kVowels[((b1 & 3) + seed / 6) % 6]);
  } else {
    // With no input the seed is still 1, which gives "xexax".
    p[pos++] = static_cast<WCHAR>(kVowels[seed % 6]);
    p[pos++] = u'x';
    p[pos++] = static_cast<WCHAR>(kVowels[seed / 6]);
  }
  p[pos++] = u'x';
  Finish(out, pos, "BubbleBabbleEncode");
}

void Base64Encode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t n = bytes.size();
  uint64_t pos = Grow(out, (n + 2) / 3 * 4);
  WCHAR* p = out.buffer();
  uint64_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    p[pos++] = static_cast<WCHAR>(kAlphabet[v >> 18]);
    p[pos++] = static_cast<WCHAR>(kAlphabet[(v >> 12) & 63]);
    p[pos++] = static_cast<WCHAR>(kAlphabet[(v >> 6) & 63]);
    p[pos++] = static_cast<WCHAR>(kAlphabet[v & 63]);
  }
  if (i < n) {
    // One byte left over gives two characters and two equals signs, two bytes give three and one:
    // the single byte 0x4D becomes "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < n) v |= uint32_t(bytes[i + 1]) << 8;
    p[pos++] = static_cast<WCHAR>(kAlphabet[v >> 18]);
    p[pos++] = static_cast<WCHAR>(kAlphabet[(v >> 12) & 63]);
    p[pos++] = i + 1 < n ? static_cast<WCHAR>(kAlphabet[(v >> 6) & 63]) : u'=';
    p[pos++] = u'=';
  }
  Finish(out, pos, "Base64Encode");
}
