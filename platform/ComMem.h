// The task memory allocator under its Windows names.
//
// Memory that one module allocates and another frees (texts a loaded module
// returns to its caller) comes from this allocator. Here it is the C
// library's malloc and free, which every module of the process shares: a
// module that cannot link this layer allocates with malloc, and the
// receiver frees with CoTaskMemFree, and the two match.
#pragma once

#include "platform/WinTypes.h"

// Null when the memory cannot be had. A size of 0 gives a valid block that
// holds nothing.
LPVOID CoTaskMemAlloc(SIZE_T size);
// Nothing for null.
void CoTaskMemFree(LPVOID block);
