// basic_ncstring<T>: the system's narrow (char) and wide (WCHAR, UTF-16)
// strings.
//
// The element count s_ includes the terminating zero: an empty string has
// s_ = 0 (no terminator stored, usually no block) or s_ = 1. Whenever s_ > 0
// the element at s_ - 1 is zero. The string is a datavect<T> underneath
// (non-public), so it shares the allocation-failure marker af_ (a failed
// string ignores every mutation), the wiping of released characters and the
// checked accessors. The reports name the wide string
// "basic_ncstring<wchar_t>" and the narrow one "basic_ncstring<char>".
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "base/SeqPtr.h"
#include "base/datavect.h"

template <class T>
class basic_ncstring : private datavect<T> {
  using B = datavect<T>;

 public:
  using value_type = T;
  static constexpr uint64_t npos = ~uint64_t(0);

  using NoCrtAllocFail::af_;
  using NoCrtAllocFail::alloc_fail;

  basic_ncstring() = default;
  basic_ncstring(const basic_ncstring& x) : B() { assign(x); }
  basic_ncstring(basic_ncstring&& x) noexcept : B(static_cast<B&&>(x)) {}
  basic_ncstring(const T* p) { assign(p, npos); }
  basic_ncstring(const T* p, uint64_t n) { assign(p, n); }
  basic_ncstring(SeqPtr<T> v) { assign(v.p_, v.n_); }
  basic_ncstring(uint64_t count, T ch) { append(count, ch); }
  ~basic_ncstring() = default;

  basic_ncstring& operator=(const basic_ncstring& x) {
    assign(x);
    return *this;
  }
  basic_ncstring& operator=(basic_ncstring&& x) noexcept {
    B::operator=(static_cast<B&&>(x));
    return *this;
  }
  basic_ncstring& operator=(const T* p) {
    assign(p, npos);
    return *this;
  }
  basic_ncstring& operator=(SeqPtr<T> v) {
    assign(v.p_, v.n_);
    return *this;
  }
  // The string becomes exactly that character.
  basic_ncstring& operator=(T ch) {
    erase(0, npos);
    append(1, ch);
    return *this;
  }

  // --- assign: replace(0, npos, ...) -------------------------------------
  uint64_t assign(const basic_ncstring& x) {
    if (this == &x) return af_;
    return replace(0, npos, x, 0, npos);
  }
  uint64_t assign(const basic_ncstring& x, uint64_t off, uint64_t count) {
    return replace(0, npos, x, off, count);
  }
  uint64_t assign(const T* p, uint64_t n = npos) { return replace(0, npos, p, n); }
  uint64_t assign(SeqPtr<T> v) { return replace(0, npos, v.p_, v.n_); }

  // --- size and access ----------------------------------------------------
  uint64_t size() const { return this->s_ ? this->s_ - 1 : 0; }
  uint64_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  uint64_t capacity() const { return this->c_; }
  // The element count including the terminator (s_).
  uint64_t count() const { return this->s_; }

  // The characters, terminated; the static empty text when nothing is stored.
  const T* c_str() const { return this->s_ ? this->p_ : SeqPtr<T>::EmptyText(); }
  const T* data() const { return c_str(); }
  // Writable characters (after resize / SetCount); null when no block.
  T* buffer() { return this->p_; }

  SeqPtr<T> AsSeq() const { return this->s_ ? SeqPtr<T>(this->p_, this->s_ - 1) : SeqPtr<T>(); }
  operator SeqPtr<T>() const { return AsSeq(); }

