// Faults in code built as the product is built: this file has no compile
// options of its own. An ordinary load from a null pointer, in a frame that
// holds an object with a destructor, must become the translator's exception
// and run that destructor; code built without unwind entries for trapping
// instructions would end in std::terminate here instead.
#include "base/StructuredException.h"

#include <gtest/gtest.h>

#include "tests/base/FaultUnwind.h"

#include <cstdint>

namespace {

int g_destroyed = 0;
// An address in the null page the optimiser cannot see through.
volatile uintptr_t g_nullPageAddress = 0x18;
struct CountsDestruction {
  ~CountsDestruction() { ++g_destroyed; }
};

__attribute__((noinline)) void Opaque(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// A plain C++ load between two calls, as ordinary code has them.
__attribute__((noinline)) int LoadBetweenCalls(const volatile int* p) {
  CountsDestruction local;
  Opaque(&local);
  int v = *p;
  Opaque(&local);
  return v;
}

TEST(SeTranslatorBuild, NullReadInAFrameWithADestructorIsThrown) {
  KRO_SKIP_WITHOUT_FAULT_UNWIND();
  ScopedSeTranslator translator;
  g_destroyed = 0;
  try {
    (void)LoadBetweenCalls(reinterpret_cast<const volatile int*>(g_nullPageAddress));
    ADD_FAILURE() << "no fault";
  } catch (const SE_NullPointerRead& e) {
    EXPECT_STREQ(e.what(), "Null pointer read");
  }
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
