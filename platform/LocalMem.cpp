/*
 * Hands out C allocator blocks, asking for one byte when zero are requested, so that null only
 * means failure.
 */
#include "platform/LocalMem.h"

#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
