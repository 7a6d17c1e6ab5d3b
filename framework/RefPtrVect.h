// Vectors of counted references: RefPtrVect<T> hands out T*, and
// RefPtrConstVect<T> const T* (plus new RefPtrConst references on request).
//
// Each slot holds one reference of its own, so one object may occupy several
// slots. Slots below the count are never null (an append refuses null);
// storage grows to 2n + 2 slots when full, and a slot block is zeroed before
// it is freed or replaced. After a failed allocation af_ is set and every
// access fails its "!af_" ensure check.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "base/Ensure.h"
#include "base/NcTypeName.h"
#include "base/NoCrtAllocFail.h"
#include "base/RefCountable.h"
#include "base/datavect.h"

// One slot: a pointer that holds one reference (null when empty).
template <class T>
struct RefData {
  T* p;
};

// Ensure reports spell a slot "struct RefData<class QtSshAlgs>", so that a
// check of the slot array reads "datavect<struct RefData<class QtSshAlgs>
// >::size".
template <class T>
struct NcTypeName<RefData<T>> {
  // Out of line: only a failing check asks for it.
  [[gnu::noinline, gnu::cold]] static const char* Name() {
    static const char* const n = NcInternTypeName("struct RefData<", NcTypeName<T>::Name(), ">");
    return n;
  }
};

// The three arguments of a reference vector as its reports spell them:
// "class QtSshAlgs,class QtSshAlgs const *,class RefPtrConst<class
// QtSshAlgs>" (RefPtrVect: "class X,class X *,class RefPtr<class X>").
template <class T, bool Const>
struct RefPtrVectArgs {};
template <class T, bool Const>
struct NcTypeName<RefPtrVectArgs<T, Const>> {
  [[gnu::noinline, gnu::cold]] static const char* Name() {
    static const char* const n = [] {
      const char* t = NcTypeName<T>::Name();
      const char* head = NcInternTypeName(t, ",", t);
      return NcInternTypeName(head, Const ? " const *,class RefPtrConst<" : " *,class RefPtr<",
                              NcInternTypeName(t, ">"));
    }();
    return n;
  }
};

template <class T, class P, class R>
class RefPtrVectBase : public NoCrtAllocFail {
  using Slots = datavect<RefData<T>>;
  using Args = RefPtrVectArgs<T, std::is_same_v<P, const T*>>;

 public:
  static constexpr uint64_t npos = ~uint64_t(0);

  RefPtrVectBase() = default;
  RefPtrVectBase(const RefPtrVectBase&) = delete;
  RefPtrVectBase& operator=(const RefPtrVectBase&) = delete;
  ~RefPtrVectBase() { ReleaseSlots(); }

  // Appends a reference to p. Returns 0, or the byte size of the allocation
  // that failed (then nothing was appended and af_ is set).
  uint64_t push_back(P p) {
    KRO_ENSURE_IN(!af_, "!af_", "RefPtrVectBase", Args, "push_back");
    KRO_ENSURE_IN(!!p, "!!p", "RefPtrVectBase", Args, "push_back");
    uint64_t r = m_slots.push_back(RefData<T>{nullptr});
    if (r) {
      af_ = r;
      return r;
    }
    RefData<T>& slot = m_slots.at(m_slots.s_ - 1);
    static_cast<const RefCountable*>(p)->AddRef();
    slot.p = const_cast<T*>(p);
    return 0;
  }

  // Grows the storage to n slots (at least 2); 0 or the failed size.
  uint64_t reserve(uint64_t n) {
    KRO_ENSURE_IN(!af_, "!af_", "RefPtrVectBase", Args, "reserve");
    if (n >= 0x1FFFFFFFFFFFFFFFull) throw std::bad_alloc();
    uint64_t r = m_slots.reserve(n < 2 ? 2 : n);
    if (r) af_ = r;
    return r;
  }

  // Releases count references from pos (npos: to the end), then closes the gap.
  void erase(uint64_t pos, uint64_t count = npos) {
    KRO_ENSURE_IN(pos < size(), "pos < size()", "RefPtrVectBase", T, "erase");
    KRO_ENSURE_IN(count == npos || count <= size() - pos, "count == npos || count <= size() - pos",
                  "RefPtrVectBase", T, "erase");
    if (count == npos) count = size() - pos;
    for (uint64_t i = pos; i < pos + count; ++i) ReleaseSlot(m_slots[i]);
    m_slots.erase(m_slots.p_ + pos, m_slots.p_ + pos + count);
  }

  uint64_t size() const { return m_slots.size(); }
  bool empty() const { return size() == 0; }
  uint64_t capacity() const { return m_slots.capacity(); }

  P at(uint64_t i) const {
    KRO_ENSURE_IN(!af_, "!af_", NameOf(), T, "at");
    return m_slots.at(i).p;
  }
  P operator[](uint64_t i) const {
    KRO_ENSURE_IN(!af_, "!af_", NameOf(), T, "operator []");
    return m_slots[i].p;
  }
  P front() const {
    KRO_ENSURE_IN(!af_, "!af_", NameOf(), T, "front");
    return m_slots.at(0).p;
  }
  P back() const {
    KRO_ENSURE_IN(!af_, "!af_", NameOf(), T, "back");
    return m_slots.at(m_slots.size() - 1).p;
  }

  // Releases every element and nulls its slot; the count stays.
  void ReleaseAll() {
    for (uint64_t i = 0; i < m_slots.size(); ++i) ReleaseSlot(m_slots[i]);
  }

  // Releases every element and empties the vector.
  void clear() {
    ReleaseAll();
    m_slots.SetCount(0);
  }

 protected:
  static const char* NameOf() {
    return std::is_same_v<P, const T*> ? "RefPtrConstVect" : "RefPtrVect";
  }
  static void ReleaseSlot(RefData<T>& slot) {
    if (T* p = slot.p) {
      slot.p = nullptr;
      static_cast<const RefCountable*>(p)->Release();
    }
  }
  // Destruction: elements go in index order, then the block is wiped and freed.
  void ReleaseSlots() {
    for (uint64_t i = 0; i < m_slots.s_; ++i) ReleaseSlot(m_slots.p_[i]);
  }

  Slots m_slots;
};

template <class T>
class RefPtrVect : public RefPtrVectBase<T, T*, RefPtr<T>> {};

template <class T>
class RefPtrConstVect : public RefPtrVectBase<T, const T*, RefPtrConst<T>> {
  using Base = RefPtrVectBase<T, const T*, RefPtrConst<T>>;

 public:
  // A new counted reference to element i.
  RefPtrConst<T> const_ptr_at(uint64_t i) const {
    KRO_ENSURE_IN(!this->af_, "!af_", "RefPtrConstVect", T, "const_ptr_at");
    RefPtrConst<T> r;
    r = this->m_slots[i].p;
    return r;
  }
  RefPtrConst<T> const_ptr_front() const {
    KRO_ENSURE_IN(!this->af_, "!af_", "RefPtrConstVect", T, "const_ptr_front");
    return const_ptr_at(0);
  }
};
