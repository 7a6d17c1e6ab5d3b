// Names with several addresses for the tests: the running test is run again
// in a child process with a private mount namespace (`unshare -rm`) in
// which a hosts file of the test's own is mounted over /etc/hosts, so that
// the system's lookups see it. Where user namespaces are not allowed the
// test is skipped.
//
//   TEST(S, N) {
//     if (privatehosts::RunOutside("127.0.0.1 a.test\n::1 a.test\n", {})) return;
//     ... runs only in the child, with the private hosts file ...
//   }
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace privatehosts {

// True in the child run.
bool Inside();

// Outside: runs the current test in the child with the hosts text and the
// extra environment, reports its output as a failure when it failed (or
// ran no test), skips the test when the namespace cannot be made, and
// returns true: the caller returns. Inside: returns false at once.
bool RunOutside(const std::string& hosts, const std::vector<std::pair<std::string, std::string>>& env);

// A value of the extra environment in the child ("" when absent).
std::string Env(const char* name);

}  // namespace privatehosts
