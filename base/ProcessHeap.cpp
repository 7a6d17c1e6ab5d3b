// The global allocation functions of the process, over the process heap.
//
// Running out of memory on a small request (at most 64 KiB) means the process
// can no longer do anything useful: it asks the crash-dump watcher for a dump
// and ends with STATUS_NO_MEMORY. A large request that fails is an ordinary
// std::bad_alloc that the caller may handle (the nothrow forms return null).
// Nothing is added to the heap's own cost: no headers, no statistics, no
// zeroing. Requests of up to 512 bytes (most of the objects built per
// request: quanta, strings, list nodes) come from the heap's per-thread
// size classes, which take no lock.
//
// Sanitizer builds keep the sanitizer's own allocation functions, which check
// every new/delete pairing.
#include "base/CrashDumpRequest.h"
#include "base/NoCrtAbortMessage.h"
#include "platform/Heap.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {
[[maybe_unused]] constexpr size_t kLargestFatalRequest = 0x10000;  // unused in sanitizer builds
constexpr DWORD kStatusNoMemory = 0xC0000017;

// The request of `bytes` yielded nothing and the process cannot go on.
[[noreturn]] void EndProcessOutOfMemory(size_t bytes) {
  RequestCrashDump(kDumpOutOfMemory, nullptr, nullptr, bytes);
  StopCrashDumpWatcher(FALSE);
  _exit(static_cast<int>(kStatusNoMemory));
}
}  // namespace

void* AllocAbortMessageBuffer() {
  void* p = HeapAlloc(GetProcessHeap(), 0, kAbortMessageBufferSize);
  if (!p) EndProcessOutOfMemory(kAbortMessageBufferSize);
  return p;
}

#ifndef KRO_SANITIZER_BUILD

namespace {
inline void* Allocate(size_t bytes) {
  if (void* p = plat::SmallAlloc(bytes)) return p;
  if (void* p = HeapAlloc(GetProcessHeap(), 0, bytes)) return p;
  if (bytes <= kLargestFatalRequest) EndProcessOutOfMemory(bytes);
  throw std::bad_alloc();
}

inline void* AllocateNoThrow(size_t bytes) noexcept {
  if (void* p = plat::SmallAlloc(bytes)) return p;
  if (void* p = HeapAlloc(GetProcessHeap(), 0, bytes)) return p;
  if (bytes <= kLargestFatalRequest) EndProcessOutOfMemory(bytes);
  return nullptr;
}

// Over-aligned requests: the heap aligns to 16 bytes only. The block comes
// from the same C allocator as HeapAlloc, so free() releases it.
inline void* AllocateAligned(size_t bytes, std::align_val_t al) noexcept {
  if (void* p = HeapAllocAligned(bytes, static_cast<size_t>(al))) return p;
  if (bytes <= kLargestFatalRequest) EndProcessOutOfMemory(bytes);
  return nullptr;
}

inline void Free(void* p) noexcept {
  if (!plat::SmallFree(p)) std::free(p);
}
}  // namespace

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }

void* operator new(size_t bytes, std::align_val_t al) {
  if (void* p = AllocateAligned(bytes, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t bytes, std::align_val_t al) { return ::operator new(bytes, al); }
void* operator new(size_t bytes, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, al);
}
void* operator new[](size_t bytes, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, al);
}

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

#endif  // KRO_SANITIZER_BUILD
