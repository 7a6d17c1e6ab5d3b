// Intrusive reference counting: the base RefCountable and the holders
// RefPtr<T> and RefPtrConst<T>.
//
// The count starts at a sentinel (INIT_REFCOUNT) instead of 0, and Release
// stores a second sentinel (DESTROY_REFCOUNT) just before it deletes the
// object. That tells apart the first reference, the destruction and every
// misuse (a release too many, a release of an object never referenced, the
// destruction of an object still referenced); misuse ends the process through
// the fatal ensure check, since going on would free memory still in use.
//
// Threads: AddRef and Release of an object that is already shared may run on
// any threads at once. The first AddRef (a plain store over INIT_REFCOUNT)
// must happen before the object becomes visible to another thread, and the
// fast path of Release relies on the releasing thread holding the only
// reference. A RefPtr variable itself belongs to one thread at a time.
//
// A class that reaches RefCountable along more than one path derives from it
// virtually, so every object has exactly one count; the holders find it
// through the ordinary (possibly virtual) base conversion.
#pragma once

#include "base/Ensure.h"
#include "base/NcTypeName.h"

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

// dynamic_cast<D*>(p) for a pointer to a polymorphic class, quicker where the
// object's own class is D, which is how most casts of messages end: the
// program holds one type_info per class, so an equal address means the
// class is D, and the object then starts where dynamic_cast<void*> puts it
// (one offset from the vtable instead of a walk of the class graph). A
// final D has no other class to look for: a different type_info (compared
// by name, in case a module carries its own copy) means null. Everything
// else takes the full dynamic_cast.
template <class D, class T>
D* FastDynCast(T* p) noexcept {
  using Plain = std::remove_cv_t<D>;
  if (!p) return nullptr;
  if constexpr (std::is_polymorphic_v<Plain> && std::is_convertible_v<D*, T*>) {
    using Void = std::conditional_t<std::is_const_v<T>, const void*, void*>;
    const std::type_info& own = typeid(*p);
    if (&own == &typeid(Plain)) return static_cast<D*>(dynamic_cast<Void>(p));
    if constexpr (std::is_final_v<Plain>) return own == typeid(Plain) ? static_cast<D*>(dynamic_cast<Void>(p)) : nullptr;
  }
  return dynamic_cast<D*>(p);
}

class RefCountable {
 public:
  static constexpr uint32_t INIT_REFCOUNT = 0x60000000;
  static constexpr uint32_t DESTROY_REFCOUNT = 0x40000000;

  RefCountable() noexcept : m_refCount(INIT_REFCOUNT) {}
  // A copy is a new object: it starts unreferenced, and assignment leaves
  // the count of the target alone.
  RefCountable(const RefCountable&) noexcept : m_refCount(INIT_REFCOUNT) {}
  RefCountable& operator=(const RefCountable&) noexcept { return *this; }

  // Ends the process when the object is still referenced.
  virtual ~RefCountable();

  void AddRef() const noexcept {
    if (m_refCount.load(std::memory_order_relaxed) == INIT_REFCOUNT)
      m_refCount.store(1, std::memory_order_relaxed);
    else
      m_refCount.fetch_add(1, std::memory_order_seq_cst);
  }

  // Drops one reference and deletes the object with the last one; ends the
  // process when the count leaves the valid range.
  void Release() const noexcept {
    // A count of 1 means the caller holds the only reference: nobody else can
    // change it, so no locked instruction is needed. The acquire pairs with
    // the decrements of the other holders, whose work on the object must be
    // complete before it is destroyed.
    if (m_refCount.load(std::memory_order_acquire) != 1) {
      const uint32_t newRefCount = m_refCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
      if (newRefCount != 0) {
        if (newRefCount > 0 && newRefCount < DESTROY_REFCOUNT - 1) return;
        ::EnsureAbort("newRefCount > 0 && newRefCount < DESTROY_REFCOUNT - 1", "RefCountable::Release",
                      __LINE__);
      }
    }
    m_refCount.store(DESTROY_REFCOUNT, std::memory_order_relaxed);
    delete this;
  }

 protected:
  // The current count; for diagnostics and tests.
  uint32_t RefCountValue() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> m_refCount;
};

template <class T>
class RefPtrConst;

// Holds one counted reference to a T (or nothing).
template <class T>
class RefPtr {
 public:
  RefPtr() noexcept : m_ptr(nullptr) {}
  RefPtr(std::nullptr_t) noexcept : m_ptr(nullptr) {}
  RefPtr(T* p) noexcept : m_ptr(p) { AddRefOf(p); }
  RefPtr(const RefPtr& x) noexcept : m_ptr(x.m_ptr) { AddRefOf(m_ptr); }
  RefPtr(RefPtr&& x) noexcept : m_ptr(x.m_ptr) { x.m_ptr = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& x) noexcept : m_ptr(x.Get()) {
    AddRefOf(m_ptr);
  }
  ~RefPtr() { Reset(); }

  RefPtr& operator=(const RefPtr& x) noexcept { return Set(x.m_ptr); }
  RefPtr& operator=(T* p) noexcept { return Set(p); }
  RefPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  RefPtr& operator=(RefPtr&& x) noexcept { return MoveFrom(x); }