  T& operator[](uint64_t i) {
    KRO_ENSURE_IN(!af_ && i < size(), "!af_ && i<length()", "basic_ncstring", T, "operator []");
    return this->p_[i];
  }
  const T& operator[](uint64_t i) const {
    KRO_ENSURE_IN(!af_ && i < size(), "!af_ && i<length()", "basic_ncstring", T, "operator []");
    return this->p_[i];
  }
  T& at(uint64_t i) {
    KRO_ENSURE_IN(!af_ && i < size(), "!af_ && i<length()", "basic_ncstring", T, "at");
    return this->p_[i];
  }
  const T& at(uint64_t i) const {
    KRO_ENSURE_IN(!af_ && i < size(), "!af_ && i<length()", "basic_ncstring", T, "at");
    return this->p_[i];
  }
  T& back() {
    KRO_ENSURE_IN(!af_ && size(), "!af_ && length()", "basic_ncstring", T, "back");
    return this->p_[size() - 1];
  }
  const T& back() const {
    KRO_ENSURE_IN(!af_ && size(), "!af_ && length()", "basic_ncstring", T, "back");
    return this->p_[size() - 1];
  }
  T& front() {
    KRO_ENSURE_IN(!af_ && size(), "!af_ && length()", "basic_ncstring", T, "front");
    return this->p_[0];
  }
  const T& front() const {
    KRO_ENSURE_IN(!af_ && size(), "!af_ && length()", "basic_ncstring", T, "front");
    return this->p_[0];
  }

  // Removes the last character (it becomes the terminator).
  void pop_back() {
    KRO_ENSURE_IN(!af_ && this->s_ > 1, "!af_ && s_>1", "basic_ncstring", T, "pop_back");
    --this->s_;
    this->p_[this->s_ - 1] = 0;
  }

  // --- appending (doubling growth) ----------------------------------------

  // count characters of str from off (npos: the rest). The check allows
  // count = size - off + 1, which appends str's terminator as a character.
  uint64_t append(const basic_ncstring& str, uint64_t off = 0, uint64_t count = npos) {
    KRO_ENSURE_IN(off <= str.size(), "off <= str.size()", "basic_ncstring", T, "append");
    if (count == npos) count = str.size() - off;
    KRO_ENSURE_IN(count <= str.size() + 1 - off, "off + count <= str.size() + 1", "basic_ncstring",
                  T, "append");
    if (af_) return af_;
    if (str.af_) return af_ = str.af_;
    if (!count) return 0;
    return AppendRaw(str.c_str() + off, count);
  }

  // n characters from memory (npos: zero-terminated; null counts as empty).
  uint64_t append(const T* p, uint64_t n) {
    if (af_) return af_;
    if (n == npos) n = NcStrLen<T>(p);
    if (!n) return 0;
    return AppendRaw(p, n);
  }
  uint64_t append(const T* p) { return append(p, npos); }
  uint64_t append(SeqPtr<T> v) { return append(v.p_, v.n_); }

  // count copies of ch.
  uint64_t append(uint64_t count, T ch) {
    if (af_) return af_;
    if (!count) return 0;
    uint64_t len = size();
    if (GrowForAppend(count)) return af_;
    for (uint64_t i = 0; i < count; ++i) this->p_[len + i] = ch;
    this->p_[len + count] = 0;
    this->s_ = len + count + 1;
    return 0;
  }

  uint64_t push_back(T ch) { return append(1, ch); }

  basic_ncstring& operator+=(const basic_ncstring& str) {
    append(str, 0, npos);
    return *this;
  }
  basic_ncstring& operator+=(const T* p) {
    append(p, npos);
    return *this;
  }
  basic_ncstring& operator+=(SeqPtr<T> v) {
    append(v.p_, v.n_);
    return *this;
  }
  basic_ncstring& operator+=(T ch) {
    append(1, ch);
    return *this;
  }

  // --- inserting and replacing (exact growth) ------------------------------

  uint64_t insert(uint64_t pos, const basic_ncstring& str, uint64_t off = 0, uint64_t count = npos) {
    KRO_ENSURE_IN(off <= str.size(), "off <= str.size()", "basic_ncstring", T, "insert");
    if (count == npos) count = str.size() - off;
    KRO_ENSURE_IN(count <= str.size() + 1 - off, "extend <= str.size() + 1 - off", "basic_ncstring",
                  T, "insert");
    if (af_) return af_;
    if (str.af_) return af_ = str.af_;
    return insert(pos, str.c_str() + off, count);
  }

