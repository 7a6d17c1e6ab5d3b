// Test helpers for the registry: a private registry folder per test and
// children started from this test binary.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace regtest {

// Points both registry folders at a fresh temporary folder.
inline std::string UseFreshRegistry() {
  char tmpl[] = "/tmp/kro-reg-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("KRO_REGISTRY_USER_DIR", (dir + "/user").c_str(), 1);
  setenv("KRO_REGISTRY_MACHINE_DIR", (dir + "/machine").c_str(), 1);
  return dir;
}

inline void RemoveTree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

// Starts this test binary running one test, with the role in
// KRO_TEST_CHILD_ROLE; returns the pid.
inline pid_t StartChild(const std::string& filter, const std::string& role) {
  std::string exe = "/proc/self/exe";
  std::string f = "--gtest_filter=" + filter;
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(f.c_str()), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("KRO_TEST_CHILD_ROLE=", 0) != 0) env.push_back(*e);
  env.push_back("KRO_TEST_CHILD_ROLE=" + role);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline const char* ChildRole() { return getenv("KRO_TEST_CHILD_ROLE"); }

}  // namespace regtest
