#include "base/NoCrtAbortMessage.h"
#include "platform/Heap.h"
#include "tests/base/DumpProbe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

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

// Small blocks are taken from per-thread lists and may be freed by any
// thread, also after the thread that took them has ended; a block stays
// the caller's alone until it is freed, whatever thread frees the others.
TEST(ProcessHeap, SmallBlocksFreedByOtherThreadsStayDistinctAndWhole) {
  struct Block {
    unsigned char* p;
    size_t n;
  };
  auto take = [](std::vector<Block>& out, unsigned seed) {
    for (size_t i = 0; i < 6000; ++i) {
      const size_t n = (i * 37 + seed) % 700;  // small and larger, 0 included
      auto* p = static_cast<unsigned char*>(::operator new(n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
      std::memset(p, static_cast<int>((i + seed) & 0xFF), n);
      out.push_back({p, n});
    }
  };
  auto whole = [](const std::vector<Block>& blocks, unsigned seed) {
    for (size_t i = 0; i < blocks.size(); ++i)
      for (size_t k = 0; k < blocks[i].n; ++k)
        if (blocks[i].p[k] != static_cast<unsigned char>((i + seed) & 0xFF)) return false;
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Block> a, b;
    std::thread ta([&] { take(a, 1); });
    std::thread tb([&] { take(b, 2); });
    ta.join();
    tb.join();
    // Both threads have ended; their lists went back to the shared ones.
    std::vector<Block> c;
    take(c, 3);
    std::set<unsigned char*> seen;
    for (const auto* list : {&a, &b, &c})
      for (const Block& k : *list) EXPECT_TRUE(seen.insert(k.p).second);
    EXPECT_TRUE(whole(a, 1));
    EXPECT_TRUE(whole(b, 2));
    // a is freed by another thread than the one that took it, b and c here.
    std::thread tf([&] {
      for (const Block& k : a) ::operator delete(k.p);
      // The blocks freed here are taken again by this same thread.
      std::vector<Block> d;
      take(d, 4);
      EXPECT_TRUE(whole(d, 4));
      for (const Block& k : d) ::operator delete(k.p);
    });
    tf.join();
    for (const Block& k : b) ::operator delete(k.p);
    EXPECT_TRUE(whole(c, 3));
    for (const Block& k : c) ::operator delete(k.p);
  }
  // HeapFree releases small blocks too; blocks of the C allocator are not
  // the small heap's.
  void* s = plat::SmallAlloc(48);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, s));
  void* m = std::malloc(32);
  EXPECT_FALSE(plat::SmallFree(m));
  std::free(m);
  EXPECT_FALSE(plat::SmallFree(nullptr));
  EXPECT_EQ(plat::SmallAlloc(513), nullptr);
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
        if (plat::SmallAlloc(16) != nullptr) _exit(4);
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
