/*
 * Opens two tokens on the current process with different access and follows them through query,
 * adjustment and close. Each refused call is followed at once by a read of the last error, before
 * another call can overwrite it. The first token is closed midway, so that the later queries tell
 * a dead handle from the one still open.
 */
#include <gtest/gtest.h>

#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Security.h"

namespace {

TEST(Token, HandleIsClosedLikeAnyOther) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token));
  HANDLE second = nullptr;
  ASSERT_TRUE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, &second));
  EXPECT_NE(token, second);

  DWORD need = 0;
  // With no buffer the query fails even on a good token, so the error code is what tells a live
  // token from a bad handle.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  TOKEN_PRIVILEGES off{1, {{{8, 0}, 0}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &off, sizeof off, nullptr, nullptr));
  // Each call needs the access the handle was opened with.
  EXPECT_FALSE(AdjustTokenPrivileges(second, FALSE, &off, sizeof off, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The other handle is its own.
  EXPECT_FALSE(GetTokenInformation(second, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_TRUE(CloseHandle(second));

  // A handle of another kind is no token.
  HANDLE process = CURRENT_PROCESS_PSEUDO_HANDLE;
  EXPECT_FALSE(GetTokenInformation(process, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
