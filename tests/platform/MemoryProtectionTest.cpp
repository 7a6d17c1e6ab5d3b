/*
 * Checks that protecting memory in place changes the bytes and can be undone, and which sizes and
 * scopes are refused.
 */
#include "platform/MemoryProtection.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/LastError.h"

namespace {

TEST(MemoryProtection, RoundTripAndRules) {
  unsigned char buf[48], copy[48];
  for (int i = 0; i < 48; ++i) buf[i] = static_cast<unsigned char>(i);
  // Protection overwrites buf, so the plain bytes are kept here for both comparisons.
  std::memcpy(copy, buf, 48);
  ASSERT_TRUE(CryptProtectMemory(buf, 48, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_NE(0, std::memcmp(buf, copy, 48));
  // Position-independent: a moved copy unprotects as well.
  unsigned char moved[48];
  std::memcpy(moved, buf, 48);
  ASSERT_TRUE(CryptUnprotectMemory(moved, 48, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_EQ(0, std::memcmp(moved, copy, 48));
  // 20 is not a multiple of the 16-byte block; 48 is three blocks.
  EXPECT_FALSE(CryptProtectMemory(buf, 20, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  // 16 is a valid size, so only the scope can cause this refusal.
  EXPECT_FALSE(CryptProtectMemory(buf, 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_EQ(DWORD(ERROR_NOT_SUPPORTED), GetLastError());
  EXPECT_FALSE(CryptProtectMemory(buf, 16, CRYPTPROTECTMEMORY_SAME_LOGON));
  EXPECT_TRUE(CryptProtectMemory(buf, 0, CRYPTPROTECTMEMORY_SAME_PROCESS));
}

}  // namespace
