/*
 * Checks that the Windows process and thread ids equal the kernel's own, on the test's thread, on
 * a second thread and in a forked child, where ids remembered from the parent would be wrong.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(ProcessIds, KernelIdsOfProcessAndThreads) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  DWORD other = 0, otherKernel = 1;
  std::thread([&] {
    other = GetCurrentThreadId();
    otherKernel = static_cast<DWORD>(gettid());
  }).join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, GetCurrentThreadId());

  // A forked child is a new process on a new thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed EXPECT would stay in the child's memory, so the exit code carries the result.
    const bool ok = GetCurrentThreadId() == static_cast<DWORD>(gettid()) &&
                    GetCurrentProcessId() == static_cast<DWORD>(getpid());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
