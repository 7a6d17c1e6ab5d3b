/*
 * RunOutside writes the hosts text to a temporary file, builds a shell command around the test's
 * own executable, runs it and turns exit status and captured output into a result of the parent's
 * test. The marker variable tells the two runs apart: in the child the same call returns false and
 * the test body goes on.
 */
#include "tests/net/PrivateHosts.h"
#include "tests/net/PeerMissing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace privatehosts {

namespace {

constexpr const char* kMarker = "KRO_NET_PRIVATE_HOSTS";

// Single-quoted for sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

bool Inside() { return std::getenv(kMarker) != nullptr; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool RunOutside(const std::string& hosts, const std::vector<std::pair<std::string, std::string>>& env) {
  if (Inside()) return false;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The pid and the test name keep the files of test programs running side by side apart.
  const std::string base = testing::TempDir() + "kro-net-hosts-" + std::to_string(getpid()) + "-" + info->name();
  const std::string hostsFile = base + ".hosts", outFile = base + ".out";
  std::ofstream(hostsFile) << hosts;
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return true;
  }
  std::string assignments = std::string(kMarker) + "=1";
  for (const auto& [k, v] : env) assignments += " " + k + "=" + Quote(v);
  // 77: the mount was refused. The child is bounded in time on its own.
  const std::string inner = "mount --bind " + Quote(hostsFile) + " /etc/hosts || exit 77; exec env " + assignments +
                            " timeout 100 " + Quote(exe) + " --gtest_color=no --gtest_filter=" + Quote(name);
  // The inner command is already quoted for its own shell; it is quoted once more because it
  // passes through the outer one as a single argument.
  const std::string cmd = "unshare -rm sh -c " + Quote(inner) + " >" + Quote(outFile) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string out = ReadFile(outFile);
  std::remove(hostsFile.c_str());
  std::remove(outFile.c_str());
  const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  // unshare missing (127), the mount refused (77), or unshare itself
  // refused (1 before anything ran: told apart by trying it alone).
  if (code == 127 || code == 77 || (code != 0 && std::system("unshare -rm true >/dev/null 2>&1") != 0)) {
    [&] { KRO_PEER_MISSING("no private mount namespace here (unshare -rm refused): " << out); }();
    return true;
  }
  if (code == 0 && out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    // GTEST_SKIP holds a bare return, which does not compile in a bool function; the lambda
    // absorbs it.
    [&] { GTEST_SKIP() << "skipped in the run with the private hosts file:\n" << out; }();
    return true;
  }
  // gtest also exits with 0 when the filter matches nothing, so the summary must show one passed
  // test.
  if (code != 0 || out.find("[  PASSED  ] 1 test.") == std::string::npos)
    ADD_FAILURE() << "the run with the private hosts file failed (status " << code << "):\n" << out;
  return true;
}

}  // namespace privatehosts
