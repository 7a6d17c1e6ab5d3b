/*
 * Covers four small parts of the platform layer: reading environment variables, converting between
 * UTF-8 and UTF-16, drawing random bytes, and counting Winsock startups. The tests do not build on
 * each other. Where a return value alone is ambiguous, they look at the last error as well.
 */
#include "platform/Environment.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/Random.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(Environment, ValuesAndBufferSizes) {
  setenv("KRO_TEST_ENV", "val\xC3\xBC\xF0\x9F\x98\x80", 1);  // "valü😀": 6 UTF-16 units
  char16_t buf[16];
  // Without enough room the result counts the terminator, 6 + 1 = 7; on success it is the 6 units
  // written before it.
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV", nullptr, 0), 7u);
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV", buf, 6), 7u);  // too small: needed size
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV", buf, 7), 6u);
  EXPECT_EQ(std::u16string(buf), u"val\u00FC\U0001F600");
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV_MISSING", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  setenv("KRO_TEST_ENV", "", 1);
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV", nullptr, 0), 1u);
  // A result of 0 would also fit a missing variable, so the last error decides. The lookup of the
  // missing name had set it, hence it must have been cleared since.
  EXPECT_EQ(GetEnvironmentVariableW(u"KRO_TEST_ENV", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  unsetenv("KRO_TEST_ENV");
}

TEST(ModuleText, TextConversions) {
  // The characters take 1, 2, 3, 4 and 1 bytes in UTF-8. The fourth is a surrogate pair in UTF-16.
  const std::u16string text = u"a\u00E9\u4E2D\U0001F600z";
  EXPECT_EQ(plat::Utf16ToUtf8(text), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z");
  EXPECT_EQ(plat::Utf8ToUtf16(plat::Utf16ToUtf8(text)), text);
}

TEST(Random, DrawsDifferAndBadProvidersFail) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(CryptGenRandom(p, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(p, sizeof b, b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  const unsigned char zero[64] = {};
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  // A value next to the real handle was never handed out and is refused.
  EXPECT_FALSE(CryptGenRandom(p + 1, sizeof a, a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CryptReleaseContext(p, 0));
  HCRYPTPROV q = 0;
  EXPECT_FALSE(CryptAcquireContextA(&q, "container", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Winsock, StartupIsCountedAndCleanupUndoesIt) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
  // The refused request for version 1.1 was not counted, so one cleanup balances the one
  // successful startup and the second fails.
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSANOTINITIALISED));
}
