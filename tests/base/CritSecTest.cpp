#include "base/CritSec.h"
#include "base/ScopedFunction.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Whether another thread finds the section free (it leaves it again).
bool FreeForOthers(CritSec& cs) {
  bool entered = false;
  std::thread([&] {
    entered = cs.TryEnter();
    if (entered) cs.Leave();
  }).join();
  return entered;
}

TEST(CritSec, LockModes) {
  CritSec cs;
  {
    CritSecLock waiting(cs, CritSecLock::Wait);
    EXPECT_TRUE(waiting.Entered());
    CritSecLock again(cs);  // re-entrant on the owning thread
    EXPECT_TRUE(again.Entered());
    EXPECT_FALSE(FreeForOthers(cs));
  }
  EXPECT_TRUE(FreeForOthers(cs));

  {
    CritSecLock trying(cs, CritSecLock::Try);
    EXPECT_TRUE(trying.Entered());
    EXPECT_FALSE(FreeForOthers(cs));
  }
  EXPECT_TRUE(FreeForOthers(cs));

  {
    CritSecLock untouched(cs, CritSecLock::NoLock);
    EXPECT_FALSE(untouched.Entered());
    EXPECT_TRUE(FreeForOthers(cs));
  }
  // A mode-2 guard ending does not leave a section the thread holds.
  cs.Enter();
  { CritSecLock untouched(cs, CritSecLock::NoLock); }
  EXPECT_FALSE(FreeForOthers(cs));
  cs.Leave();
  EXPECT_TRUE(FreeForOthers(cs));
}

TEST(CritSec, TryModeNeverBlocksOnAnotherOwner) {
  CritSec cs;
  cs.Enter();
  bool entered = true;
  std::thread([&] {
    CritSecLock trying(cs, CritSecLock::Try);
    entered = trying.Entered();
  }).join();  // would hang if the try waited, or fail if it left the section
  EXPECT_FALSE(entered);
  cs.Leave();
  EXPECT_TRUE(FreeForOthers(cs));
}

TEST(CritSec, UnlockGuardLeavesUnlessCleared) {
  CritSec cs;
  cs.Enter();
  { CsUnlockGuard guard(cs); }
  EXPECT_TRUE(FreeForOthers(cs));

  cs.Enter();
  {
    CsUnlockGuard guard(cs);
    cs.Leave();
    guard.Clear();  // left already: the guard must not leave it a second time
    cs.Enter();
  }
  EXPECT_FALSE(FreeForOthers(cs));
  cs.Leave();
}

TEST(ScopedFunction, RunsOnceAtTheEnd) {
  int calls = 0;
  {
    ScopedFunction f([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  { ScopedFunction empty{std::function<void()>()}; }  // nothing to call
  try {
    ScopedFunction f([&calls] { ++calls; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(calls, 2);
}

}  // namespace
