// OwnPtr<T>: owning pointer holder {pointer, owns flag, array flag}.
// On reset or destruction, when it owns the object, it deletes
// it (the array form destroys each element, then frees the block) and sets
// the pointer to null. OwnRawBlock only frees a raw block.
#pragma once

#include <cstdint>
#include <new>

template <class T>
class OwnPtr {
 public:
  T* p_ = nullptr;
  uint8_t owns_ = 0;
  uint8_t array_ = 0;

  OwnPtr() = default;
  explicit OwnPtr(T* p, bool owns = true, bool array = false)
      : p_(p), owns_(owns ? 1 : 0), array_(array ? 1 : 0) {}
  OwnPtr(const OwnPtr&) = delete;
  OwnPtr& operator=(const OwnPtr&) = delete;
  OwnPtr(OwnPtr&& x) noexcept : p_(x.p_), owns_(x.owns_), array_(x.array_) {
    x.p_ = nullptr;
    x.owns_ = 0;
  }
  OwnPtr& operator=(OwnPtr&& x) noexcept {
    if (this != &x) {
      Reset(x.p_, x.owns_ != 0, x.array_ != 0);
      x.p_ = nullptr;
      x.owns_ = 0;
    }
    return *this;
  }
  ~OwnPtr() { Free(); }

  // Deletes the held object when owned, then holds p.
  void Reset(T* p = nullptr, bool owns = true, bool array = false) {
    if (p != p_) Free();
    p_ = p;
    owns_ = owns ? 1 : 0;
    array_ = array ? 1 : 0;
  }
  // Hands the object to the caller without deleting it.
  T* Release() {
    T* p = p_;
    p_ = nullptr;
    owns_ = 0;
    return p;
  }

  T* Get() const { return p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T& operator[](uint64_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }
  bool Owns() const { return owns_ != 0; }

 private:
  void Free() {
    if (p_ && owns_) {
      if (array_)
        delete[] p_;
      else
        delete p_;
    }
    p_ = nullptr;
  }
};

// A raw block from operator new: only freed, nothing destroyed.
class OwnRawBlock {
 public:
  void* p_ = nullptr;
  uint8_t owns_ = 0;

  OwnRawBlock() = default;
  explicit OwnRawBlock(void* p, bool owns = true) : p_(p), owns_(owns ? 1 : 0) {}
  OwnRawBlock(const OwnRawBlock&) = delete;
  OwnRawBlock& operator=(const OwnRawBlock&) = delete;
  ~OwnRawBlock() { Reset(); }

  void Reset(void* p = nullptr, bool owns = true) {
    if (p_ && owns_ && p != p_) ::operator delete(p_);
    p_ = p;
    owns_ = owns ? 1 : 0;
  }
  void* Release() {
    void* p = p_;
    p_ = nullptr;
    owns_ = 0;
    return p;
  }
  void* Get() const { return p_; }
};
