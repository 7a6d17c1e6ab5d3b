// The crash-dump watcher, run in a child process: a link to this test
// program in a folder of its own, beside a helper program, so that the
// watcher finds the helper next to its executable.
#include "server/CrashDumpWatcher.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/SeTranslator.h"
#include "tests/net/PosixPeer.h"

extern char** environ;

namespace {

const char* ChildRole() { return std::getenv("KRO_TEST_CHILD_ROLE"); }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A folder with a link to this program and the given helper beside it.
struct WatcherFolder {
  std::string dir, exe;
  explicit WatcherFolder(const std::string& helperText) {
    dir = std::string(KRO_BINARY_DIR) + "/crashdump-XXXXXX";
    if (!mkdtemp(dir.data())) return;
    exe = dir + "/test_server";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::error_code ec;
    if (link(self.c_str(), exe.c_str()) != 0) std::filesystem::copy_file(self, exe, ec);
    const std::string helper = dir + "/TrDump64";
    std::ofstream(helper) << helperText;
    chmod(helper.c_str(), 0700);
  }
  ~WatcherFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs the child test with the role and extra environment; its exit
  // status.
  int Run(const std::string& role, const std::vector<std::string>& env) const {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("KRO_TEST_CHILD_ROLE=", 0) != 0) vars.push_back(*e);
    vars.push_back("KRO_TEST_CHILD_ROLE=" + role);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashDumpWatcherChild.Requests";
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A stand-in helper: appends its path and arguments, one a line, and "--".
constexpr const char* kRecordingHelper =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" -- >> \"$KRO_TEST_HELPER_LOG\"\n";

// The child: starts the watcher, asks for dumps (the last final) and writes
// "pid tid exception-pointers" to $KRO_TEST_EXPECT. Exit codes say what
// failed.
TEST(CrashDumpWatcherChild, Requests) {
  const char* role = ChildRole();
  if (!role) GTEST_SKIP() << "runs as a child process only";
  const std::string r(role);
  SeqPtr<WCHAR> why;
  if (!StartCrashDumpWatcher(&why)) _exit(10);
  if (StartCrashDumpWatcher()) _exit(11);  // runs already
  EXCEPTION_POINTERS info{};
  if (FILE* f = std::fopen(std::getenv("KRO_TEST_EXPECT"), "w")) {
    std::fprintf(f, "%u %u %llX\n", GetCurrentProcessId(), GetCurrentThreadId(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&info)));
    std::fclose(f);
  }
  if (r == "record") {
    RequestCrashDump(kDumpNullPointerRead, &info, "fault at \"x\"; \xC3\xA4", 0);
    RequestCrashDump(kDumpNullPointerWrite, &info, std::string(600, 'z').c_str(), 0);
    RequestCrashDump(kDumpOutOfMemory, nullptr, nullptr, 0x1234);  // final: the watcher ends
    RequestCrashDump(kDumpEnsureAbort, nullptr, "too late", 0);    // no watcher: nothing
  } else {
    RequestCrashDump(kDumpNullPointerRead, &info, "core test", 0);
  }
  StopCrashDumpWatcher();
  StopCrashDumpWatcher();  // again: nothing left to stop
  _exit(0);
}

// Each request starts the helper once with the request's arguments; a
// non-final one lets the requester go on, a final one ends the watcher.
TEST(CrashDumpWatcher, StartsTheHelperWithTheRequestsArguments) {
  WatcherFolder folder(kRecordingHelper);
  ASSERT_FALSE(folder.exe.empty());
  const std::string log = folder.dir + "/args", expect = folder.dir + "/expect";
  ASSERT_EQ(0, folder.Run("record", {"KRO_TEST_HELPER_LOG=" + log, "KRO_TEST_EXPECT=" + expect}));
  unsigned pid = 0, tid = 0;
  char ep[32] = {};
  ASSERT_EQ(3, std::sscanf(ReadAll(expect).c_str(), "%u %u %31s", &pid, &tid, ep));
  const std::string ids = "-pid=" + std::to_string(pid) + "\n-tid=" + std::to_string(tid) + "\n";
  const std::string helper = folder.dir + "/TrDump64\n";
  // Base64 of the 500 bytes kept of 600 'z': "enp6" 166 times and "eno=".
  std::string zs;
  for (int i = 0; i < 166; ++i) zs += "enp6";
  const std::string expected = helper + "-reason=201\n" + ids + "-ep=0x" + ep +
                               "\n-msg64=ZmF1bHQgYXQgIngiOyDDpA==\n--\n" + helper + "-reason=202\n" + ids + "-ep=0x" +
                               ep + "\n-msg64=" + zs + "eno=\n--\n" + helper + "-reason=108\n" + ids + "-as=0x1234\n--\n";
  EXPECT_EQ(expected, ReadAll(log));
}

// Whether a child may trace its parent here (the helper attaches to the
// process that started it).
bool ChildMayTraceParent() {
  const pid_t child = fork();
  if (child == 0) {
    const pid_t parent = getppid();
    if (ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0) _exit(1);
    int status;
    waitpid(parent, &status, 0);
    ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real helper writes a core file of the requesting process into the
// private folder that KRO_DUMP_DIR names.
TEST(CrashDumpWatcher, RealHelperWritesACoreFile) {
  if (std::system("command -v gcore >/dev/null 2>&1") != 0) KRO_PEER_MISSING("gcore (gdb) is not installed");
  if (!ChildMayTraceParent()) GTEST_SKIP() << "tracing is refused here";
  const std::string helperText = ReadAll(std::string(KRO_BINARY_DIR) + "/TrDump64");
  ASSERT_FALSE(helperText.empty()) << "the build puts TrDump64 beside KroServer64";
  WatcherFolder folder(helperText);
  const std::string dumps = folder.dir + "/dumps", expect = folder.dir + "/expect";
  ASSERT_EQ(0, folder.Run("core", {"KRO_DUMP_DIR=" + dumps, "KRO_TEST_EXPECT=" + expect}));
  unsigned pid = 0;
  ASSERT_EQ(1, std::sscanf(ReadAll(expect).c_str(), "%u", &pid));
  struct stat st {};
  ASSERT_EQ(0, stat(dumps.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  std::vector<std::string> cores;
  if (DIR* d = opendir(dumps.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("core.", 0) == 0) cores.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_EQ(1u, cores.size());
  const std::string suffix = ".reason201." + std::to_string(pid);
  EXPECT_EQ(suffix, cores[0].substr(cores[0].size() - std::min(cores[0].size(), suffix.size())));
  const std::string core = dumps + "/" + cores[0];
  ASSERT_EQ(0, stat(core.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  Elf64_Ehdr header{};
  std::ifstream(core, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
  EXPECT_EQ(0, std::memcmp(header.e_ident, ELFMAG, SELFMAG));
  EXPECT_EQ(ET_CORE, header.e_type);
}

}  // namespace
