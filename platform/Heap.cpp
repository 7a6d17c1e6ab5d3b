#include "platform/Heap.h"

#include <malloc.h>
#include <atomic>
#include <cstdlib>

namespace {
// Any non-null value that is not INVALID_HANDLE_VALUE; it is never
// dereferenced.
char g_processHeapTag;
std::atomic<bool> g_exhausted{false};
}  // namespace

HANDLE GetProcessHeap() { return &g_processHeapTag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (g_exhausted.load(std::memory_order_relaxed)) return nullptr;
  const size_t n = bytes ? bytes : 1;
  return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, n) : std::malloc(n);
}

LPVOID HeapAllocAligned(SIZE_T bytes, SIZE_T alignment) {
  if (g_exhausted.load(std::memory_order_relaxed)) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, alignment, bytes ? bytes : 1) == 0 ? p : nullptr;
}

void HeapSimulateExhaustion(bool on) { g_exhausted.store(on, std::memory_order_relaxed); }

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  std::free(block);
  return TRUE;
}

namespace plat {
void KeepLargeBlocks() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)done;
}
}  // namespace plat
