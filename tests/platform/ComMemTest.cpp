#include "platform/ComMem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// Blocks pass between a module that allocates with the C library and the
// process that frees with CoTaskMemFree (and the other way); a sanitizer
// build reports any mismatch of the two.
TEST(ComMem, BlocksAreSharedWithTheCLibraryAllocator) {
  void* fromModule = std::malloc(32);
  ASSERT_NE(fromModule, nullptr);
  std::memset(fromModule, 0x5A, 32);
  CoTaskMemFree(fromModule);

  void* block = CoTaskMemAlloc(32);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, 32);
  std::free(block);

  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);
}