  // The new object is referenced before the old one is released, so
  // assigning an object to the pointer that already holds it keeps it alive.
  RefPtr& Set(T* p) noexcept {
    AddRefOf(p);
    T* old = m_ptr;
    if (old) static_cast<const RefCountable*>(old)->Release();
    m_ptr = p;
    return *this;
  }
  RefPtr& Set(const RefPtr& x) noexcept { return Set(x.m_ptr); }

  // Takes over the other's reference; the other becomes empty.
  RefPtr& MoveFrom(RefPtr& x) noexcept {
    if (&x != this) {
      Reset();
      m_ptr = x.m_ptr;
      x.m_ptr = nullptr;
    }
    return *this;
  }

  void Reset() noexcept {
    if (m_ptr) {
      T* p = m_ptr;
      m_ptr = nullptr;
      static_cast<const RefCountable*>(p)->Release();
    }
  }

  T* Get() const noexcept { return m_ptr; }
  T& GetRef() const {
    KRO_ENSURE_IN(m_ptr != nullptr, "m_ptr != nullptr", "RefPtr", T, "GetRef");
    return *m_ptr;
  }
  T* operator->() const noexcept { return m_ptr; }

  // The object as a D when its run-time type is D or derives from it; null
  // otherwise. Takes no reference.
  template <class D>
  D* DynCast() const noexcept {
    return FastDynCast<D>(m_ptr);
  }

  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  bool operator!() const noexcept { return m_ptr == nullptr; }
  template <class U>
  bool operator==(const RefPtr<U>& x) const noexcept {
    return m_ptr == x.Get();
  }
  bool operator==(const T* p) const noexcept { return m_ptr == p; }
  bool operator==(std::nullptr_t) const noexcept { return m_ptr == nullptr; }

 private:
  static void AddRefOf(const T* p) noexcept {
    if (p) static_cast<const RefCountable*>(p)->AddRef();
  }

  T* m_ptr;
};

// As RefPtr, with const access to the object.
template <class T>
class RefPtrConst {
 public:
  RefPtrConst() noexcept : m_ptr(nullptr) {}
  RefPtrConst(std::nullptr_t) noexcept : m_ptr(nullptr) {}
  RefPtrConst(const T* p) noexcept : m_ptr(p) { AddRefOf(p); }
  RefPtrConst(const RefPtrConst& x) noexcept : m_ptr(x.m_ptr) { AddRefOf(m_ptr); }
  RefPtrConst(RefPtrConst&& x) noexcept : m_ptr(x.m_ptr) { x.m_ptr = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<const U*, const T*>>>
  RefPtrConst(const RefPtrConst<U>& x) noexcept : m_ptr(x.Get()) {
    AddRefOf(m_ptr);
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, const T*>>>
  RefPtrConst(const RefPtr<U>& x) noexcept : m_ptr(x.Get()) {
    AddRefOf(m_ptr);
  }
  ~RefPtrConst() { Reset(); }

  RefPtrConst& operator=(const RefPtrConst& x) noexcept { return Set(x.m_ptr); }
  RefPtrConst& operator=(const T* p) noexcept { return Set(p); }
  RefPtrConst& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  RefPtrConst& operator=(RefPtrConst&& x) noexcept { return MoveFrom(x); }

  RefPtrConst& Set(const T* p) noexcept {
    AddRefOf(p);
    const T* old = m_ptr;
    if (old) static_cast<const RefCountable*>(old)->Release();
    m_ptr = p;
    return *this;
  }
  RefPtrConst& Set(const RefPtrConst& x) noexcept { return Set(x.m_ptr); }

  RefPtrConst& MoveFrom(RefPtrConst& x) noexcept {
    if (&x != this) {
      Reset();
      m_ptr = x.m_ptr;
      x.m_ptr = nullptr;
    }
    return *this;
  }

  void Reset() noexcept {
    if (m_ptr) {
      const T* p = m_ptr;
      m_ptr = nullptr;
      static_cast<const RefCountable*>(p)->Release();
    }
  }

  const T* Get() const noexcept { return m_ptr; }
  const T& GetRef() const {
    KRO_ENSURE_IN(m_ptr != nullptr, "m_ptr != nullptr", "RefPtrConst", T, "GetRef");
    return *m_ptr;
  }
  const T* operator->() const noexcept { return m_ptr; }

  template <class D>
  const D* DynCast() const noexcept {
    return FastDynCast<const D>(m_ptr);
  }

  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  bool operator!() const noexcept { return m_ptr == nullptr; }
  template <class U>
  bool operator==(const RefPtrConst<U>& x) const noexcept {
    return m_ptr == x.Get();
  }
  bool operator==(const T* p) const noexcept { return m_ptr == p; }
  bool operator==(std::nullptr_t) const noexcept { return m_ptr == nullptr; }

 private:
  static void AddRefOf(const T* p) noexcept {
    if (p) static_cast<const RefCountable*>(p)->AddRef();
  }

  const T* m_ptr;
};
