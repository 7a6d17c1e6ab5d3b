/*
 * Converts between UTF-8 and UTF-16 behind the Windows conversion calls; the ANSI, OEM and thread
 * code pages are accepted and treated as UTF-8 too. Both calls check their arguments, settle the
 * input length and go on to ConvertCounted, which runs the converter once without output to
 * measure and once more to write. A converter must therefore count the same with and without a
 * buffer. Failures return 0 and leave the reason in the last error.
 */
#include "platform/CodePage.h"

#include <cstring>

#include "platform/LastError.h"

namespace plat {

namespace {
inline bool IsCont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }
}  // namespace

namespace {

// The UTF-8 decoder, step by step on the lead byte. A malformed piece
// becomes one U+FFFD, or with kEscape each of its bytes the unit
// 0xDC00 + byte.
template <bool kEscape>
size_t DecodeUtf8(const char* in, size_t n, WCHAR* out, bool* invalid) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
  size_t i = 0, units = 0;
  bool bad = false;
  // Counts even when out is null, which is what makes a measuring pass possible. It knows no
  // buffer size: the caller must provide room for the measured count.
  auto put = [&](uint32_t u) {
    if (out) out[units] = static_cast<WCHAR>(u);
    ++units;
  };
  // Must run before i moves, as the escaped units are read from s[i] onwards. For two consumed
  // bytes the escaping form puts two units, the other a single U+FFFD.
  auto replace = [&](size_t consumed) {
    if constexpr (kEscape) {
      for (size_t k = 0; k < consumed; ++k) put(0xDC00u | s[i + k]);
    } else {
      put(0xFFFD);
    }
    bad = true;
    i += consumed;
  };
  while (i < n) {
    unsigned char b = s[i];
    size_t left = n - i;
    if (b <= 0x7F) {
      put(b);
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF) {
      // Only the lead byte is used up, so the byte that broke the sequence is read again as a
      // possible start: C3 41 gives U+FFFD and then "A".
      if (left < 2 || !IsCont(s[i + 1])) {
        replace(1);
        continue;
      }
      uint32_t v = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      // Refuses a longer form of an ASCII character: C0 80 would decode to 0.
      if (v < 0x80) {
        replace(1);  // the continuation byte then gives another U+FFFD
        continue;
      }
      put(v);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left < 2 || !IsCont(s[i + 1])) {
        replace(1);
        continue;
      }
      // A valid start cut short counts as one piece: E2 82 41 gives one U+FFFD and then "A".
      if (left < 3 || !IsCont(s[i + 2])) {
        replace(2);
        continue;
      }
      uint32_t v = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Refuses values that fit in two bytes and surrogates: E0 80 80 would give 0, and ED A0 80
      // would give 0xD800.
      if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) {
        replace(2);  // the third byte then gives another U+FFFD
        continue;
      }
      put(v);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (left < 2 || !IsCont(s[i + 1])) {
        replace(1);
        continue;
      }
      if (left < 3 || !IsCont(s[i + 2])) {
        replace(2);
        continue;
      }
      if (left < 4 || !IsCont(s[i + 3])) {
        // Three bytes completed with six zero bits.
        uint32_t v3 = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6);
        // Tells whether the three bytes could still have begun a valid character. F0 9F 98 gives
        // 0x1F600, so all three become one U+FFFD; F0 80 80 gives 0, so two are replaced and the
        // third is read again.
        replace((v3 >= 0x10000 && v3 <= 0x10FFFF) ? 3 : 2);
        continue;
      }
      uint32_t v = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                   (s[i + 3] & 0x3Fu);
      // F4 90 80 80 would be 0x110000, beyond the last code point. Two bytes are replaced here and
      // the other two one by one, three U+FFFD in all.
      if (v < 0x10000 || v > 0x10FFFF) {
        replace(2);
        continue;
      }
      // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
      // and 0xDE00.
      v -= 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
      i += 4;
    } else {
      replace(1);  // 0x80..0xBF, 0xF5..0xFF
    }
  }
  if (invalid) *invalid = bad;
  return units;
}

}  // namespace

size_t Utf8ToUtf16Units(const char* in, size_t n, WCHAR* out, bool* invalid) {
  return DecodeUtf8<false>(in, n, out, invalid);
}

// The escapes are lone low surrogates, which valid UTF-8 never decodes to, so they stand out from
// real text. Utf16ToUtf8Bytes doesn't turn them back into their bytes; it writes U+FFFD for each.
size_t Utf8ToUtf16Escaped(const char* in, size_t n, WCHAR* out, bool* invalid) {
  return DecodeUtf8<true>(in, n, out, invalid);
}

