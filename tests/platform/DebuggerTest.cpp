#include "platform/Debugger.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/LocalMem.h"

TEST(Debugger, NotPresentUnderTheTestRunner) {
  // The tests do not run under a debugger; DebugBreak is then a no-op.
  if (IsDebuggerPresent()) GTEST_SKIP() << "running under a debugger";
  DebugBreak();
  SUCCEED();
}

// A child traced by its parent sees the debugger, and its DebugBreak stops
// it with SIGTRAP for the tracer; the tracer lets it run on to its end.
TEST(Debugger, PresentInAChildTracedByItsParent) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    if (!IsDebuggerPresent()) _exit(1);
    DebugBreak();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is refused here";
  ASSERT_TRUE(WIFSTOPPED(status)) << "the traced child saw no debugger (status " << status << ")";
  EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalMem, AllocZeroAndFree) {
  unsigned char* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}
