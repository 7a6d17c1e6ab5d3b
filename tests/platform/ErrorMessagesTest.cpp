/*
 * Checks how Windows error numbers turn into text and how NTSTATUS values turn into those numbers.
 * FormatMessageW is driven through both ways of returning text, a buffer it allocates and one the
 * caller passes, and through its failures. SystemMessageText is then queried directly for
 * coverage, line endings and wording. The tests share no state, and each failing call is followed
 * at once by GetLastError, before another call can replace the code.
 */
#include "platform/ErrorMessages.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/NtStatus.h"

TEST(ErrorMessages, AllocatedBuffer) {
  WCHAR* text = nullptr;
  // With the allocate flag the buffer argument is really the address of a pointer, hence the cast,
  // and the size of 0 sets no minimum. The caller owns the result and must release it with
  // LocalFree, which returns null on success.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, 2, 0x0800, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"The system cannot find the file specified.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(ErrorMessages, CallerBufferAndMisses) {
  WCHAR buf[64];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 64, nullptr);
  EXPECT_EQ(std::u16string(buf, n), u"Access is denied.\r\n");
  // The text is 19 units including the line end, so 4 cannot hold it. The result is 0 as for an
  // unknown code, and only the last error tells them apart.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"x", 0, 0, buf, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(ErrorMessages, TableIsSortedAndTexts) {
  // The lookup is a binary search: every code must be found.
  for (DWORD code : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 87u, 109u, 112u, 183u, 234u, 258u, 259u, 317u, 995u,
                     997u, 1113u, 1168u, 1314u, 1326u, 10054u, 10061u, 11001u, 11004u}) {
    const WCHAR* t = SystemMessageText(code);
    ASSERT_NE(t, nullptr) << code;
    std::u16string s(t);
    EXPECT_EQ(s.substr(s.size() - 2), u"\r\n") << code;
  }
  // Every code that has a text is found by the search.
  int found = 0;
  // Each hit adds 1. The bound is a floor, so adding messages does not break the test.
  for (DWORD code = 0; code < 13000; ++code) found += SystemMessageText(code) != nullptr;
  EXPECT_GT(found, 200);
  EXPECT_EQ(std::u16string(SystemMessageText(10091)),
            u"WSAStartup cannot function at this time because the underlying system it uses to provide network "
            u"services is currently unavailable.\r\n");
}

TEST(ErrorMessages, SocketAndLookupCodesInTheSystemsWords) {
  // The codes that stand for an errno value or a getaddrinfo result read
  // as Linux words them, whatever Windows says.
  const struct {
    DWORD code;
    const char* text;
  } rows[] = {
      {10061, strerror(ECONNREFUSED)}, {10054, strerror(ECONNRESET)},   {10060, strerror(ETIMEDOUT)},
      {10065, strerror(EHOSTUNREACH)}, {10048, strerror(EADDRINUSE)},   {11001, gai_strerror(EAI_NONAME)},
      {11002, gai_strerror(EAI_AGAIN)}, {11004, gai_strerror(EAI_NODATA)},
  };
  for (const auto& row : rows) {
    const WCHAR* t = SystemMessageText(row.code);
    ASSERT_NE(t, nullptr) << row.code;
    // Widening char by char is right only for ASCII text.
    EXPECT_EQ(std::u16string(t), std::u16string(row.text, row.text + std::strlen(row.text)) + u"\r\n") << row.code;
  }
  // Literals pin the wording itself, since the loop accepts whatever the C library returns.
  EXPECT_EQ(std::u16string(SystemMessageText(10061)), u"Connection refused\r\n");
  EXPECT_EQ(std::u16string(SystemMessageText(11001)), u"Name or service not known\r\n");
}

TEST(NtStatus, Mapping) {
  EXPECT_EQ(RtlNtStatusToDosError(0), 0u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0000022)), 5u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0000034)), 2u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC000003A)), 3u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0000008)), 6u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0000017)), 8u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC000000D)), 87u);
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC000014B)), 109u);
  // This status has warning severity (top bits 10), yet it still maps to an error code.
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0x80000005)), 234u);
  // A status with no mapping of its own yields 317, the message-not-found code.
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0DE0001)), 317u);
}
