// The small guards shared across the system. Each keeps the
// thread's last-error value across its clean-up, so that clean-up never
// changes the error code that the caller is about to report.
#pragma once

#include <cstdint>

#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/WinTypes.h"

// Declared here with its Windows signature; defined by the platform's module
// loading services.
BOOL FreeLibrary(HMODULE module);

// An empty function: the empty body of virtual operations and clean-up slots.
inline void NoOp() {}

// Stores one pointer into a one-pointer holder and returns the holder.
template <class T>
inline T** StorePointer(T** holder, T* p) {
  *holder = p;
  return holder;
}
inline void** StorePointer(void** holder, void* p) {
  *holder = p;
  return holder;
}

// On destruction, when armed: SetLastError(saved code), then disarms.
class RestoreLastError {
 public:
  uint8_t armed_ = 1;
  DWORD saved_;

  RestoreLastError() : saved_(GetLastError()) {}
  explicit RestoreLastError(DWORD code) : saved_(code) {}
  RestoreLastError(const RestoreLastError&) = delete;
  RestoreLastError& operator=(const RestoreLastError&) = delete;
  ~RestoreLastError() { Restore(); }

  void Restore() {
    if (armed_) {
      SetLastError(saved_);
      armed_ = 0;
    }
  }
  void Disarm() { armed_ = 0; }
};

inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Owns a handle: Reset closes the old one when owned and valid (nulling it
// on success), keeping the last error, then stores the new handle and flag.
class AutoHandle {
 public:
  uint8_t owns_ = 0;
  HANDLE h_ = nullptr;

  AutoHandle() = default;
  explicit AutoHandle(HANDLE h, bool owns = true) : owns_(owns ? 1 : 0), h_(h) {}
  AutoHandle(const AutoHandle&) = delete;
  AutoHandle& operator=(const AutoHandle&) = delete;
  AutoHandle(AutoHandle&& x) noexcept : owns_(x.owns_), h_(x.h_) {
    x.owns_ = 0;
    x.h_ = nullptr;
  }
  ~AutoHandle() { Close(); }

  void Reset(HANDLE h = nullptr, bool owns = true) {
    Close();
    h_ = h;
    owns_ = owns ? 1 : 0;
  }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    owns_ = 0;
    return h;
  }
  HANDLE Get() const { return h_; }
  bool Valid() const { return IsValidHandle(h_); }

 private:
  void Close() {
    if (owns_ && IsValidHandle(h_)) {
      RestoreLastError keep;
      if (CloseHandle(h_)) h_ = nullptr;
    }
  }
};

// Owns a LocalAlloc block: on destruction LocalFree (the result, null on
// success, is stored back), keeping the last error.
class LocalMemPtr {
 public:
  uint8_t owns_ = 1;
  HLOCAL p_ = nullptr;

  LocalMemPtr() = default;
  explicit LocalMemPtr(HLOCAL p, bool owns = true) : owns_(owns ? 1 : 0), p_(p) {}
  LocalMemPtr(const LocalMemPtr&) = delete;
  LocalMemPtr& operator=(const LocalMemPtr&) = delete;
  ~LocalMemPtr() { Free(); }

  // For FormatMessage's FORMAT_MESSAGE_ALLOCATE_BUFFER: the address to
  // receive the block.
  HLOCAL* Receive() {
    Free();
    owns_ = 1;
    return &p_;
  }
  template <class T>
  T* As() const {
    return static_cast<T*>(p_);
  }
  HLOCAL Get() const { return p_; }
  void Free() {
    if (owns_ && p_) {
      RestoreLastError keep;
      p_ = LocalFree(p_);
    }
  }
};

// Owns a module handle: on destruction FreeLibrary (nulling it on success),
// keeping the last error.
class ModuleGuard {
 public:
  uint8_t owns_ = 0;
  HMODULE h_ = nullptr;

  ModuleGuard() = default;
  explicit ModuleGuard(HMODULE h, bool owns = true) : owns_(owns ? 1 : 0), h_(h) {}
  ModuleGuard(const ModuleGuard&) = delete;
  ModuleGuard& operator=(const ModuleGuard&) = delete;
  ~ModuleGuard() {
    if (owns_ && h_) {
      RestoreLastError keep;
      if (FreeLibrary(h_)) h_ = nullptr;
    }
  }
  HMODULE Get() const { return h_; }
  HMODULE Release() {
    HMODULE h = h_;
    h_ = nullptr;
    owns_ = 0;
    return h;
  }
};
