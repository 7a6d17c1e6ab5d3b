// VirtualAlloc and VirtualFree for private read-write memory taken straight
// from the system (mmap), outside the C heap: a block released is unmapped
// at once, so large transfer buffers never stay resident in the heap after
// their use.
//
// Only what the code calls exists: reserving and committing together
// (MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, no address asked for) and
// releasing a whole allocation (MEM_RELEASE with size 0 and the address
// VirtualAlloc gave).
// Anything else fails with ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/WinTypes.h"

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#ifndef PAGE_READWRITE
#define PAGE_READWRITE 0x04
#endif

// Null on failure (ERROR_NOT_ENOUGH_MEMORY when the system has no room).
// The memory reads as zero and is rounded up to whole pages.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
