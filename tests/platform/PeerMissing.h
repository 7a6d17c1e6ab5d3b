// What a test does when a real peer it needs (a program, a daemon, a
// Kerberos realm, a program of this build) is missing or does not start.
#pragma once

#include <cstdlib>
#include <cstring>

namespace peermissing {

// CI=true: scripts/setup has prepared every peer there, and the build has
// made every program, so a skip would hide a test that never ran.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace peermissing

// Skips the test, except under CI=true, where it fails with the reason.
// Usable in a test body, a fixture's SetUp or a void helper (where
// gtest is included).
#define KRO_PEER_MISSING(why)                                                   \
  do {                                                                          \
    if (peermissing::InCi()) FAIL() << "peer missing under CI=true: " << why;   \
    GTEST_SKIP() << why;                                                        \
  } while (0)
