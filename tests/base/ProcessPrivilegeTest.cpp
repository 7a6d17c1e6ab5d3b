#include "base/ProcessPrivilege.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Handle.h"
#include "platform/Security.h"

namespace {

// The slot part of a table handle (its low 32 bits).
uint32_t Slot(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

HANDLE OpenToken() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, &token));
  return token;
}

// Every use and free closes the token it opened. The handle table hands out
// the slot freed last, so a token opened after a use that closed its own
// lands in the same slot as one opened before; a leaked token would hold
// that slot.
TEST(ProcessPrivilege, ClosesItsToken) {
  HANDLE before = OpenToken();
  const uint32_t slot = Slot(before);
  ASSERT_TRUE(CloseHandle(before));

  ProcessPrivilege p(u"SeShutdownPrivilege");
  EXPECT_FALSE(p.Use(true));  // opens, queries and closes the token
  HANDLE after = OpenToken();
  EXPECT_EQ(Slot(after), slot);
  EXPECT_NE(after, before);
  ASSERT_TRUE(CloseHandle(after));

  // A failed use in throwing mode closes it too.
  EXPECT_THROW(p.Use(false), std::exception);
  after = OpenToken();
  EXPECT_EQ(Slot(after), slot);
  CloseHandle(after);
}

}  // namespace
