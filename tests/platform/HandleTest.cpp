#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/Pipe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <set>

TEST(Handle, ValuesAreNeverReused) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 1000; ++i) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(seen.insert(h).second) << "value handed out twice";
    ASSERT_TRUE(CloseHandle(h));
    // The old value names nothing now, although its slot is reused.
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST(Handle, InvalidValues) {
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x7)}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  }
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));  // closing twice fails
}

TEST(Handle, StandardHandlesFollowTheInheritedRule) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err, reinterpret_cast<HANDLE>(12));  // fd 2 -> 4 * 3
  EXPECT_EQ(err, HandleFromInheritedFd(2));
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), reinterpret_cast<HANDLE>(4));
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
  // Not used here: that would switch this process's own output pipes to
  // non-blocking mode. The child writer of the wait test (ChildWriter.cpp)
  // writes through an inherited handle instead.
  // A descriptor opened after start is not reachable through the rule.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(GetFileType(HandleFromInheritedFd(fds[0])), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  close(fds[0]);
  close(fds[1]);
}

TEST(Handle, FileTypes) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_EQ(GetFileType(r), static_cast<DWORD>(FILE_TYPE_PIPE));
  EXPECT_EQ(GetFileType(w), static_cast<DWORD>(FILE_TYPE_PIPE));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  HANDLE s = plat::FileObject::Insert(sv[0]);
  close(sv[1]);
  EXPECT_EQ(GetFileType(s), static_cast<DWORD>(FILE_TYPE_PIPE));  // a socket is a pipe
  char path[] = "/tmp/kro-handle-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  HANDLE f = plat::FileObject::Insert(fd);
  EXPECT_EQ(GetFileType(f), static_cast<DWORD>(FILE_TYPE_DISK));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size.QuadPart, 0);
  EXPECT_FALSE(GetFileSizeEx(r, &size));  // a pipe has no size
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetFileType(e), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (HANDLE h : {r, w, s, f, e}) EXPECT_TRUE(CloseHandle(h));
}
