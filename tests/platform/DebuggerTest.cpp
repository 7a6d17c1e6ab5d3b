#include "platform/Debugger.h"

#include <gtest/gtest.h>

#include "platform/LocalMem.h"

TEST(Debugger, NotPresentUnderTheTestRunner) {
  // The tests do not run under a debugger; DebugBreak is then a no-op.
  if (IsDebuggerPresent()) GTEST_SKIP() << "running under a debugger";
  DebugBreak();
  SUCCEED();
}

TEST(LocalMem, AllocZeroAndFree) {
  unsigned char* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}
