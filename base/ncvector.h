// ncvector<T>: the owning vector of objects held by pointer.
//
// The vector owns every element: erasing, clearing, assigning and destroying
// delete them (each element's destructor wipes its own storage). A slot may
// be null. Element objects come from NcAlloc, so a test hook can make them
// "yield nothing": then af_ is set to the element object's size.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "base/datavect.h"

template <class T>
class ncvector;

// Iterator over an ncvector: an index and the vector's slot vector.
template <class T>
class ncvector_const_it {
 public:
  uint64_t i_ = 0;
  const datavect<T*>* ptrs_ = nullptr;

  ncvector_const_it() = default;
  ncvector_const_it(uint64_t i, const datavect<T*>* ptrs) : i_(i), ptrs_(ptrs) {}

  const T& operator*() const {
    KRO_ENSURE_IN(ptrs_, "ptrs_", "ncvector_const_it", T, "operator *");
    return *ptrs_->at(i_);
  }
  const T* operator->() const {
    KRO_ENSURE_IN(ptrs_, "ptrs_", "ncvector_const_it", T, "operator ->");
    return ptrs_->at(i_);
  }
  ncvector_const_it& operator++() {
    ++i_;
    return *this;
  }
  ncvector_const_it operator++(int) {
    ncvector_const_it r = *this;
    ++i_;
    return r;
  }
  ncvector_const_it& operator--() {
    --i_;
    return *this;
  }
  ncvector_const_it& operator+=(int64_t d) {
    i_ += static_cast<uint64_t>(d);
    return *this;
  }
  ncvector_const_it operator+(int64_t d) const { return ncvector_const_it(i_ + static_cast<uint64_t>(d), ptrs_); }
  // Distance; both iterators must be of one vector and x not after this.
  int64_t operator-(const ncvector_const_it& x) const {
    KRO_ENSURE_IN(ptrs_ == x.ptrs_, "ptrs_ == x.ptrs_", "ncvector_const_it", T, "operator -");
    int64_t count = static_cast<int64_t>(i_ - x.i_);
    KRO_ENSURE_IN(count >= 0, "count >= 0", "ncvector_const_it", T, "operator -");
    return count;
  }
  bool operator==(const ncvector_const_it& x) const { return i_ == x.i_ && ptrs_ == x.ptrs_; }
  bool operator!=(const ncvector_const_it& x) const { return !(*this == x); }
  bool operator<(const ncvector_const_it& x) const { return i_ < x.i_; }
};

template <class T>
class ncvector_it : public ncvector_const_it<T> {
 public:
  using ncvector_const_it<T>::ncvector_const_it;

  T& operator*() const { return const_cast<T&>(ncvector_const_it<T>::operator*()); }
  T* operator->() const { return const_cast<T*>(ncvector_const_it<T>::operator->()); }
  ncvector_it& operator++() {
    ++this->i_;
    return *this;
  }
  ncvector_it operator++(int) {
    ncvector_it r = *this;
    ++this->i_;
    return r;
  }
  ncvector_it& operator--() {
    --this->i_;
    return *this;
  }
  ncvector_it operator+(int64_t d) const {
    return ncvector_it(this->i_ + static_cast<uint64_t>(d), this->ptrs_);
  }
};

template <class T>
class ncvector : public NoCrtAllocFail {
 public:
  using value_type = T;
  using iterator = ncvector_it<T>;
  using const_iterator = ncvector_const_it<T>;
  static constexpr uint64_t npos = ~uint64_t(0);

  datavect<T*> ptrs_;  // element pointers in order; a slot may be null

  ncvector() = default;
  ncvector(const ncvector& x) { CopyFrom(x); }
  ncvector(ncvector&& x) noexcept : NoCrtAllocFail(x), ptrs_(std::move(x.ptrs_)) { x.af_ = 0; }
  ~ncvector() { DeleteAll(); }

  ncvector& operator=(const ncvector& x) {
    if (this != &x) {
      DeleteAll();
      ptrs_.reset();
      af_ = 0;
      CopyFrom(x);
    }
    return *this;
  }
  ncvector& operator=(ncvector&& x) noexcept {
    if (this != &x) {
      DeleteAll();
      ptrs_ = std::move(x.ptrs_);
      af_ = x.af_;
      x.af_ = 0;
    }
    return *this;
  }