  // n characters from memory (npos: zero-terminated) at pos (npos or past
  // the end: at the end). The source may lie inside this very string.
  uint64_t insert(uint64_t pos, const T* p, uint64_t n) {
    if (af_) return af_;
    if (n == npos) n = NcStrLen<T>(p);
    if (!n) return 0;
    uint64_t len = size();
    if (pos > len) pos = len;
    uint64_t srcOff = Inside(p) ? static_cast<uint64_t>(p - this->p_) : npos;
    if (OpenGap(pos, n)) return af_;
    T* d = this->p_ + pos;
    if (srcOff == npos) {
      std::memcpy(static_cast<void*>(d), p, n * sizeof(T));
    } else {
      // The source was inside: characters at or after pos moved up by n.
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t from = srcOff + k;
        if (from >= pos) from += n;
        d[k] = this->p_[from];
      }
    }
    return 0;
  }

  uint64_t insert(uint64_t pos, SeqPtr<T> v) { return insert(pos, v.p_, v.n_); }

  uint64_t insert(uint64_t pos, uint64_t count, T ch) {
    if (af_) return af_;
    if (!count) return 0;
    uint64_t len = size();
    if (pos > len) pos = len;
    if (OpenGap(pos, count)) return af_;
    for (uint64_t k = 0; k < count; ++k) this->p_[pos + k] = ch;
    return 0;
  }

  // Replaces [p0, p0 + n0) with n characters from memory (npos: terminated);
  // the source may lie inside the string.
  uint64_t replace(uint64_t p0, uint64_t n0, const T* p, uint64_t n) {
    uint64_t len = size();
    KRO_ENSURE_IN(p0 <= len, "p0 <= len", "basic_ncstring", T, "replace");
    if (n0 == npos) n0 = len - p0;
    KRO_ENSURE_IN(n0 <= len - p0, "n0 <= len - p0", "basic_ncstring", T, "replace");
    if (af_) return af_;
    if (n == npos) n = NcStrLen<T>(p);
    if (n <= n0) {
      if (n) std::memmove(static_cast<void*>(this->p_ + p0), p, n * sizeof(T));
      if (n0 > n) B::erase(p0 + n, n0 - n);
      return 0;
    }
    if (Overlaps(p, n)) {
      // Copy the source away first (the result is as if it had been).
      basic_ncstring tmp(p, n);
      if (tmp.af_) return af_ = tmp.af_;
      return replace(p0, n0, tmp.p_, n);
    }
    // Insert the surplus after the replaced part, then copy the rest over it.
    if (insert(p0 + n0, p + n0, n - n0)) return af_;
    if (n0) std::memcpy(static_cast<void*>(this->p_ + p0), p, n0 * sizeof(T));
    return 0;
  }

  uint64_t replace(uint64_t p0, uint64_t n0, const basic_ncstring& str, uint64_t off = 0,
                   uint64_t n = npos) {
    KRO_ENSURE_IN(off <= str.size(), "off <= str.size()", "basic_ncstring", T, "replace");
    if (n == npos) n = str.size() - off;
    KRO_ENSURE_IN(n <= str.size() + 1 - off, "toCopy <= str.size() + 1 - off", "basic_ncstring", T,
                  "replace");
    if (af_) return af_;
    if (str.af_) {
      // Run the position checks first, then take over the marker.
      uint64_t len = size();
      KRO_ENSURE_IN(p0 <= len, "p0 <= len", "basic_ncstring", T, "replace");
      return af_ = str.af_;
    }
    return replace(p0, n0, str.c_str() + off, n);
  }

  uint64_t replace(uint64_t p0, uint64_t n0, SeqPtr<T> v) { return replace(p0, n0, v.p_, v.n_); }

  // Removes count characters at pos (npos: to the end).
  void erase(uint64_t pos = 0, uint64_t count = npos) {
    uint64_t len = size();
    KRO_ENSURE_IN(pos <= len, "pos <= len", "basic_ncstring", T, "erase");
    if (count == npos) count = len - pos;
    KRO_ENSURE_IN(count <= len - pos, "count <= len - pos", "basic_ncstring", T, "erase");
    if (af_ || !count) return;
    B::erase(pos, count);
  }

  // Empties the string (keeps the block; a failed string stays failed).
  void clear() { erase(0, npos); }

  basic_ncstring substr(uint64_t off = 0, uint64_t count = npos) const {
    basic_ncstring r;
    r.append(*this, off, count);
    return r;
  }

  // --- searching ------------------------------------------------------------

  uint64_t find(const T* s, uint64_t off, uint64_t count) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "find");
    uint64_t len = size();
    KRO_ENSURE_IN(off <= len, "off <= len", "basic_ncstring", T, "find");
    if (count == npos) count = NcStrLen<T>(s);
    if (count > len) return npos;
    for (uint64_t i = off; i + count <= len; ++i) {
      if (count == 0 || std::memcmp(this->p_ + i, s, count * sizeof(T)) == 0) return i;
    }
    return npos;
  }
  uint64_t find(const T* s, uint64_t off = 0) const { return find(s, off, npos); }
  uint64_t find(SeqPtr<T> v, uint64_t off = 0) const { return find(v.p_, off, v.n_); }
  uint64_t find(const basic_ncstring& str, uint64_t off = 0) const {
    return find(str.c_str(), off, str.size());
  }

  uint64_t find(T ch, uint64_t off = 0) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "find");
    uint64_t len = size();
    KRO_ENSURE_IN(off <= len, "off <= len", "basic_ncstring", T, "find");
    for (uint64_t i = off; i < len; ++i)
      if (this->p_[i] == ch) return i;
    return npos;
  }

  // Last position of ch at or before off (npos or past the end: from the
  // last character).
  uint64_t rfind(T ch, uint64_t off = npos) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "rfind");
    uint64_t len = size();
    if (!len) return npos;
    uint64_t i = off >= len ? len - 1 : off;
    for (;; --i) {
      if (this->p_[i] == ch) return i;
      if (!i) break;
    }
    return npos;
  }

  uint64_t find_first_of(const T* set, uint64_t off = 0, uint64_t n = npos) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "find_first_of");
    uint64_t len = size();
    KRO_ENSURE_IN(off <= len, "off <= len", "basic_ncstring", T, "find_first_of");
    if (n == npos) n = NcStrLen<T>(set);
    if (!n) return npos;
    for (uint64_t i = off; i < len; ++i)
      if (InSet(this->p_[i], set, n)) return i;
    return npos;
  }
  uint64_t find_first_of(SeqPtr<T> set, uint64_t off = 0) const {
    return find_first_of(set.p_, off, set.n_);
  }

  uint64_t find_first_not_of(const T* set, uint64_t off = 0, uint64_t n = npos) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "find_first_not_of");
    uint64_t len = size();
    KRO_ENSURE_IN(off <= len, "off <= len", "basic_ncstring", T, "find_first_not_of");
    if (n == npos) n = NcStrLen<T>(set);
    for (uint64_t i = off; i < len; ++i)
      if (!n || !InSet(this->p_[i], set, n)) return i;
    return npos;
  }
  uint64_t find_first_not_of(SeqPtr<T> set, uint64_t off = 0) const {
    return find_first_not_of(set.p_, off, set.n_);
  }

  uint64_t find_last_of(const T* set, uint64_t n = npos) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "find_last_of");
    if (n == npos) n = NcStrLen<T>(set);
    uint64_t len = size();
    if (!n) return npos;
    for (uint64_t i = len; i > 0; --i)
      if (InSet(this->p_[i - 1], set, n)) return i - 1;
    return npos;
  }
  uint64_t find_last_of(SeqPtr<T> set) const { return find_last_of(set.p_, set.n_); }

  // Compares the first num1 characters with the whole of str: memcmp of the
  // first min(num1, str length) characters; if equal, num1 - str length as
  // a signed 32-bit value.
  int compare(uint64_t num1, const basic_ncstring& str) const {
    KRO_ENSURE_IN(!af_, "!af_", "basic_ncstring", T, "compare");
    uint64_t len1 = size(), len2 = str.size();
    KRO_ENSURE_IN(num1 <= len1, "num1 <= len1 - pos1", "basic_ncstring", T, "compare");
    uint64_t n = num1 < len2 ? num1 : len2;
    if (n) {
      int r = std::memcmp(this->p_, str.c_str(), n * sizeof(T));
      if (r) return r;
    }
    return static_cast<int32_t>(num1 - len2);
  }
  int compare(const basic_ncstring& str) const { return compare(size(), str); }

  // An equality test without order: 0 when the length and the units equal
  // the view's, non-zero otherwise.
  int compare(SeqPtr<T> v) const {
    uint64_t len = size();
    if (len != v.n_) return 1;
    return (len && std::memcmp(c_str(), v.p_, len * sizeof(T)) != 0) ? 1 : 0;
  }

  // --- sizing -------------------------------------------------------------

  // n counts the terminator.
  uint64_t reserve(uint64_t n) {
    if (n == npos) throw std::bad_alloc();
    return B::reserve(n);
  }

  // Sets s_ (terminator included): growth zero-fills, a cut zeroes the cut
  // characters; n = 0 clears af_. The caller writes the terminator.
  uint64_t SetCount(uint64_t n) { return B::SetCount(n); }

  // New length n; n = npos raises std::bad_alloc. resize(0) also clears af_
  // (like SetCount(0)), so a failed string becomes usable again; it keeps
  // the block and stores just the terminator when there is a block.
  uint64_t resize(uint64_t n) {
    if (n == npos) throw std::bad_alloc();
    if (n == 0) {
      af_ = 0;
      if (!this->c_) return B::SetCount(0);
    }
    if (B::SetCount(n + 1)) return af_;
    this->p_[n] = 0;
    return 0;
  }

  using B::Attach;
  using B::detach;
  using B::reset;

  // --- numbers (TextConv.cpp) ---------------------------------
  // Narrow: decimal. Wide: radix 2..36, minimum width, lower-case flag.
  static basic_ncstring FromNumber(uint64_t value, unsigned radix = 10, unsigned width = 0,
                                   bool lower = false);
  static basic_ncstring FromSigned(int64_t value);

 private:
  template <class U>
  friend class basic_ncstring;

  static bool InSet(T ch, const T* set, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k)
      if (set[k] == ch) return true;
    return false;
  }
  bool Inside(const T* q) const { return this->p_ && q >= this->p_ && q < this->p_ + this->s_; }
  bool Overlaps(const T* q, uint64_t n) const {
    return this->p_ && q && n && q < this->p_ + this->c_ && q + n > this->p_;
  }

  // Doubling growth of the appending operations: when L + n > C (C = c_ - 1),
  // the capacity becomes max(2 * C, L + n) + 1 characters.
  uint64_t GrowForAppend(uint64_t n) {
    uint64_t len = size();
    if (n >= npos - 1 - len) throw std::bad_alloc();
    uint64_t cap = this->c_ ? this->c_ - 1 : 0;
    if (len + n > cap) {
      uint64_t want = cap <= (npos - 1) / 2 ? 2 * cap : npos - 1;
      if (want < len + n) want = len + n;
      if (B::reserve(want + 1)) return af_;
    }
    return 0;
  }

  uint64_t AppendRaw(const T* p, uint64_t n) {
    uint64_t len = size();
    uint64_t srcOff = Inside(p) ? static_cast<uint64_t>(p - this->p_) : npos;
    if (GrowForAppend(n)) return af_;
    if (srcOff != npos) p = this->p_ + srcOff;
    std::memmove(static_cast<void*>(this->p_ + len), p, n * sizeof(T));
    this->p_[len + n] = 0;
    this->s_ = len + n + 1;
    return 0;
  }

  // Makes room for n characters at pos (exact growth), moving the tail and
  // the terminator up. The gap holds stale characters.
  uint64_t OpenGap(uint64_t pos, uint64_t n) {
    uint64_t len = size();
    if (n >= npos - 1 - len) throw std::bad_alloc();
    uint64_t newLen = len + n;
    if (newLen + 1 > this->c_ && B::reserve(newLen + 1)) return af_;
    if (!this->s_) {
      this->p_[0] = 0;
      this->s_ = 1;
    }
    std::memmove(static_cast<void*>(this->p_ + pos + n), this->p_ + pos, (len - pos + 1) * sizeof(T));
    this->s_ = newLen + 1;
    return 0;
  }
};

