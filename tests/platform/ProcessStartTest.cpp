// Starting programs (CreateProcessW over posix_spawn), the local clock under
// its Windows name and the in-place case conversion of texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/CharCase.h"
#include "platform/File.h"
#include "platform/LocalTime.h"
#include "platform/Pipe.h"
#include "platform/ProcessStart.h"
#include "platform/Wait.h"

namespace {

// Ends when ReadFile fails, as it does once no write end is open, or when it gives zero bytes. The
// caller must close its own write end first.
std::string ReadAll(HANDLE h) {
  std::string all;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) all.append(buf, n);
  return all;
}

// Runs /bin/sh (named "sh.exe", found by the ".exe" rule) with the
// arguments, its standard output on a pipe and the same pipe as its
// standard error; returns what it wrote and its exit code.
struct ShRun {
  BOOL started = FALSE;
  DWORD error = 0;
  std::string out;
  DWORD exitCode = 0;
};

// With listAll false, w is still the standard output but is missing from the handle list, which
// makes the start fail.
ShRun Sh(const std::vector<std::u16string>& args, DWORD flags = 0, bool listAll = true) {
  ShRun run;
  HANDLE r = nullptr, w = nullptr, in = nullptr, inW = nullptr;
  EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_TRUE(CreatePipe(&in, &inW, nullptr, 0));
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = w;
  info.StartupInfo.hStdError = w;
  SIZE_T size = 0;
  // This first call, without a buffer, only yields the size that the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> listMem(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMem.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  // Under the Windows contract the array must outlive the attribute list, so it stays in scope
  // past the delete below.
  HANDLE handles[2] = {in, w};
  EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                        (listAll ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr));
  info.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  run.started = CreateProcessW(u"C:\\bin\\sh.exe", args, nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                               nullptr, u"C:\\tmp", &info.StartupInfo, &pi);
  // Read before the cleanup calls, which may set another error.
  run.error = run.started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  // Our copy of the write end has to go before ReadAll, which would otherwise never see the end of
  // the output.
  CloseHandle(w);
  CloseHandle(in);
  CloseHandle(inW);
  if (run.started) {
    // Drained before the wait: a child blocked on a full pipe would never exit.
    run.out = ReadAll(r);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &run.exitCode));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(r);
  return run;
}

TEST(CreateProcessW, ArgumentsPassUnchangedAndOnlyTheStandardHandlesAreInherited) {
  // A descriptor without close-on-exec must stay behind all the same.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The argument after the script becomes $0, so "$@" starts at the quoted word. printf repeats
  // its format for each argument, and the empty one shows up as "<>".
  const ShRun run = Sh({u"-c", u"pwd; cd /proc/$$/fd && echo *; printf '<%s>' \"$@\"; exit 7", u"sh",
                      u"a \"quoted\" word", u"", u"x\\y", u"\u00e9t\u00e9"});
  close(leaky);
  ASSERT_TRUE(run.started) << run.error;
  // 3 is the shell's own descriptor of the folder it lists.
  EXPECT_EQ(run.out, "/tmp\n0 1 2 3\n<a \"quoted\" word><><x\\y><\xc3\xa9t\xc3\xa9>");
  EXPECT_EQ(run.exitCode, 7u);
}

TEST(CreateProcessW, RefusalsAndSignalExit) {
  // The NUL case gives its length, 8, because a string built from the bare literal would end after
  // "echo a".
  const struct {
    const char* name;
    std::vector<std::u16string> args;
    DWORD flags;
    bool listAll;
    DWORD error;
  } refused[] = {
      {"NUL in an argument", {u"-c", std::u16string(u"echo a\0b", 8)}, 0, true, ERROR_INVALID_PARAMETER},
      {"unpaired surrogate", {u"-c", std::u16string(1, u'\xD800')}, 0, true, ERROR_INVALID_PARAMETER},
      {"new console", {u"-c", u"true"}, CREATE_NEW_CONSOLE, true, ERROR_NOT_SUPPORTED},
      {"standard handle not listed", {u"-c", u"true"}, 0, false, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : refused) {
    const ShRun run = Sh(c.args, c.flags, c.listAll);
    EXPECT_FALSE(run.started) << c.name;
    EXPECT_EQ(run.error, c.error) << c.name;
  }
  // A program ended by a signal: 128 + the signal number.
  EXPECT_EQ(Sh({u"-c", u"kill -TERM $$"}).exitCode, 128u + 15u);
  EXPECT_TRUE(plat::ProgramFileExists(u"C:\\bin\\sh.exe"));
  EXPECT_TRUE(plat::ProgramFileExists(u"C:\\bin\\sh"));
  EXPECT_FALSE(plat::ProgramFileExists(u"C:\\bin\\no-such-kro-program.exe"));
}

TEST(GetLocalTime, AgreesWithTheCLibrarysLocalTime) {
  // Retried across a second boundary.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Equal seconds before and after mean that GetLocalTime ran within that second, so localtime_r
    // on the first value must give the same fields.
    const time_t before = time(nullptr);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const time_t after = time(nullptr);
    if (before != after) continue;
    struct tm tm{};
    localtime_r(&before, &tm);
    // struct tm counts years from 1900 and months from 0: 124 and 0 stand for 2024 and 1. Weekdays
    // start at Sunday = 0 in both, so they need no shift.
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    EXPECT_EQ(st.wMonth, tm.tm_mon + 1);
    EXPECT_EQ(st.wDay, tm.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, tm.tm_wday);
    EXPECT_EQ(st.wHour, tm.tm_hour);
    EXPECT_EQ(st.wMinute, tm.tm_min);
    EXPECT_EQ(st.wSecond, tm.tm_sec);
    EXPECT_LT(st.wMilliseconds, 1000);
    return;
  }
  FAIL() << "the clock never stayed within one second";
}

TEST(CharUpperW, ConvertsInPlaceUpToTheTerminator) {
  char16_t text[] = u"abc \u00e9\u00df\u03c3 x\0yz";
  EXPECT_EQ(CharUpperW(text), text);
  // The 11 units are nine characters, the NUL and "y", which must stay lower case because
  // conversion stops at the NUL. The sharp s stays too, since its capital form "SS" would not fit
  // in place.
  EXPECT_EQ(std::u16string(text, 11), std::u16string(u"ABC \u00c9\u00df\u03a3 X\0yz", 11));
  EXPECT_EQ(CharLowerW(text), text);
  EXPECT_EQ(std::u16string(text, 11), std::u16string(u"abc \u00e9\u00df\u03c3 x\0yz", 11));
  EXPECT_EQ(CharUpperW(nullptr), nullptr);
  EXPECT_EQ(CharLowerW(nullptr), nullptr);
}

}  // namespace
