// The fixed-storage support library At: memory functions, vectors of plain
// elements that can be given a fixed storage size (allocated once, never
// moved or grown, so secret bytes are never left behind in a freed block),
// and the byte vector Enc with its appending operations. Every vector
// zero-fills its used bytes before it frees or abandons them.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "base/AtEnsure.h"
#include <strings.h>

namespace At {

// Zero-fills in a way the compiler cannot drop.
inline void Wipe(void* p, uint64_t n) {
  if (n) explicit_bzero(p, n);
}

namespace Mem {

void* AllocBytes(uint64_t bytes);   // throws std::bad_alloc on exhaustion
void FreeBytes(void* p);

template <class T>
T* Alloc(uint64_t n) {
  AT_ENSURE(EnsureThrowing, n < SIZE_MAX / sizeof(T), "At::Mem::Alloc", 25);
  return static_cast<T*>(AllocBytes(n * sizeof(T)));
}

inline void Free(void* p) { FreeBytes(p); }

// Grows a block where it is. The process heap here cannot promise that, so
// the answer is always false and the caller moves the data.
template <class T>
bool ReAllocInPlace(T* p, uint64_t n) {
  AT_ENSURE(EnsureThrowing, n < SIZE_MAX / sizeof(T), "At::Mem::ReAllocInPlace", 31);
  (void)p;
  return false;
}

}  // namespace Mem

class OutOfFixedStorage;
class OutOfBounds;
[[noreturn]] void ThrowOutOfFixedStorage();
[[noreturn]] void ThrowOutOfBounds();

template <class T>
struct VecBaseHeap {
  using value_type = T;
  static constexpr uint64_t kMinGrow = sizeof(T) == 1 ? 16 : 4;
};

// The names the checks of the vectors report, by element type.
template <class T>
struct VecNames;
template <>
struct VecNames<unsigned char> {
  static constexpr const char* kSliceIndex = "At::Slice<unsigned char>::operator []";
  static constexpr const char* kAddSlice = "At::VecCore<class At::VecBaseHeap<unsigned char> >::AddSlice";
  static constexpr const char* kReserveInc = "At::VecCore<class At::VecBaseHeap<unsigned char> >::ReserveInc";
};
template <>
struct VecNames<uint32_t> {
  static constexpr const char* kSliceIndex = "At::Slice<unsigned int>::operator []";
  static constexpr const char* kAddSlice = "At::VecCore<class At::VecBaseHeap<unsigned int> >::AddSlice";
  static constexpr const char* kReserveInc = "At::VecCore<class At::VecBaseHeap<unsigned int> >::ReserveInc";
};

// A view of elements (pointer and count).
template <class T>
struct Slice {
  const T* p = nullptr;
  uint64_t n = 0;
  Slice() = default;
  Slice(const T* p_, uint64_t n_) : p(p_), n(n_) {}
  uint64_t Len() const { return n; }
  const T& operator[](uint64_t i) const {
    AT_ENSURE_TEXT(EnsureThrowing, i < Len(), "i < Len()", VecNames<T>::kSliceIndex, 36);
    return p[i];
  }
};
using Seq = Slice<unsigned char>;

template <class Base>
class VecCore {
 public:
  using T = typename Base::value_type;
  static constexpr uint64_t kFixedBit = uint64_t(1) << 63;

  VecCore() = default;
  // A vector whose storage is fixed at maxElems, allocated on first use.
  explicit VecCore(uint64_t fixedMaxElems) { m_data = reinterpret_cast<T*>(fixedMaxElems); }
  VecCore(const VecCore&) = delete;
  VecCore& operator=(const VecCore&) = delete;
  ~VecCore() { Release(); }

  uint64_t Len() const { return m_len; }
  uint64_t Cap() const { return m_cap & ~kFixedBit; }
  bool Fixed() const { return (m_cap & kFixedBit) != 0 || (m_cap == 0 && m_data != nullptr); }
  T* Ptr() { return m_cap ? m_data : nullptr; }
  const T* Ptr() const { return m_cap ? m_data : nullptr; }
  Slice<T> AsSlice() const { return Slice<T>(Ptr(), m_len); }

