#include "base/NoCrtAbortMessage.h"
#include "platform/Heap.h"
#include "tests/base/DumpProbe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[maybe_unused]] constexpr int kNoMemoryExit = 0xC0000017 & 0xFF;

TEST(ProcessHeap, OverAlignedAllocationsAreAlignedAndFreed) {
  struct alignas(256) Wide {
    char bytes[256];
  };
  for (int i = 0; i < 16; ++i) {
    auto* one = new Wide;
    auto* many = new Wide[3];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(many) % 256, 0u);
    delete one;
    delete[] many;
  }
  // A zero-byte request still gives a distinct block.
  void* a = ::operator new(0);
  void* b = ::operator new(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  ::operator delete(a);
  ::operator delete(b);
}

#ifndef KRO_SANITIZER_BUILD

// Leaves the calling process (a death-test child) with a heap that has
// nothing left to give.
void ExhaustMemory() { HeapSimulateExhaustion(true); }

TEST(ProcessHeapDeathTest, FailedSmallRequestEndsProcessAfterDump) {
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        ExhaustMemory();
        void* volatile p = ::operator new(65536);
        (void)p;
        _exit(1);
      },
      testing::ExitedWithCode(kNoMemoryExit), "reason=108 number=65536\\]\n\\[watcher stop close=0\\]");
}

TEST(ProcessHeapDeathTest, FailedLargeRequestThrowsBadAlloc) {
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        ExhaustMemory();
        try {
          void* volatile p = ::operator new(65537);
          (void)p;
        } catch (const std::bad_alloc&) {
          probe::WriteErr("bad_alloc\n");
          _exit(0);
        }
        _exit(1);
      },
      testing::ExitedWithCode(0), "^bad_alloc\n$");
}

TEST(ProcessHeapDeathTest, NoThrowFormsFollowTheSameLimit) {
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        ExhaustMemory();
        if (new (std::nothrow) char[65537] != nullptr) _exit(1);
        if (::operator new(65537, std::align_val_t{64}, std::nothrow) != nullptr) _exit(2);
        probe::WriteErr("large ones null\n");
        void* volatile p = new (std::nothrow) char[100];
        (void)p;
        _exit(3);
      },
      testing::ExitedWithCode(kNoMemoryExit), "large ones null\n\\[dump request reason=108 number=100\\]");
}

TEST(ProcessHeapDeathTest, ReportBufferWithoutMemoryEndsProcess) {
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        ExhaustMemory();
        void* volatile p = AllocAbortMessageBuffer();
        (void)p;
        _exit(1);
      },
      testing::ExitedWithCode(kNoMemoryExit), "reason=108 number=1325\\]");
}

#endif  // KRO_SANITIZER_BUILD

TEST(ProcessHeap, WatcherStopGuardStopsOnlyWhenArmed) {
  static int stops;
  static BOOL lastFlag;
  stops = 0;
  static const CrashDumpWatcher watcher{nullptr, [](BOOL close) {
                                          ++stops;
                                          lastFlag = close;
                                        }};
  const CrashDumpWatcher* previous = InstallCrashDumpWatcher(&watcher);
  { WatcherStopGuard disarmed(TRUE, false); }
  EXPECT_EQ(stops, 0);
  { WatcherStopGuard armed(TRUE, true); }
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lastFlag, TRUE);
  InstallCrashDumpWatcher(previous);
  // Without a watcher both calls return at once.
  InstallCrashDumpWatcher(nullptr);
  RequestCrashDump(kDumpEnsureAbort, 0);
  StopCrashDumpWatcher();
  InstallCrashDumpWatcher(previous);
}

}  // namespace
