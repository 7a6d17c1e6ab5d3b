// Tests that throw from a faulting instruction need unwind entries at that
// instruction. g++ emits them under -fnon-call-exceptions; clang accepts the
// option but emits none, so in a clang build such a fault ends in
// std::terminate instead of reaching the handler. Those tests are skipped
// there; every g++ build (CI's among them) runs them.
#pragma once

#include <gtest/gtest.h>

#if defined(__clang__)
#define KRO_SKIP_WITHOUT_FAULT_UNWIND()                                                    \
  GTEST_SKIP() << "clang emits no unwind entries at faulting instructions "               \
                  "(-fnon-call-exceptions has no effect): fault translation needs g++"
#else
#define KRO_SKIP_WITHOUT_FAULT_UNWIND() \
  do {                                  \
  } while (0)
#endif