using ncstring = basic_ncstring<char>;
using ncwstring = basic_ncstring<WCHAR>;

template <class T>
struct NcTypeName<basic_ncstring<T>> {
  static const char* Name() {
    static const char* const n = NcInternTypeName("class basic_ncstring<", NcTypeName<T>::Name(), ">");
    return n;
  }
};

// Number texts (TextConv.cpp).
template <>
basic_ncstring<char> basic_ncstring<char>::FromNumber(uint64_t, unsigned, unsigned, bool);
template <>
basic_ncstring<char> basic_ncstring<char>::FromSigned(int64_t);
template <>
basic_ncstring<WCHAR> basic_ncstring<WCHAR>::FromNumber(uint64_t, unsigned, unsigned, bool);
template <>
basic_ncstring<WCHAR> basic_ncstring<WCHAR>::FromSigned(int64_t);

// Binary equality of two strings (length and units).
template <class T>
bool operator==(const basic_ncstring<T>& a, const basic_ncstring<T>& b) {
  return a.compare(b.AsSeq()) == 0;
}
template <class T>
bool operator!=(const basic_ncstring<T>& a, const basic_ncstring<T>& b) {
  return !(a == b);
}

// --- concatenation ---------------------------------------------------------
// Copy a into a temporary, append b, copy the temporary into the result (the
// result takes over a failed temporary's marker); the temporary is wiped.
template <class T>
basic_ncstring<T> NcConcat(SeqPtr<T> a, uint64_t afA, SeqPtr<T> b, uint64_t afB) {
  basic_ncstring<T> tmp;
  if (afA)
    tmp.af_ = afA;
  else
    tmp.append(a);
  if (afB && !tmp.af_)
    tmp.af_ = afB;
  else
    tmp.append(b);
  basic_ncstring<T> r;
  r.assign(tmp);
  return r;
}

