// datavect<T>: the base library's vector of plain values.
//
// - A storage request that yields nothing sets af_ and every later mutation
//   does nothing (see NoCrtAllocFail.h).
// - Elements that leave the used range are zeroed at once (only pop_back
//   and ClearUnwiped lower the count without zeroing), and the used part is
//   wiped before a block is freed.
// - Every accessor is checked with an ensure check whose texts are those of
//   the system's reports ("!af_ && i<s_" in "datavect<unsigned char>::at").
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/Ensure.h"
#include "base/NcTypeName.h"
#include "base/NoCrtAllocFail.h"

template <class T>
class datavect : public NoCrtAllocFail {
  static_assert(std::is_trivially_copyable_v<T>, "datavect holds plain values only");

 public:
  using value_type = T;
  static constexpr uint64_t npos = ~uint64_t(0);
  // The 16-byte minimum capacity, in elements (never fewer than 1).
  static constexpr uint64_t kMinCapacity = sizeof(T) >= 16 ? 1 : 16 / sizeof(T);

  T* p_ = nullptr;   // the block; null while none was ever obtained
  uint64_t s_ = 0;   // elements in use
  uint64_t c_ = 0;   // elements the block can hold

  datavect() = default;
  datavect(const datavect& x) { *this = x; }
  datavect(datavect&& x) noexcept { TakeOver(x); }
  datavect(const T* p, uint64_t n) { assign(p, n); }
  ~datavect() { Release(); }

  // Copy assignment: nothing when source and target are the same vector;
  // a failed source fails the target; otherwise the used part is wiped, the
  // block is grown to exactly the source's count and the elements copied.
  datavect& operator=(const datavect& x) {
    if (this == &x) return *this;
    if (af_) return *this;
    if (x.af_) {
      af_ = x.af_;
      return *this;
    }
    WipeUsed();
    s_ = 0;
    if (c_ < x.s_ && reserve(x.s_)) return *this;
    if (x.s_) std::memcpy(p_, x.p_, x.s_ * sizeof(T));
    s_ = x.s_;
    return *this;
  }

  datavect& operator=(datavect&& x) noexcept {
    if (this != &x) {
      Release();
      TakeOver(x);
    }
    return *this;
  }

  // Returns af_ (0 = success) like the other mutations.
  uint64_t Assign(const datavect& x) {
    *this = x;
    return af_;
  }