  // Copies x into a new element at the end. Returns af_ (0 = success).
  uint64_t push_back(const T& x) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "push_back");
    void* mem = NcAlloc(sizeof(T));
    if (!mem) return af_ = sizeof(T);
    return Adopt(new (mem) T(x));
  }
  uint64_t push_back(T&& x) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "push_back");
    void* mem = NcAlloc(sizeof(T));
    if (!mem) return af_ = sizeof(T);
    return Adopt(new (mem) T(std::move(x)));
  }

  // Adopts an element allocated by the caller with new. If the slot cannot
  // be appended, the element is deleted and af_ takes the slot vector's.
  uint64_t attach_back(T* p) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "attach_back");
    KRO_ENSURE_IN(!!p, "!!p", "ncvector", T, "attach_back");
    return Adopt(p);
  }

  uint64_t size() const { return ptrs_.size(); }
  bool empty() const { return ptrs_.size() == 0; }

  T& operator[](uint64_t i) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "operator []");
    return *ptrs_[i];
  }
  const T& operator[](uint64_t i) const {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "operator []");
    return *ptrs_[i];
  }
  T& at(uint64_t i) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "at");
    return *ptrs_.at(i);
  }
  const T& at(uint64_t i) const {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "at");
    return *ptrs_.at(i);
  }
  // The slot itself (may be null).
  T* get(uint64_t i) const {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "get");
    return ptrs_.at(i);
  }
  T& front() {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "front");
    return *ptrs_.at(0);
  }
  const T& front() const {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "front");
    return *ptrs_.at(0);
  }
  T& back() {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "back");
    return *ptrs_.at(ptrs_.s_ - 1);
  }
  const T& back() const {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "back");
    return *ptrs_.at(ptrs_.s_ - 1);
  }

  iterator begin() { return iterator(0, &ptrs_); }
  iterator end() { return iterator(ptrs_.size(), &ptrs_); }
  const_iterator begin() const { return const_iterator(0, &ptrs_); }
  const_iterator end() const { return const_iterator(ptrs_.size(), &ptrs_); }

  // Clears, then copies each element of [first, last) into a new object; an
  // element object that cannot be obtained sets af_ to its size and stops.
  uint64_t assign(const_iterator first, const_iterator last) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "assign");
    KRO_ENSURE_IN(first.ptrs_ == last.ptrs_ && first.i_ <= last.i_, "first < last", "ncvector", T,
                  "assign");
    uint64_t n = static_cast<uint64_t>(last - first);
    const datavect<T*>* src = first.ptrs_;
    if (src == &ptrs_) {
      // Assigning a range of this very vector: copy it away first.
      ncvector tmp;
      if (uint64_t r = tmp.assign(first, last)) return af_ = r;
      *this = std::move(tmp);
      return af_;
    }
    clear(false);
    if (ptrs_.SetCount(n)) return af_ = ptrs_.af_;
    for (uint64_t k = 0; k < n; ++k) {
      const T* e = src->at(first.i_ + k);
      if (!e) continue;
      void* mem = NcAlloc(sizeof(T));
      if (!mem) return af_ = sizeof(T);
      ptrs_.p_[k] = new (mem) T(*e);
    }
    return 0;
  }

  // Deletes the elements of [pos, pos + count) (count npos: to the end),
  // then removes their slots.
  void erase(uint64_t pos, uint64_t count = 1) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "erase");
    uint64_t n = size();
    KRO_ENSURE_IN(pos <= n, "pos <= size()", "ncvector", T, "erase");
    if (count == npos) count = n - pos;
    KRO_ENSURE_IN(count <= n - pos, "count <= size() - pos", "ncvector", T, "erase");
    for (uint64_t k = pos; k < pos + count; ++k) {
      T* e = ptrs_.p_[k];
      ptrs_.p_[k] = nullptr;
      delete e;
    }
    ptrs_.erase(pos, count);
  }

  // Hands element i to the caller (who then owns it) and removes its slot.
  T* release(uint64_t i) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "release");
    T* e = ptrs_.at(i);
    ptrs_.p_[i] = nullptr;
    ptrs_.erase(i, 1);
    return e;
  }
  T* release_back() {
    KRO_ENSURE_IN(!af_ && size(), "!af_ && size()", "ncvector", T, "release_back");
    T* e = ptrs_.at(ptrs_.s_ - 1);
    ptrs_.p_[ptrs_.s_ - 1] = nullptr;
    ptrs_.pop_back();
    return e;
  }

  uint64_t reserve(uint64_t n) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "reserve");
    if (ptrs_.reserve(n)) return af_ = ptrs_.af_;
    return 0;
  }

  // New slots are null; cut elements are deleted.
  uint64_t resize(uint64_t n) {
    KRO_ENSURE_IN(!af_, "!af_", "ncvector", T, "resize");
    uint64_t s = ptrs_.size();
    for (uint64_t k = s; k > n; --k) {
      T* e = ptrs_.p_[k - 1];
      ptrs_.p_[k - 1] = nullptr;
      delete e;
    }
    if (n && ptrs_.SetCount(n)) return af_ = ptrs_.af_;
    if (!n) ptrs_.SetCount(0);
    return 0;
  }

  // Deletes the elements from the last to the first, nulling each slot; then
  // frees the slot vector or only sets its count to 0.
  void clear(bool freeStorage = true) {
    uint64_t s = ptrs_.size();
    for (uint64_t k = s; k > 0; --k) {
      T* e = ptrs_.p_[k - 1];
      ptrs_.p_[k - 1] = nullptr;
      delete e;
    }
    if (freeStorage)
      ptrs_.reset();
    else
      ptrs_.SetCount(0);
  }

 private:
  uint64_t Adopt(T* e) {
    if (ptrs_.push_back(nullptr)) {
      delete e;
      return af_ = ptrs_.af_;
    }
    ptrs_.at(ptrs_.s_ - 1) = e;
    return 0;
  }
  void CopyFrom(const ncvector& x) {
    if (x.af_) {
      af_ = x.af_;
      return;
    }
    if (x.ptrs_.af_) {
      af_ = x.ptrs_.af_;
      return;
    }
    for (uint64_t k = 0; k < x.ptrs_.s_; ++k) {
      const T* e = x.ptrs_.p_[k];
      if (!e) {
        if (ptrs_.push_back(nullptr)) {
          af_ = ptrs_.af_;
          return;
        }
        continue;
      }
      if (push_back(*e)) return;
    }
  }
  void DeleteAll() {
    for (uint64_t k = ptrs_.s_; k > 0; --k) {
      T* e = ptrs_.p_[k - 1];
      ptrs_.p_[k - 1] = nullptr;
      delete e;
    }
  }
};

template <class T>
struct NcTypeName<ncvector<T>> {
  static const char* Name() {
    static const char* const n = NcInternTypeName("class ncvector<", NcTypeName<T>::Name(),
                                                  NcTypeName<T>::Name()[0] &&
                                                          NcTypeName<T>::Name()[__builtin_strlen(NcTypeName<T>::Name()) - 1] == '>'
                                                      ? " >"
                                                      : ">");
    return n;
  }
};
