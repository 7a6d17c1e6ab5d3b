#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenOnOther = 1234;
  std::thread([&] { seenOnOther = GetLastError(); }).join();
  EXPECT_EQ(seenOnOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(LastError, ErrnoTable) {
  struct Case {
    int err;
    DWORD code;
  } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EBADF, 6}, {ENOMEM, 8},
      {EEXIST, 80}, {EINVAL, 87}, {EPIPE, 109}, {ENOSPC, 112},
      {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {ECONNRESET, 10054},
      {ECONNREFUSED, 10061}, {-12345, 31},
      // Rows whose texts must say what happened: a failed thread start or
      // a lock taken for now (not "the pipe is being closed"), an
      // interrupted call, too many links (not too many open files), no such
      // process (not an element).
      {EAGAIN, 1237}, {EINTR, 1237}, {EMLINK, 1142}, {ESRCH, 87},
  };
  for (const auto& c : cases) EXPECT_EQ(Win32FromErrno(c.err), c.code) << c.err;
  SetLastErrorFromErrno(ENOENT);
  EXPECT_EQ(GetLastError(), 2u);
}