  // --- checked accessors --------------------------------------------------
  uint64_t size() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "size");
    return s_;
  }
  T* data() {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "data");
    return p_;
  }
  const T* data() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "data");
    return p_;
  }
  T* begin() {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "begin");
    return p_;
  }
  const T* begin() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "begin");
    return p_;
  }
  T* end() {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "end");
    return p_ + s_;
  }
  const T* end() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "end");
    return p_ + s_;
  }
  bool empty() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "empty");
    return s_ == 0;
  }
  uint64_t capacity() const {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "capacity");
    return c_;
  }
  T& at(uint64_t i) {
    KRO_ENSURE_IN(!af_ && i < s_, "!af_ && i<s_", "datavect", T, "at");
    return p_[i];
  }
  const T& at(uint64_t i) const {
    KRO_ENSURE_IN(!af_ && i < s_, "!af_ && i<s_", "datavect", T, "at");
    return p_[i];
  }
  T& operator[](uint64_t i) {
    KRO_ENSURE_IN(!af_ && i < s_, "!af_ && i<s_", "datavect", T, "operator []");
    return p_[i];
  }
  const T& operator[](uint64_t i) const {
    KRO_ENSURE_IN(!af_ && i < s_, "!af_ && i<s_", "datavect", T, "operator []");
    return p_[i];
  }
  T& front() {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "front");
    return p_[0];
  }
  const T& front() const {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "front");
    return p_[0];
  }
  T& back() {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "back");
    return p_[s_ - 1];
  }
  const T& back() const {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "back");
    return p_[s_ - 1];
  }

  // --- mutations ----------------------------------------------------------

  // Lowers the count by one without zeroing the element.
  void pop_back() {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "pop_back");
    --s_;
  }

  void pop_front() {
    KRO_ENSURE_IN(!af_ && s_, "!af_ && s_", "datavect", T, "pop_front");
    erase(uint64_t(0), uint64_t(1));
  }

  // Grows the block to hold at least n elements (at least the 16-byte
  // minimum); never shrinks. Returns 0 or the marker.
  uint64_t reserve(uint64_t n) {
    if (af_) return af_;
    if (n > npos / sizeof(T)) throw std::bad_alloc();
    if (c_ >= n) return 0;
    uint64_t m = n < kMinCapacity ? kMinCapacity : n;
    T* q = static_cast<T*>(NcAlloc(static_cast<size_t>(m * sizeof(T))));
    if (!q) {
      af_ = m * sizeof(T);
      return af_;
    }
    if (s_) std::memcpy(static_cast<void*>(q), p_, s_ * sizeof(T));
    WipeUsed();
    NcFree(p_);
    p_ = q;
    c_ = m;
    return 0;
  }

  // Sets the count: growth reserves exactly n and zero-fills the new
  // elements, a cut zeroes the cut elements; n = 0 clears af_.
  uint64_t SetCount(uint64_t n) {
    if (n == 0)
      af_ = 0;
    else if (af_)
      return af_;
    if (c_ < n && reserve(n)) return af_;
    if (n > s_)
      std::memset(static_cast<void*>(p_ + s_), 0, (n - s_) * sizeof(T));
    else if (n < s_)
      WipeMemory(p_ + n, (s_ - n) * sizeof(T));
    s_ = n;
    return 0;
  }

  uint64_t resize(uint64_t n) { return SetCount(n); }

  uint64_t resize(uint64_t n, const T& value) {
    uint64_t old = af_ ? 0 : s_;
    if (uint64_t r = SetCount(n)) return r;
    for (uint64_t i = old; i < n; ++i) p_[i] = value;
    return 0;
  }

  // Empties the vector and keeps the block (also clears af_).
  void clear() { SetCount(0); }
  // The same without zeroing the elements, as pop_back leaves them: for
  // lists of bookkeeping values (pointers, handles) that are refilled many
  // times a second and hold nothing worth wiping.
  void ClearUnwiped() {
    af_ = 0;
    s_ = 0;
  }

  // Wipes and frees the block; all four members become 0.
  void reset() {
    Release();
    af_ = 0;
    p_ = nullptr;
    s_ = c_ = 0;
  }

  // Wipes and frees the own block and takes over the given one (from
  // NcAlloc / operator new); af_ becomes 0.
  void Attach(T* block, uint64_t count, uint64_t capacity) {
    Release();
    af_ = 0;
    p_ = block;
    s_ = count;
    c_ = capacity;
  }

  // Hands the block, count and capacity to the caller and leaves the vector
  // empty, without zeroing or freeing.
  T* detach(uint64_t* count = nullptr, uint64_t* capacity = nullptr) {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "detach");
    T* p = p_;
    if (count) *count = s_;
    if (capacity) *capacity = c_;
    p_ = nullptr;
    s_ = c_ = 0;
    return p;
  }

  // Erases count elements at pos (npos: to the end).
  void erase(uint64_t pos, uint64_t count) {
    KRO_ENSURE_IN(pos <= s_, "pos <= s_", "datavect", T, "erase");
    if (count == npos) count = s_ - pos;
    KRO_ENSURE_IN(count <= s_ - pos, "count <= s_ - pos", "datavect", T, "erase");
    erase(p_ + pos, p_ + pos + count);
  }

  // Moves the tail down over [p1, p2) and zeroes the vacated elements.
  void erase(T* p1, T* p2) {
    KRO_ENSURE_IN(!af_, "!af_", "datavect", T, "erase");
    KRO_ENSURE_IN((p1 >= p_) && (p1 <= p_ + s_), "(p1 >= p_) && (p1 <= p_ + s_)", "datavect", T,
                  "erase");
    KRO_ENSURE_IN((p2 >= p1) && (p2 <= p_ + s_), "(p2 >= p1) && (p2 <= p_ + s_)", "datavect", T,
                  "erase");
    uint64_t n = static_cast<uint64_t>(p2 - p1);
    if (!n) return;
    uint64_t tail = static_cast<uint64_t>((p_ + s_) - p2);
    if (tail) std::memmove(static_cast<void*>(p1), p2, tail * sizeof(T));
    WipeMemory(p_ + s_ - n, n * sizeof(T));
    s_ -= n;
  }

  // Appends n elements (the source may lie inside this vector). Grows to
  // 2 * (c_ + n) when the free room is too small. Returns af_.
  uint64_t append(const T* src, uint64_t n) {
    KRO_ENSURE_ABORT_IN(c_ >= s_, "c_ >= s_", "datavect", T, "append");
    if (af_) return af_;
    if (!n) return 0;
    if (n > npos - s_) throw std::bad_alloc();
    if (c_ - s_ < n) {
      uint64_t off = Inside(src) ? static_cast<uint64_t>(src - p_) : npos;
      uint64_t want = (c_ + n <= npos / 2) ? 2 * (c_ + n) : s_ + n;
      if (reserve(want)) return af_;
      if (off != npos) src = p_ + off;
    }
    std::memmove(static_cast<void*>(p_ + s_), src, n * sizeof(T));
    s_ += n;
    return 0;
  }

  uint64_t append(const datavect& x) {
    if (af_) return af_;
    if (x.af_) return af_ = x.af_;
    return append(x.p_, x.s_);
  }

  // Appends one element; grows to 2 * c_ + 2 when full. Returns af_.
  uint64_t push_back(const T& v) {
    if (af_) return af_;
    if (s_ == c_) {
      T copy = v;  // v may lie inside the block
      if (c_ > (npos / sizeof(T) - 2) / 2) throw std::bad_alloc();
      if (reserve(2 * c_ + 2)) return af_;
      p_[s_++] = copy;
      return 0;
    }
    p_[s_++] = v;
    return 0;
  }

  // Opens a gap of (last - first) elements at where and copies the range in
  // (the range may lie inside this vector). Returns the gap's position (where
  // itself when nothing was done).
  T* insert(T* where, const T* first, const T* last) {
    KRO_ENSURE_IN((where >= p_) && (where <= p_ + s_), "(where >= p_) && (where <= p_ + s_)",
                  "datavect", T, "insert");
    KRO_ENSURE_IN(last >= first, "last >= first", "datavect", T, "insert");
    KRO_ENSURE_ABORT_IN(c_ >= s_, "c_ >= s_", "datavect", T, "insert");
    if (af_) return where;
    uint64_t n = static_cast<uint64_t>(last - first);
    if (!n) return where;
    if (n > npos - s_) throw std::bad_alloc();
    uint64_t pos = static_cast<uint64_t>(where - p_);
    uint64_t srcOff = Inside(first) ? static_cast<uint64_t>(first - p_) : npos;
    if (c_ - s_ < n) {
      uint64_t want = (c_ + n <= npos / 2) ? 2 * (c_ + n) : s_ + n;
      if (reserve(want)) return p_ + pos;
      if (srcOff != npos) first = p_ + srcOff;
    }
    where = p_ + pos;
    std::memmove(static_cast<void*>(where + n), where, (s_ - pos) * sizeof(T));
    if (srcOff == npos) {
      std::memcpy(static_cast<void*>(where), first, n * sizeof(T));
    } else {
      // The source was inside: copy as if it had been copied away first.
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t from = srcOff + k;
        if (from >= pos) from += n;
        where[k] = p_[from];
      }
    }
    s_ += n;
    return where;
  }

  // Replaces the content with n elements. Returns af_.
  uint64_t assign(const T* src, uint64_t n) {
    if (af_) return af_;
    if (src && n && p_ && src < p_ + c_ && src + n > p_) {
      // The source overlaps this vector: copy it away first.
      datavect tmp(src, n);
      if (tmp.af_) return af_ = tmp.af_;
      *this = static_cast<datavect&&>(tmp);
      return af_;
    }
    WipeUsed();
    s_ = 0;
    if (c_ < n && reserve(n)) return af_;
    if (n) std::memcpy(static_cast<void*>(p_), src, n * sizeof(T));
    s_ = n;
    return 0;
  }

 protected:
  bool Inside(const T* q) const { return p_ && q >= p_ && q < p_ + s_; }
  void WipeUsed() {
    if (p_ && s_) WipeMemory(p_, s_ * sizeof(T));
  }
  void Release() {
    WipeUsed();
    NcFree(p_);
  }
  void TakeOver(datavect& x) noexcept {
    af_ = x.af_;
    p_ = x.p_;
    s_ = x.s_;
    c_ = x.c_;
    x.af_ = 0;
    x.p_ = nullptr;
    x.s_ = x.c_ = 0;
  }
};

// Byte vectors (any plain T): unequal when the counts differ or the bytes
// of their common length differ. No "!af_" check.
template <class T>
bool operator!=(const datavect<T>& a, const datavect<T>& b) {
  if (a.s_ != b.s_) return true;
  return a.s_ && std::memcmp(a.p_, b.p_, a.s_ * sizeof(T)) != 0;
}

template <class T>
bool operator==(const datavect<T>& a, const datavect<T>& b) {
  return !(a != b);
}
