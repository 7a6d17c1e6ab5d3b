// The one way a fuzz target reports a fault: a message on standard error and
// abort(), which both libFuzzer and the replay driver take as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KRO_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
