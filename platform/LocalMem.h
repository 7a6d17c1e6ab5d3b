// LocalAlloc/LocalFree: the local heap of Windows, over the C allocator.
// FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER hands out such blocks.
#pragma once

#include "platform/WinTypes.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Null on failure with ERROR_NOT_ENOUGH_MEMORY. Only fixed blocks exist.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);

// Null on success (a null block is accepted).
HLOCAL LocalFree(HLOCAL block);