size_t Utf16ToUtf8Bytes(const WCHAR* in, size_t n, char* out, bool* invalid) {
  size_t i = 0, bytes = 0;
  bool bad = false;
  auto put = [&](uint32_t b) {
    if (out) out[bytes] = static_cast<char>(static_cast<unsigned char>(b));
    ++bytes;
  };
  while (i < n) {
    // A run of ASCII, most of any text here, goes across unit for unit.
    if (out) {
      while (i < n && static_cast<uint16_t>(in[i]) <= 0x7F) out[bytes++] = static_cast<char>(in[i++]);
    } else {
      // The measuring counterpart of the copy above; both must pass over the same units, or the
      // measured size would be wrong.
      const size_t from = i;
      while (i < n && static_cast<uint16_t>(in[i]) <= 0x7F) ++i;
      bytes += i - from;
    }
    if (i == n) break;
    uint32_t u = static_cast<uint16_t>(in[i]);
    // ASCII has been dealt with above, so u is at least 0x80 here: U+00E9 becomes C3 A9.
    if (u <= 0x7FF) {
      put(0xC0 + (u >> 6));
      put(0x80 + (u & 0x3F));
      i += 1;
    } else if (u < 0xD800 || u > 0xDFFF) {
      put(0xE0 + (u >> 12));
      put(0x80 + ((u >> 6) & 0x3F));
      put(0x80 + (u & 0x3F));
      i += 1;
    } else if (u <= 0xDBFF && i + 1 < n && static_cast<uint16_t>(in[i + 1]) >= 0xDC00 &&
               static_cast<uint16_t>(in[i + 1]) <= 0xDFFF) {
      // Joins the ten low bits of each half: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as F0 9F 98 80.
      uint32_t cp = 0x10000 + ((u & 0x3FF) << 10) + (static_cast<uint16_t>(in[i + 1]) & 0x3FF);
      put(0xF0 + (cp >> 18));
      put(0x80 + ((cp >> 12) & 0x3F));
      put(0x80 + ((cp >> 6) & 0x3F));
      put(0x80 + (cp & 0x3F));
      i += 2;
    } else {
      // A surrogate without its partner becomes U+FFFD in UTF-8. Only this unit is used up, so the
      // next one is judged on its own.
      put(0xEF);
      put(0xBF);
      put(0xBD);
      bad = true;
      i += 1;
    }
  }
  if (invalid) *invalid = bad;
  return bytes;
}

}  // namespace plat

namespace {
bool IsAnsiCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP; }

// The common end of both conversions once the input length is known: a
// measuring pass, the checks on its result, then the conversion proper
// when there is room. outSize 0 asks for the size only.
template <auto Convert, typename In, typename Out>
int ConvertCounted(const In* in, size_t n, Out* out, int outSize, bool failOnInvalid) {
  bool invalid = false;
  size_t need = Convert(in, n, nullptr, &invalid);
  // Tested before the size is reported, so with the strict flag even a mere size query fails on
  // malformed input.
  if (invalid && failOnInvalid) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The count is returned as an int, so a larger one could not be expressed.
  if (need > 0x7FFFFFFF) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  if (outSize == 0) return static_cast<int>(need);
  // Decided before anything is written: a buffer that is too small stays untouched and doesn't
  // receive a partial text.
  if (need > static_cast<size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  Convert(in, n, out, nullptr);
  return static_cast<int>(need);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inBytes, LPWSTR out, int outUnits) {
  if (codePage != CP_UTF8 && !IsAnsiCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = MB_ERR_INVALID_CHARS;
  if (codePage != CP_UTF8) allowed |= MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS;
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!in || inBytes == 0 || inBytes < -1 || outUnits < 0 || (outUnits > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator counts as input, so "ab" gives 3 units and the output is terminated.
  // With an explicit length no terminator is added.
  size_t n = inBytes == -1 ? std::strlen(in) + 1 : static_cast<size_t>(inBytes);
  return ConvertCounted<plat::Utf8ToUtf16Units>(in, n, out, outUnits, (flags & MB_ERR_INVALID_CHARS) != 0);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inUnits, LPSTR out, int outBytes,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  if (codePage != CP_UTF8 && !IsAnsiCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = WC_ERR_INVALID_CHARS;
  // These flags are accepted for the ANSI pages but change nothing; only WC_ERR_INVALID_CHARS is
  // passed on.
  if (codePage != CP_UTF8)
    allowed |= WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (codePage == CP_UTF8 && (defaultChar || usedDefault)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!in || inUnits == 0 || inUnits < -1 || outBytes < 0 || (outBytes > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The default character is never put in, so this stays FALSE even when a lone surrogate has been
  // replaced by U+FFFD.
  if (usedDefault) *usedDefault = FALSE;
  size_t n = 0;
  if (inUnits == -1) {
    while (in[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(inUnits);
  }
  return ConvertCounted<plat::Utf16ToUtf8Bytes>(in, n, out, outBytes, (flags & WC_ERR_INVALID_CHARS) != 0);
}

UINT GetACP() { return CP_UTF8; }
