#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Twelve threads (more than the cores) take the lock in turns; a holder
// whose round number hits stayLong stays inside for a while, as one
// blocked in a system call does. Sections never overlap, every round
// counts, nobody is left waiting, and the lock is free at the end.
template <class Lock>
void CheckSections(int rounds, int stayLongEvery) {
  Lock lock;
  long counter = 0;
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard<Lock> guard(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        if (stayLongEvery && i % stayLongEvery == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 12L * rounds);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

// Contended, the spin lock yields its time slice.
TEST(SpinLock, SectionsNeverOverlap) { CheckSections<plat::SpinLock>(20000, 0); }

// The sleeping lock's waiters give up spinning behind a holder that stays
// long, sleep in the kernel, and each leave wakes one of them.
TEST(SleepLock, SectionsNeverOverlapAndSleepersWake) { CheckSections<plat::SleepLock>(5000, 1000); }

}  // namespace