  void Reserve(uint64_t n) {
    uint64_t c = Cap();
    if (n <= c) return;
    if (c == 0) {
      uint64_t fixedMax = reinterpret_cast<uint64_t>(m_data);
      if (fixedMax == 0) {
        m_data = Mem::Alloc<T>(n);
        m_cap = n;
        return;
      }
      if (n > fixedMax) ThrowOutOfFixedStorage();
      m_data = Mem::Alloc<T>(fixedMax);
      m_cap = fixedMax | kFixedBit;
      return;
    }
    if (m_cap & kFixedBit) ThrowOutOfFixedStorage();
    if (Mem::ReAllocInPlace(m_data, n)) {
      m_cap = n;
      return;
    }
    T* q = Mem::Alloc<T>(n);
    if (m_len) std::memcpy(static_cast<void*>(q), m_data, m_len * sizeof(T));
    Wipe(m_data, m_len * sizeof(T));
    Mem::Free(m_data);
    m_data = q;
    m_cap = n;
  }

  void Grow(uint64_t n) {
    // A fixed-storage vector, also before its storage exists, reserves
    // exactly what is asked: its size never depends on the growth rule.
    if (Fixed()) {
      Reserve(n);
      return;
    }
    uint64_t want = n;
    if (want < Base::kMinGrow) want = Base::kMinGrow;
    if (m_cap <= UINT64_MAX / 2 && want < 2 * m_cap) want = 2 * m_cap;
    if (n <= Cap()) return;
    Reserve(want);
  }

  void AddSlice(Slice<T> s) {
    if (!s.n) return;
    AT_ENSURE_TEXT(EnsureThrowing, s.n < SIZE_MAX - m_len, "n < SIZE_MAX - m_len", VecNames<T>::kAddSlice, 336);
    Grow(m_len + s.n);
    std::memcpy(static_cast<void*>(m_data + m_len), s.p, s.n * sizeof(T));
    m_len += s.n;
  }

  void Add(const T& v) { AddSlice(Slice<T>(&v, 1)); }

  void Clear() {
    if (m_len) Wipe(m_data, m_len * sizeof(T));
    m_len = 0;
  }

 protected:
  void Release() {
    Clear();
    if (Cap()) Mem::Free(m_data);
    m_data = nullptr;
    m_cap = 0;
  }

 public:
  T* m_data = nullptr;   // storage; while none and m_cap is 0: the fixed maximum or 0
  uint64_t m_cap = 0;    // bit 63: fixed storage
  uint64_t m_len = 0;
};

class Enc : public VecCore<VecBaseHeap<unsigned char>> {
 public:
  Enc() = default;
  explicit Enc(uint64_t fixedMax) : VecCore(fixedMax) {}

  // A window of reserved bytes at the end of the vector.
  class Write {
   public:
    Write(Enc& e, uint64_t inc);
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();
    unsigned char* Ptr() { return m_basePtr + m_enc->m_len; }
    // The vector's length when the window was made.
    uint64_t StartLen() const { return m_startLen; }
    // Takes n of the reserved bytes into the used length.
    void Add(int64_t n);

   private:
    Enc* m_enc;
    uint64_t m_startLen;
    uint64_t m_maxTotalLen;
    unsigned char* m_basePtr;
  };

  void Add(const void* ptr, uint64_t count);
  void Add(Seq s) { Add(s.p, s.n); }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  // Upper-case hexadecimal, at least 8 digits, no prefix.
  void UInt(uint64_t v);
  // Decimal with "-" for a negative value.
  void SInt(int64_t v);
  // The code text of the library's exceptions.
  void ErrCode(int64_t v);
  void Assign(Seq s);
};

// Appends the UTF-8 form of a UTF-16 text; count -1: up to the terminator.
void FromUtf16(const char16_t* text, int64_t count, Enc& out);

}  // namespace At
