#include "platform/ComMem.h"

#include <cstdlib>

LPVOID CoTaskMemAlloc(SIZE_T size) {
  // malloc(0) may answer null; a 0-byte request still gets a block.
  return std::malloc(size ? size : 1);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }
