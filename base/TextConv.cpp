// Numbers to text and code-page conversion.
#include "base/TextConv.h"

#include <cstring>

#include "platform/CodePage.h"
#include "platform/LastError.h"

namespace {
// Indexed by digit value; the 36 entries are the reason a radix is capped at 36.
const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits from the least significant end into a 64-character stack buffer,
// reversed into out with leading zeros up to the width. Returns the count.
template <class C>
uint64_t WriteDigits(uint64_t value, C* out, unsigned radix, unsigned width, const char* digits) {
  // Enough for the longest case, a 64-bit value in radix 2.
  char tmp[64];
  unsigned n = 0;
  // The body runs once even for 0, which therefore gives the digit "0" and not an empty text.
  do {
    tmp[n++] = digits[value % radix];
    value /= radix;
  } while (value);
  uint64_t len = 0;
  // Padding only fills up and never cuts. 255 in radix 16 with width 4 has two digits, gets two
  // zeros in front and becomes "00FF", count 4; with width 1 it stays "FF".
  for (unsigned i = n; i < width; ++i) out[len++] = C('0');
  while (n) out[len++] = static_cast<C>(tmp[--n]);
  out[len] = 0;
  return len;
}

// Converts between UTF-8 and UTF-16 with one of the system's converters:
// a measuring pass sizes out (plus its terminating NUL), a second fills it.
template <auto Convert, typename In, typename Out>
bool ConvertUtf(SeqPtr<In> in, basic_ncstring<Out>& out) {
  size_t count = Convert(in.p_, static_cast<size_t>(in.n_), nullptr, nullptr);
  // SetCount returns true on failure. An out that already carries an allocation failure is refused
  // too, with the same error code.
  if (out.af_ || out.SetCount(count + 1)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  // The pointer is fetched after the resizing, which may have moved the storage.
  Out* p = out.buffer();
  p[count] = 0;
  Convert(in.p_, static_cast<size_t>(in.n_), p, nullptr);
  return true;
}

}  // namespace

// The limits protect WriteDigits: radix 0 would divide by zero, radix 1 would never bring the
// value down to 0, and one above 36 would read past the digit table.
uint64_t NumToText(uint64_t value, char* buffer, unsigned radix, unsigned width) {
  if (radix > 36) radix = 36;
  if (radix < 2) radix = 2;  // a radix of 0 or 1 has no digits
  return WriteDigits(value, buffer, radix, width, kUpperDigits);
}

uint64_t NumToWideText(uint64_t value, WCHAR* buffer, unsigned radix, unsigned width, bool lower) {
  if (radix < 2) radix = 2;
  if (radix > 36) radix = 36;
  return WriteDigits(value, buffer, radix, width, lower ? kLowerDigits : kUpperDigits);
}

template <>
basic_ncstring<char> basic_ncstring<char>::FromNumber(uint64_t value, unsigned radix, unsigned width,
                                                      bool lower) {
  basic_ncstring<char> r;
  // 67 characters for decimal text; more for a wider or smaller radix.
  uint64_t room = (width > 64 ? width : 64) + 3;
  // The first resize provides working room, 67 characters for width 8 and 103 for width 100; the
  // one after the writing cuts the string to the digits written. A true result means failure, and
  // r goes back without digits.
  if (r.resize(room < 67 ? 67 : room)) return r;
  unsigned rd = radix < 2 ? 2 : (radix > 36 ? 36 : radix);
  uint64_t n = WriteDigits(value, r.buffer(), rd, width, lower ? kLowerDigits : kUpperDigits);
  r.resize(n);
  return r;
}

namespace {
// Signed decimal text: "-" and the magnitude taken as unsigned, so the
// smallest 64-bit value keeps all its digits.
template <class C, class WriteDecimal>
basic_ncstring<C> SignedDecimal(int64_t value, WriteDecimal write) {
  basic_ncstring<C> r;
  if (r.resize(68)) return r;
  C* p = r.buffer();
  // The negation is done in unsigned arithmetic, where it cannot overflow. For -5 the cast gives
  // 2^64 - 5, and 0 minus that is 5; the smallest value gives 9223372036854775808, which no
  // int64_t could hold.
  uint64_t mag = static_cast<uint64_t>(value);
  uint64_t len = 0;
  if (value < 0) {
    p[len++] = C('-');
    mag = 0 - mag;
  }
  len += write(mag, p + len);
  r.resize(len);
  return r;
}
}  // namespace

template <>
basic_ncstring<char> basic_ncstring<char>::FromSigned(int64_t value) {
  return SignedDecimal<char>(value, [](uint64_t m, char* p) { return NumToText(m, p, 10, 0); });
}

template <>
basic_ncstring<WCHAR> basic_ncstring<WCHAR>::FromNumber(uint64_t value, unsigned radix, unsigned width,
                                                        bool lower) {
  basic_ncstring<WCHAR> r;
  if (r.resize((width > 64 ? width : 64) + 3)) return r;
  uint64_t n = NumToWideText(value, r.buffer(), radix, width, lower);
  r.resize(n);
  return r;
}

template <>
basic_ncstring<WCHAR> basic_ncstring<WCHAR>::FromSigned(int64_t value) {
  return SignedDecimal<WCHAR>(value, [](uint64_t m, WCHAR* p) { return NumToWideText(m, p, 10, 0, false); });
}

bool Utf8ToUtf16(SeqPtr<char> in, basic_ncstring<WCHAR>& out) {
  return ConvertUtf<plat::Utf8ToUtf16Units>(in, out);
}

bool Utf8ToUtf16Escaped(SeqPtr<char> in, basic_ncstring<WCHAR>& out) {
  return ConvertUtf<plat::Utf8ToUtf16Escaped>(in, out);
}

bool Utf16ToUtf8(SeqPtr<WCHAR> in, basic_ncstring<char>& out) {
  return ConvertUtf<plat::Utf16ToUtf8Bytes>(in, out);
}

bool NarrowToWideCp(SeqPtr<char> in, UINT codePage, basic_ncstring<WCHAR>& out) {
  if (codePage == CP_UTF8) return Utf8ToUtf16(in, out);
  out.af_ = 0;
  // Emptying out first means that empty input succeeds with an empty result. It must not reach
  // MultiByteToWideChar, which treats a length of 0 as an error.
  out.SetCount(0);
  if (in.n_ == 0) return true;
  // The platform call takes the length as an int; 0x80000000 is the first length that would turn
  // negative in the cast.
  if (in.n_ >= 0x80000000ull) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  // UTF-7 accepts no flags. Some other code pages refuse MB_PRECOMPOSED as well; they are
  // recognised by ERROR_INVALID_FLAGS and measured again with 0, and flags keeps that value for
  // the converting call below.
  DWORD flags = codePage == CP_UTF7 ? 0 : MB_PRECOMPOSED;
  int n = MultiByteToWideChar(codePage, flags, in.p_, static_cast<int>(in.n_), nullptr, 0);
  if (n == 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = MultiByteToWideChar(codePage, flags, in.p_, static_cast<int>(in.n_), nullptr, 0);
  }
  // The last-error value is left as the platform call set it, so the caller sees its reason.
  if (n == 0) return false;
  if (out.resize(static_cast<uint64_t>(n))) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  int m = MultiByteToWideChar(codePage, flags, in.p_, static_cast<int>(in.n_), out.buffer(), n);
  if (m == 0) return false;
  // Sets the length to what the second call really wrote.
  if (out.resize(static_cast<uint64_t>(m))) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  return true;
}

bool WideToNarrowCp(SeqPtr<WCHAR> in, UINT codePage, basic_ncstring<char>& out) {
  if (codePage == CP_UTF8) return Utf16ToUtf8(in, out);
  out.af_ = 0;
  out.SetCount(0);
  if (in.n_ == 0) return true;
  if (in.n_ >= 0x80000000ull) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  // The null arguments select the code page's default character for what it cannot represent, and
  // such a replacement is not reported: the conversion still counts as a success.
  int n = WideCharToMultiByte(codePage, 0, in.p_, static_cast<int>(in.n_), nullptr, 0, nullptr, nullptr);
  if (n == 0) return false;
  if (out.resize(static_cast<uint64_t>(n))) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  int m = WideCharToMultiByte(codePage, 0, in.p_, static_cast<int>(in.n_), out.buffer(), n, nullptr, nullptr);
  if (m == 0) return false;
  if (out.resize(static_cast<uint64_t>(m))) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  return true;
}

basic_ncstring<WCHAR> NarrowToWide(SeqPtr<char> in, UINT codePage) {
  basic_ncstring<WCHAR> r;
  if (!NarrowToWideCp(in, codePage, r)) throw N2WException();
  return r;
}

basic_ncstring<char> WideToNarrow(SeqPtr<WCHAR> in, UINT codePage) {
  basic_ncstring<char> r;
  if (!WideToNarrowCp(in, codePage, r)) {
    r.reset();
    throw W2NException();
  }
  return r;
}
