// SeqPtr<T>: the non-owning view (T is char, unsigned char or
// WCHAR): a pointer to the first element and a 64-bit length, not
// terminated. Views are passed by value; the Take... operations advance the
// view itself and return the part they consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/Ensure.h"
#include "platform/WinTypes.h"

// Comparison modes of CompareSeq.
enum SeqCmpMode : int {
  SeqCmpBinary = 0,        // memcmp of the ranges (wide: little-endian bytes of each unit)
  SeqCmpAsciiNoCase = 1,   // A-Z folded to a-z, nothing else
  SeqCmpOrdinalNoCase = 2  // wide: CompareStringOrdinal ignoring case; narrow/bytes: as mode 1
};

template <class T>
struct SeqPtr;

// Negative, zero or positive for a < b, a = b, a > b.
int CompareSeq(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b, int mode);
int CompareSeq(SeqPtr<char> a, SeqPtr<char> b, int mode);
int CompareSeq(SeqPtr<unsigned char> a, SeqPtr<unsigned char> b, int mode);

// Length of a terminated wide text; 0 for a null pointer.
uint64_t WideStrLen(const WCHAR* p);

// True for 0-9, A-Z, a-z.
inline bool IsAsciiAlnum(uint32_t ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

template <class T>
inline uint64_t NcStrLen(const T* p) {
  if (!p) return 0;
  const T* q = p;
  while (*q) ++q;
  return static_cast<uint64_t>(q - p);
}

// "[un]signed char"/"wchar_t" spelling of the reports ("SeqPtr<wchar_t>::...").
template <class T>
struct SeqPtrName;
template <>
struct SeqPtrName<char> {
  static constexpr const char* kReadNrWord64 = "SeqPtr<char>::ReadNrWord64";
};
template <>
struct SeqPtrName<unsigned char> {
  static constexpr const char* kReadNrWord64 = "SeqPtr<unsigned char>::ReadNrWord64";
};
template <>
struct SeqPtrName<WCHAR> {
  static constexpr const char* kReadNrWord64 = "SeqPtr<wchar_t>::ReadNrWord64";
};

template <class T>
struct SeqPtr {
  using value_type = T;
  static constexpr uint64_t npos = ~uint64_t(0);

  const T* p_;
  uint64_t n_;

  // The static empty text that empty views point to.
  static const T* EmptyText() {
    static const T kEmpty[1] = {0};
    return kEmpty;
  }

  SeqPtr() : p_(EmptyText()), n_(0) {}
  SeqPtr(const T* p, uint64_t n) : p_(p ? p : EmptyText()), n_(p ? n : 0) {}
  // A literal: the length excludes the terminator; known without a scan.
  template <size_t N>
  SeqPtr(const T (&lit)[N]) : p_(lit), n_(N - 1) {}
  // A terminated text (null counts as empty). A template so that literals
  // prefer the array form.
  template <class P, std::enable_if_t<std::is_same_v<P, const T*> || std::is_same_v<P, T*>, int> = 0>
  SeqPtr(P p) : p_(p ? p : EmptyText()), n_(NcStrLen<T>(p)) {}

  // The whitespace set "\t\n\r " (tab, line feed, carriage return, space).
  static SeqPtr Whitespace() {
    static const T kWs[5] = {T('\t'), T('\n'), T('\r'), T(' '), 0};
    return SeqPtr(kWs, 4);
  }

  const T* data() const { return p_; }
  uint64_t size() const { return n_; }
  uint64_t length() const { return n_; }
  bool empty() const { return n_ == 0; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  const T& operator[](uint64_t i) const { return p_[i]; }
  T front() const { return p_[0]; }
  T back() const { return p_[n_ - 1]; }

  bool operator!=(const SeqPtr& x) const { return p_ != x.p_ || n_ != x.n_; }
  bool operator==(const SeqPtr& x) const { return !(*this != x); }

  // Advances past min(n, length) elements.
  void Skip(uint64_t n) {
    if (n > n_) n = n_;
    p_ += n;
    n_ -= n;
  }

  // The first min(n, length) elements; the view advances past them.
  SeqPtr Take(uint64_t n) {
    if (n > n_) n = n_;
    SeqPtr r(p_, n);
    p_ += n;
    n_ -= n;
    return r;
  }

  // The prefix before the first ch, looking at most at n elements; the view
  // advances to the ch (or past the prefix).
  SeqPtr TakeUntil(T ch, uint64_t n = npos) {
    uint64_t lim = n < n_ ? n : n_;
    uint64_t i = 0;
    while (i < lim && p_[i] != ch) ++i;
    return Take(i);
  }

  // The prefix of elements equal to ch (at most n); the view advances past it.
  SeqPtr TakeWhile(T ch, uint64_t n = npos) {
    uint64_t lim = n < n_ ? n : n_;
    uint64_t i = 0;
    while (i < lim && p_[i] == ch) ++i;
    return Take(i);
  }

  SeqPtr TakeUntilAnyOf(SeqPtr set, uint64_t n = npos) {
    uint64_t lim = n < n_ ? n : n_;
    uint64_t i = 0;
    while (i < lim && !set.Contains(p_[i])) ++i;
    return Take(i);
  }

  SeqPtr TakeWhileAnyOf(SeqPtr set, uint64_t n = npos) {
    uint64_t lim = n < n_ ? n : n_;
    uint64_t i = 0;
    while (i < lim && set.Contains(p_[i])) ++i;
    return Take(i);
  }

  // The prefix before the first place where sub matches under the
  // CompareSeq mode; the view advances to the match. With no match, the
  // whole view is returned and the view is left empty.
  SeqPtr TakeUntilSeq(SeqPtr sub, int mode = SeqCmpBinary) {
    if (sub.n_ <= n_) {
      for (uint64_t i = 0; i + sub.n_ <= n_; ++i) {
        if (CompareSeq(SeqPtr(p_ + i, sub.n_), sub, mode) == 0) return Take(i);
      }
    }
    return Take(n_);
  }

  // Everything before the trailing run of set members; the view keeps only
  // that trailing run.
  SeqPtr TakeBeforeTrailing(SeqPtr set) {
    uint64_t i = n_;
    while (i > 0 && set.Contains(p_[i - 1])) --i;
    return Take(i);
  }

  bool Contains(T ch) const {
    for (uint64_t i = 0; i < n_; ++i)
      if (p_[i] == ch) return true;
    return false;
  }

  bool StartsWith(SeqPtr prefix, int mode = SeqCmpBinary) const {
    return prefix.n_ <= n_ && CompareSeq(SeqPtr(p_, prefix.n_), prefix, mode) == 0;
  }
  bool EndsWith(SeqPtr suffix, int mode = SeqCmpBinary) const {
    return suffix.n_ <= n_ && CompareSeq(SeqPtr(p_ + (n_ - suffix.n_), suffix.n_), suffix, mode) == 0;
  }
  bool Equals(SeqPtr other, int mode = SeqCmpBinary) const {
    return other.n_ == n_ && CompareSeq(*this, other, mode) == 0;
  }

  // Reads an unsigned number in the base (2..36) from the front; see
  // Digits 0-9, then A-Z / a-z as 10 to 35. Returns max when the
  // value reaches or passes it (the digit that did so is consumed).
  uint64_t ReadNrWord64(unsigned base, uint64_t max) {
    KRO_ENSURE_TEXT(base >= 2 && base <= 36, "base >= 2 && base <= 36",
                    SeqPtrName<T>::kReadNrWord64);
    uint64_t value = 0;
    while (n_) {
      uint32_t ch = static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(p_[0]));
      uint32_t d;
      if (ch >= '0' && ch <= '9')
        d = ch - '0';
      else if (ch >= 'A' && ch <= 'Z')
        d = ch - 'A' + 10;
      else if (ch >= 'a' && ch <= 'z')
        d = ch - 'a' + 10;
      else
        break;
      if (d >= base) break;
      ++p_;
      --n_;
      if (value > ~uint64_t(0) / base) return max;
      uint64_t next = value * base + d;
      if (next < value * base || next >= max) return max;
      value = next;
    }
    return value;
  }

  uint32_t ReadNrWord32() { return static_cast<uint32_t>(ReadNrWord64(10, 0xFFFFFFFF)); }

  // Decimal digits only; 0xFFFFFFFF (after consuming the digit that caused
  // it) as soon as the value would exceed 0xFFFFFFFE.
  uint32_t ReadDecimalWord32() {
    uint64_t value = 0;
    while (n_) {
      uint32_t ch = static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(p_[0]));
      if (ch < '0' || ch > '9') break;
      ++p_;
      --n_;
      value = value * 10 + (ch - '0');
      if (value > 0xFFFFFFFE) return 0xFFFFFFFF;
    }
    return static_cast<uint32_t>(value);
  }
};

using SeqPtrA = SeqPtr<char>;
using SeqPtrW = SeqPtr<WCHAR>;
using SeqPtrB = SeqPtr<unsigned char>;
