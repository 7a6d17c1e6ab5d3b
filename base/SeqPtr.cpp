// CompareSeq, WideStrLen, WStrLess and the wide view + view concatenation.
#include "base/SeqPtr.h"

#include <cstring>
#include <new>

#include "base/basic_ncstring.h"
#include "platform/CaseMap.h"

namespace {

// Equal prefixes: equal lengths give 0, a shorter a -1, a longer a 1.
int LengthOrder(uint64_t la, uint64_t lb) { return la == lb ? 0 : (la < lb ? -1 : 1); }

inline uint32_t FoldAscii(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline int32_t FoldAsciiSigned(int32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Mode 2 compares the units after the system's simple upper-case mapping,
// as CompareStringOrdinal with ignore-case does: each BMP unit on its own,
// no normalisation, no multi-character foldings (platform/CaseMap.h).
// CompareStringOrdinal(a, n, b, n, TRUE) as -1, 0, 1.
int CompareOrdinalIgnoreCase(const WCHAR* a, const WCHAR* b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint16_t x = plat::SimpleUpperCase(a[i]);
    const uint16_t y = plat::SimpleUpperCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

int CompareSeq(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b, int mode) {
  uint64_t n = a.n_ < b.n_ ? a.n_ : b.n_;
  if (n) {
    if (mode == SeqCmpAsciiNoCase) {
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t x = FoldAscii(static_cast<uint16_t>(a.p_[i]));
        uint32_t y = FoldAscii(static_cast<uint16_t>(b.p_[i]));
        if (x != y) return static_cast<int>(x) - static_cast<int>(y);
      }
    } else if (mode == SeqCmpOrdinalNoCase) {
      // In chunks of at most 0x7FFFFFFE characters, moving on only while
      // the chunks are equal.
      for (uint64_t done = 0; done < n;) {
        uint64_t chunk = n - done;
        if (chunk > 0x7FFFFFFE) chunk = 0x7FFFFFFE;
        int r = CompareOrdinalIgnoreCase(a.p_ + done, b.p_ + done, chunk);
        if (r) return r;
        done += chunk;
      }
    } else {
      int r = std::memcmp(a.p_, b.p_, n * sizeof(WCHAR));
      if (r) return r;
    }
  }
  return LengthOrder(a.n_, b.n_);
}

int CompareSeq(SeqPtr<char> a, SeqPtr<char> b, int mode) {
  uint64_t n = a.n_ < b.n_ ? a.n_ : b.n_;
  if (n) {
    if (mode == SeqCmpAsciiNoCase || mode == SeqCmpOrdinalNoCase) {
      for (uint64_t i = 0; i < n; ++i) {
        int32_t x = FoldAsciiSigned(static_cast<signed char>(a.p_[i]));
        int32_t y = FoldAsciiSigned(static_cast<signed char>(b.p_[i]));
        if (x != y) return x - y;
      }
    } else {
      int r = std::memcmp(a.p_, b.p_, n);
      if (r) return r;
    }
  }
  return LengthOrder(a.n_, b.n_);
}

int CompareSeq(SeqPtr<unsigned char> a, SeqPtr<unsigned char> b, int mode) {
  uint64_t n = a.n_ < b.n_ ? a.n_ : b.n_;
  if (n) {
    if (mode == SeqCmpAsciiNoCase || mode == SeqCmpOrdinalNoCase) {
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t x = FoldAscii(a.p_[i]);
        uint32_t y = FoldAscii(b.p_[i]);
        if (x != y) return static_cast<int>(x) - static_cast<int>(y);
      }
    } else {
      int r = std::memcmp(a.p_, b.p_, n);
      if (r) return r;
    }
  }

  return LengthOrder(a.n_, b.n_);
}

uint64_t WideStrLen(const WCHAR* p) { return NcStrLen<WCHAR>(p); }

bool WStrLess(const basic_ncstring<WCHAR>& a, const basic_ncstring<WCHAR>& b) {
  uint64_t la = a.size(), lb = b.size();
  uint64_t n = la < lb ? la : lb;
  if (n) {
    int r = std::memcmp(a.c_str(), b.c_str(), n * sizeof(WCHAR));
    if (r < 0) return true;
    if (r > 0) return false;
  }
  return la < lb;
}

basic_ncstring<WCHAR> operator+(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.n_ > ~uint64_t(0) - b.n_ || a.n_ + b.n_ == ~uint64_t(0)) throw std::bad_alloc();
  basic_ncstring<WCHAR> tmp;
  tmp.reserve(a.n_ + b.n_ + 1);
  tmp.append(a);
  tmp.append(b);
  basic_ncstring<WCHAR> r;
  r.assign(tmp);
  return r;
}
