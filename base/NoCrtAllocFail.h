// The allocation-failure marker shared by every container of the base
// library, the storage functions the containers use, and the
// wipe that runs over every buffer before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

// af_ is 0 while the container is healthy; otherwise the size in bytes of the
// storage request that yielded nothing, or the marker taken over from a
// failed source container. While it is set, every mutation is a no-op.
struct NoCrtAllocFail {
  uint64_t af_ = 0;

  bool alloc_fail() const { return af_ != 0; }
};

// Zero-fills memory in a way the compiler cannot drop (explicit_bzero).
// Every buffer that held text, paths or secrets goes through this before it
// is freed.
void WipeMemory(void* p, size_t bytes) noexcept;

// Storage of the containers. NcAlloc asks the allocation function of the
// process (operator new): that never yields nothing for small
// requests and throws std::bad_alloc for large ones, which the containers let
// through unchanged. A test can install a hook that yields null to take the
// containers' "storage yields nothing" path (then af_ is set).
// A hook must return null or a block from ::operator new, because every
// block goes back through ::operator delete.
using NcAllocHook = void* (*)(size_t bytes);

// Installs a hook (null: the plain allocation function) and returns the
// previous one. Process-wide; for tests only.
NcAllocHook SetNcAllocHook(NcAllocHook hook) noexcept;

// A block of the given size, or null when the (test) hook yields nothing.
void* NcAlloc(size_t bytes);

// Frees a block from NcAlloc (null is ignored). The caller wipes first.
void NcFree(void* p) noexcept;

// Test hook: sees every block that NcFree frees, and every block a pool of
// buffers takes back for reuse (NcReleased), just before that happens:
// the block and, where the caller knows it, its size in bytes (else 0).
// Its memory is still the caller's while the hook runs, so a test can look
// at what is left in it. Process-wide; for tests only.
using NcReleaseHook = void (*)(const void* block, size_t bytes);
NcReleaseHook SetNcReleaseHook(NcReleaseHook hook) noexcept;

// Called by a pool of buffers for each block it takes back (the caller
// wipes first); only the test hook sees it.
void NcReleased(const void* block, size_t bytes) noexcept;

// Test helper: while alive, every NcAlloc request yields nothing.
class NcAllocFailScope {
 public:
  NcAllocFailScope();
  ~NcAllocFailScope();
  NcAllocFailScope(const NcAllocFailScope&) = delete;
  NcAllocFailScope& operator=(const NcAllocFailScope&) = delete;

 private:
  NcAllocHook saved_;
};
