/*
 * Starts the running test binary a second time and has that copy write a text through a descriptor
 * it inherits. SpawnChildWriter packs the handle value, the delay and the text into one
 * environment variable. In the copy, the initializer of a namespace-scope constant finds the
 * variable before main and leaves through _exit, so no test runs there. WaitChild then hands the
 * exit code back to the caller.
 */
#include "tests/platform/ChildWriter.h"

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/Wait.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kRoleVariable = "KRO_PLATFORM_TEST_CHILD";

// The child role: "<handle value>:<delay ms>:<text>". Exit codes tell the
// parent what went wrong.
int RunChildRole() {
  const char* role = std::getenv(kRoleVariable);
  if (!role) return 0;
  unsigned long long value = 0;
  unsigned delay = 0;
  int offset = 0;
  // %n does not count towards the result, so both numbers read gives 2. For "7:50:hi" offset
  // becomes 5, where the text starts; the text may itself hold colons or spaces.
  if (std::sscanf(role, "%llu:%u:%n", &value, &delay, &offset) != 2) _exit(10);
  const char* text = role + offset;
  Sleep(delay);
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (GetFileType(h) != FILE_TYPE_PIPE) _exit(11);
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(std::strlen(text));
  if (!WriteFile(h, text, length, &written, nullptr) || written != length) _exit(12);
  _exit(0);
}

const int kChildRole = RunChildRole();

}  // namespace

pid_t SpawnChildWriter(int parentFd, int childFd, unsigned delayMs, const char* text) {
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const unsigned long long value =
      reinterpret_cast<uintptr_t>(HandleFromInheritedFd(childFd));
  std::string role = std::string(kRoleVariable) + "=" + std::to_string(value) + ":" +
                     std::to_string(delayMs) + ":" + text;
  std::vector<char*> env;
  // An inherited value is left out, as getenv in the child could find it before the new one.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kRoleVariable, std::strlen(kRoleVariable)) != 0) env.push_back(*e);
  env.push_back(role.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, parentFd, childFd);
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