template <class T>
basic_ncstring<T> operator+(const basic_ncstring<T>& a, const basic_ncstring<T>& b) {
  return NcConcat<T>(a.AsSeq(), a.af_, b.AsSeq(), b.af_);
}
template <class T>
basic_ncstring<T> operator+(const basic_ncstring<T>& a, SeqPtr<T> b) {
  return NcConcat<T>(a.AsSeq(), a.af_, b, 0);
}
template <class T>
basic_ncstring<T> operator+(SeqPtr<T> a, const basic_ncstring<T>& b) {
  return NcConcat<T>(a, 0, b.AsSeq(), b.af_);
}
template <class T, size_t N>
basic_ncstring<T> operator+(const basic_ncstring<T>& a, const T (&lit)[N]) {
  return NcConcat<T>(a.AsSeq(), a.af_, SeqPtr<T>(lit), 0);
}
template <class T, size_t N>
basic_ncstring<T> operator+(const T (&lit)[N], const basic_ncstring<T>& b) {
  return NcConcat<T>(SeqPtr<T>(lit), 0, b.AsSeq(), b.af_);
}

// Wide view + view: the temporary reserves the sum plus the terminator at
// once (no doubling); a sum of npos throws std::bad_alloc.
basic_ncstring<WCHAR> operator+(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b);

// The key order of the maps keyed by wide strings: memcmp of the common
// prefix (each UTF-16 unit's low byte first, so U+0100 sorts before U+00FF),
// then the shorter first. Case is not folded. Stored data depends on it.
bool WStrLess(const basic_ncstring<WCHAR>& a, const basic_ncstring<WCHAR>& b);

struct WStrLessPred {
  bool operator()(const basic_ncstring<WCHAR>& a, const basic_ncstring<WCHAR>& b) const {
    return WStrLess(a, b);
  }
};
