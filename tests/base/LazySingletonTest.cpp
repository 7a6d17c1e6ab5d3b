/*
 * Checks that LazySingleton builds one object on the first Get, even when threads race for it, and
 * refuses construction by any other route. The helper classes call CheckInstantiation first in
 * their constructors, which throws unless Get is doing the building. File-scope counters record
 * constructions and destructions.
 */
#include "base/LazySingleton.h"

#include "base/PerfTimeSource.h"
#include "base/PerfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_slowBuilt{0};

class Slow {
 public:
  Slow() {
    // The check comes before the count, so a refused construction does not change g_slowBuilt.
    LazySingleton<Slow>::CheckInstantiation();
    ++g_slowBuilt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the race
  }
};

int g_flakyAttempts = 0;

class Flaky {
 public:
  Flaky() {
    LazySingleton<Flaky>::CheckInstantiation();
    // Only the first attempt throws, so a second Get can succeed.
    if (++g_flakyAttempts == 1) throw std::runtime_error("first construction fails");
  }
};

class Inner {
 public:
  Inner() { LazySingleton<Inner>::CheckInstantiation(); }
};

class Outer {
 public:
  Outer() {
    LazySingleton<Outer>::CheckInstantiation();  // before any other Get
    inner = LazySingleton<Inner>::Get();
  }
  Inner* inner;
};

int g_destroyed = 0;
class Destroyable {
 public:
  Destroyable() { LazySingleton<Destroyable>::CheckInstantiation(); }
  ~Destroyable() { ++g_destroyed; }
};

TEST(LazySingleton, ConcurrentFirstUseBuildsOnce) {
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so their first Get calls overlap.
  std::barrier start(kThreads);
  std::vector<Slow*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so the vector needs no lock; it is read after the
      // joins.
      seen[i] = LazySingleton<Slow>::Get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_slowBuilt.load(), 1);
  for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(LazySingleton<Slow>::Get(), seen[0]);
}

TEST(LazySingleton, DirectConstructionIsRefused) {
  try {
    Slow direct;
    ADD_FAILURE() << "constructed outside Get";
  } catch (const LazySingleton<Slow>::IncorrectInstantiation& e) {
    EXPECT_STREQ(e.what(), "LazySingleton can only be instantiated indirectly through LazySingleton::Get()");
  }
  // When the constructor throws, new releases the memory and delete is not reached.
  EXPECT_THROW(delete new PerfTimeSource, LazySingleton<PerfTimeSource>::IncorrectInstantiation);
  EXPECT_THROW(delete new PerfTimerFreq, LazySingleton<PerfTimerFreq>::IncorrectInstantiation);
  // Nor from another thread.
  bool refused = false;
  // The exception must be caught inside the thread, since one leaving it would call
  // std::terminate. The join makes reading the flag afterwards free of a race.
  std::thread([&refused] {
    try {
      Inner direct;
    } catch (const LazySingleton<Inner>::IncorrectInstantiation&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

TEST(LazySingleton, FailedConstructionIsRetried) {
  EXPECT_THROW(LazySingleton<Flaky>::Get(), std::runtime_error);
  Flaky* p = LazySingleton<Flaky>::Get();
  EXPECT_NE(p, nullptr);
  // One failed and one successful attempt; the Get below returns the stored object without a
  // third.
  EXPECT_EQ(g_flakyAttempts, 2);
  EXPECT_EQ(LazySingleton<Flaky>::Get(), p);
}

TEST(LazySingleton, ConstructorMayGetAnotherSingleton) {
  Outer* outer = LazySingleton<Outer>::Get();
  EXPECT_EQ(outer->inner, LazySingleton<Inner>::Get());
}

TEST(LazySingleton, DestroyEndsTheInstance) {
  Destroyable* first = LazySingleton<Destroyable>::Get();
  EXPECT_NE(first, nullptr);
  LazySingleton<Destroyable>::Destroy();
  EXPECT_EQ(g_destroyed, 1);
  LazySingleton<Destroyable>::Destroy();  // nothing left to destroy
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
