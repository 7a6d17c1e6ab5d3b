#include "platform/Heap.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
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
  if (!plat::SmallFree(block)) std::free(block);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Small blocks
//
// Blocks of up to kMaxSmall bytes come in size classes of 16 bytes from one
// address range reserved at first use; each 64 KiB span of it holds blocks
// of one class. Every thread keeps a free list per class and takes from and
// gives to it without a lock or an atomic operation; it trades batches with
// a shared list (under a spin lock) when its list runs empty or grows past
// its limit, and hands everything back when it ends. Freed blocks go to the
// freeing thread's list, wherever they came from. Memory of the range is
// never given back to the system (as the C allocator keeps its small
// blocks); what a range cannot hold comes from the C allocator.

namespace plat {
namespace {

constexpr size_t kGranule = 16;
constexpr size_t kMaxSmall = 512;
constexpr size_t kClasses = kMaxSmall / kGranule + 1;  // class 0 unused
constexpr size_t kSpanShift = 16;
constexpr size_t kSpan = size_t(1) << kSpanShift;
constexpr size_t kRangeBytes = size_t(1) << 30;
constexpr size_t kSpans = kRangeBytes >> kSpanShift;
// Blocks moved between a thread's list and the shared one at a time, and
// the length from which a thread's list gives half of it back.
constexpr uint32_t kBatchBytes = 8192;
constexpr uint32_t kListLimitBytes = 32768;

struct FreeBlock {
  FreeBlock* next;
};

// Per class, worked out once: no division on the way.
struct ClassCounts {
  uint32_t batch[kClasses];
  uint32_t limit[kClasses];
  constexpr ClassCounts() : batch(), limit() {
    for (size_t c = 1; c < kClasses; ++c) {
      batch[c] = kBatchBytes / static_cast<uint32_t>(c * kGranule);
      limit[c] = kListLimitBytes / static_cast<uint32_t>(c * kGranule);
    }
  }
};
constexpr ClassCounts kCounts;
inline uint32_t Batch(size_t c) { return kCounts.batch[c]; }
inline uint32_t ListLimit(size_t c) { return kCounts.limit[c]; }

// The reserved range; both null when it could not be reserved (or before
// first use).
char* g_rangeBase = nullptr;
std::atomic<uintptr_t> g_rangeBaseBits{0};
// The class of each span of the range (0: not handed out yet).
uint8_t g_spanClass[kSpans];

struct Shared {
  std::atomic<bool> busy{false};
  bool tried = false;
  pthread_key_t exitKey{};
  FreeBlock* head[kClasses] = {};
  // The unused part of each class's newest span.
  char* carve[kClasses] = {};
  char* carveEnd[kClasses] = {};
  // Spans of the range handed out so far.
  size_t spans = 0;
};
Shared g_shared;

void LockShared() {
  while (g_shared.busy.exchange(true, std::memory_order_acquire)) {
    while (g_shared.busy.load(std::memory_order_relaxed)) sched_yield();
  }
}
void UnlockShared() { g_shared.busy.store(false, std::memory_order_release); }

enum : uint8_t { kThreadNew = 0, kThreadLive = 1, kThreadEnded = 2 };

struct ThreadLists {
  FreeBlock* head[kClasses];
  uint32_t count[kClasses];
  uint8_t state;
};
// Zero-initialised plain data: reached without a guard or a call.
thread_local ThreadLists t_lists __attribute__((tls_model("initial-exec")));

// Under the lock: one block of class c from the shared list or a span.
FreeBlock* TakeSharedLocked(size_t c) {
  if (FreeBlock* b = g_shared.head[c]) {
    g_shared.head[c] = b->next;
    return b;
  }
  const size_t size = c * kGranule;
  if (g_shared.carveEnd[c] - g_shared.carve[c] < static_cast<ptrdiff_t>(size)) {
    if (!g_rangeBase || g_shared.spans >= kSpans) return nullptr;
    const size_t span = g_shared.spans++;
    g_spanClass[span] = static_cast<uint8_t>(c);
    g_shared.carve[c] = g_rangeBase + (span << kSpanShift);
    g_shared.carveEnd[c] = g_shared.carve[c] + (kSpan / size) * size;
  }
  auto* b = reinterpret_cast<FreeBlock*>(g_shared.carve[c]);
  g_shared.carve[c] += size;
  return b;
}

void GiveBackAll(void* arg) {
  auto* t = static_cast<ThreadLists*>(arg);
  LockShared();
  for (size_t c = 1; c < kClasses; ++c) {
    while (FreeBlock* b = t->head[c]) {
      t->head[c] = b->next;
      b->next = g_shared.head[c];
      g_shared.head[c] = b;
    }
    t->count[c] = 0;
  }
  UnlockShared();
  // Blocks this thread frees from now on (other thread-exit work) go to
  // the shared lists directly.
  t->state = kThreadEnded;
}

void AtForkPrepare() { LockShared(); }
void AtForkRelease() { UnlockShared(); }

// Reserves the range (once per process) and registers the calling thread,
// whose lists go back to the shared ones when it ends.
void StartThread(ThreadLists& t) {
  LockShared();
  if (!g_shared.tried) {
    g_shared.tried = true;
    void* p = mmap(nullptr, kRangeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      g_rangeBase = static_cast<char*>(p);
      g_rangeBaseBits.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    }
    if (pthread_key_create(&g_shared.exitKey, &GiveBackAll) != 0) {
      // No way to learn of a thread's end: threads use the shared lists.
      g_shared.exitKey = pthread_key_t(-1);
    }
    pthread_atfork(&AtForkPrepare, &AtForkRelease, &AtForkRelease);
  }
  const bool registered =
      g_shared.exitKey != pthread_key_t(-1) && pthread_setspecific(g_shared.exitKey, &t) == 0;
  UnlockShared();
  t.state = registered ? kThreadLive : kThreadEnded;
}

__attribute__((noinline)) void* SmallAllocSlow(size_t c) {
  ThreadLists& t = t_lists;
  if (t.state == kThreadNew) StartThread(t);
  LockShared();
  FreeBlock* first = TakeSharedLocked(c);
  if (first && t.state == kThreadLive) {
    for (uint32_t k = 1, n = Batch(c); k < n; ++k) {
      FreeBlock* b = TakeSharedLocked(c);
      if (!b) break;
      b->next = t.head[c];
      t.head[c] = b;
      ++t.count[c];
    }
  }
  UnlockShared();
  return first;
}

__attribute__((noinline)) void SmallFreeSlow(FreeBlock* b, size_t c) {
  ThreadLists& t = t_lists;
  if (t.state == kThreadNew) StartThread(t);
  LockShared();
  if (t.state == kThreadLive) {
    // Half of the thread's list goes back, the newest half stays.
    for (uint32_t k = 0, n = t.count[c] / 2; k < n; ++k) {
      FreeBlock* x = t.head[c];
      t.head[c] = x->next;
      --t.count[c];
      x->next = g_shared.head[c];
      g_shared.head[c] = x;
    }
    b->next = t.head[c];
    t.head[c] = b;
    ++t.count[c];
  } else {
    b->next = g_shared.head[c];
    g_shared.head[c] = b;
  }
  UnlockShared();
}

}  // namespace

void* SmallAlloc(size_t bytes) {
  if (bytes > kMaxSmall || g_exhausted.load(std::memory_order_relaxed)) return nullptr;
  const size_t c = bytes ? (bytes + kGranule - 1) / kGranule : 1;
  ThreadLists& t = t_lists;
  if (FreeBlock* b = t.head[c]) {
    t.head[c] = b->next;
    --t.count[c];
    return b;
  }
  return SmallAllocSlow(c);
}

bool SmallFree(void* block) {
  // A block of the range reached this thread after the range was reserved,
  // so the thread sees the base.
  const uintptr_t base = g_rangeBaseBits.load(std::memory_order_relaxed);
  const uintptr_t off = reinterpret_cast<uintptr_t>(block) - base;
  if (off >= kRangeBytes || base == 0) return false;
  const size_t c = g_spanClass[off >> kSpanShift];
  auto* b = static_cast<FreeBlock*>(block);
  ThreadLists& t = t_lists;
  if (t.state == kThreadLive && t.count[c] < ListLimit(c)) {
    b->next = t.head[c];
    t.head[c] = b;
    ++t.count[c];
    return true;
  }
  SmallFreeSlow(b, c);
  return true;
}

}  // namespace plat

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
