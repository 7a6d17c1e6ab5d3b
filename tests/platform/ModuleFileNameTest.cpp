/*
 * Checks how an address leads to a module handle and a handle to a file path, with the link
 * /proc/self/exe as the independent answer for the executable.
 */
#include "platform/LastError.h"
#include "platform/Module.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string ProcSelfExe() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink writes no terminator, so the returned count sets the length; a failed call becomes an
  // empty string.
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(ModuleFileName, ExecutableAndCutPaths) {
  const std::string exe = ProcSelfExe();
  ASSERT_FALSE(exe.empty());
  char buf[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), exe.size());
  EXPECT_EQ(buf, exe);

  // Cut: size - 1 characters, terminated, the size returned.
  char small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Of the 8 bytes the last holds the terminator, which leaves 7 characters of the path.
  EXPECT_EQ(std::string(small), exe.substr(0, 7));
}

TEST(ModuleFileName, ModuleOfAnAddress) {
  HMODULE own = nullptr, libc = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&ProcSelfExe), &own));
  char buf[4096];
  ASSERT_GT(GetModuleFileNameA(own, buf, sizeof buf), 0u);
  EXPECT_EQ(buf, ProcSelfExe());

  // getpid lives in the C library, so its address must lead to a different module than a function
  // of this test does.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&::getpid)), &libc));
  EXPECT_NE(libc, own);
  ASSERT_GT(GetModuleFileNameA(libc, buf, sizeof buf), 0u);
  EXPECT_NE(std::string(buf).find("libc.so"), std::string::npos) << buf;

  // Starts as a non-null value so that the check below proves the failed call itself cleared it.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  SetLastError(0);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(0x1000), &none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // An address that is not a module's base is no module handle.
  EXPECT_EQ(GetModuleFileNameA(static_cast<char*>(own) + 16, buf, sizeof buf), 0u);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1000), buf, sizeof buf), 0u);
}

}  // namespace
