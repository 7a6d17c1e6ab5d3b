// The process heap under its Windows names, over the C library's allocator.
//
// There is one heap: GetProcessHeap returns a fixed non-null handle, and
// HeapAlloc/HeapFree are malloc/free, so a block from HeapAlloc may also be
// released with free (the aligned allocation functions rely on that).
// HeapAlloc never returns null for a request of 0 bytes: like Windows it
// hands out a distinct block of no usable size.
#pragma once

#include "platform/WinTypes.h"

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_ZERO_MEMORY 0x00000008

HANDLE GetProcessHeap();

// Null on failure (the last error is not set, as on Windows). Of the flags
// only HEAP_ZERO_MEMORY changes anything.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);

// A block aligned to `alignment` (a power of two), released with HeapFree;
// null on failure.
LPVOID HeapAllocAligned(SIZE_T bytes, SIZE_T alignment);

// Makes every later HeapAlloc and HeapAllocAligned in this process fail as an exhausted heap
// would (true) or work again (false). Lets tests reach the out-of-memory
// paths deterministically; costs one relaxed load per allocation.
void HeapSimulateExhaustion(bool on);

// TRUE; a null block is accepted and ignored. Also releases blocks of
// plat::SmallAlloc.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

namespace plat {
// A block of `bytes` (at most 512; 0 gives a distinct block) aligned to 16
// bytes, from per-thread free lists of size classes: no lock and no atomic
// operation while the calling thread's list of the class has blocks. Null
// when the request is larger, or the heap is exhausted or simulated to be;
// the caller then asks HeapAlloc. The block is released with SmallFree (or
// HeapFree), not with free().
void* SmallAlloc(SIZE_T bytes);
// Releases a block of SmallAlloc and returns true; false (and nothing
// done) for any other block, including null.
bool SmallFree(void* block);

// Keeps blocks of up to 64 MiB in the heap when they are freed, instead of
// returning them to the system at once: a component that allocates and
// frees buffers of megabytes in turn (file transfers) then reuses memory
// instead of taking fresh pages, each a fault, for every buffer. Once per
// process; later calls do nothing.
void KeepLargeBlocks();
}  // namespace plat
