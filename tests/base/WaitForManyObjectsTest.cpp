/*
 * Runs WaitForManyObjects on sets of 1 to 300 handles and checks the reported index, timeouts,
 * errors and what becomes of auto-reset signals. Up to 64 handles the result is that of a direct
 * wait. Above that, pool threads wait for groups of 63 handles and the caller waits for the rest,
 * so a signal, an error or a stop has to travel between threads. PoolSettles checks afterwards
 * that no group wait still occupies a pool thread. The last test covers the wrappers that throw
 * when a wait fails.
 */
#include "base/WaitForManyObjects.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/NoCrtThreadPool.h"
#include "base/WException.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to pass the environment on.
extern char** environ;

namespace {

// Events owned by the test, closed at the end.
struct Events {
  // Tests may close an element and put another event in its place; the destructor closes whatever
  // is stored at the end.
  std::vector<HANDLE> h;
  Events(size_t n, bool manual) {
    for (size_t i = 0; i < n; ++i) h.push_back(CreateEventW(nullptr, manual ? TRUE : FALSE, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE x : h) CloseHandle(x);
  }
};

// Waits until every pool thread is idle again (the group waits have ended).
bool PoolSettles() {
  // Gives up after 400 rounds of 5 ms, about two seconds.
  for (int i = 0; i < 400; ++i) {
    if (NoCrtThreadPool::IdleThreadCount() == NoCrtThreadPool::ThreadCount()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

}  // namespace

TEST(WaitForManyObjects, ReportsTheSignalledIndexAtEveryCount) {
  struct Case {
    DWORD count;
    DWORD index;
  };
  // Direct waits, the first and last handle of a group wait, and the
  // caller's own share (the last 1 to 63 handles).
  const Case cases[] = {{1, 0},    {64, 63},   {65, 0},    {65, 62},   {65, 63},  {65, 64},
                        {126, 62}, {126, 125}, {127, 126}, {127, 63},  {200, 150}, {200, 199},
                        {200, 128}, {300, 5}};
  // The counts sit on the group limits: 126 handles make one group and leave 63 to the caller, 127
  // make two groups and leave one.
  for (const Case& c : cases) {
    Events ev(c.count, true);
    SetEvent(ev.h[c.index]);
    DWORD index = 0;
    const DWORD r = WaitForManyObjects(c.count, ev.h.data(), 5000, &index);
    EXPECT_NE(r, WAIT_FAILED) << c.count << "/" << c.index;
    EXPECT_NE(r, static_cast<DWORD>(WAIT_TIMEOUT)) << c.count << "/" << c.index;
    EXPECT_EQ(index, c.index) << c.count;
    if (c.count <= 64) {
      EXPECT_EQ(r, WAIT_OBJECT_0 + c.index);
    } else {
      // Above 64 the result counts within the wait that finished, whose
      // element 0 is the stop event.
      EXPECT_GE(r, WAIT_OBJECT_0 + 1);
      // A wait holds at most the stop event and 63 handles, so 63 is the highest element.
      EXPECT_LE(r, WAIT_OBJECT_0 + 63);
    }
  }
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitForManyObjects, WakesWhenAChildProcessWritesToOneOf200Pipes) {
  constexpr DWORD kPipes = 200;
  constexpr DWORD kChosen = 137;
  std::vector<HANDLE> readEnds(kPipes), writeEnds(kPipes), events(kPipes);
  // A pending read keeps using its OVERLAPPED and its byte, so both vectors get their full size
  // first and never move their elements.
  std::vector<OVERLAPPED> ov(kPipes);
  std::vector<char> bytes(kPipes);
  for (DWORD i = 0; i < kPipes; ++i) {
    ASSERT_TRUE(CreatePipe(&readEnds[i], &writeEnds[i], nullptr, 0));
    events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ov[i] = OVERLAPPED{};
    ov[i].hEvent = events[i];
    // The pipe is still empty, so the read must stay pending; its event is then set only by the
    // arrival of a byte.
    ASSERT_FALSE(ReadFile(readEnds[i], &bytes[i], 1, nullptr, &ov[i]));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }

  // The child gets the chosen pipe's write end as descriptor 3 and writes
  // one byte after a pause, while this process already waits.
  auto file = plat::LookupHandleAs<plat::FileObject>(writeEnds[kChosen]);
  ASSERT_TRUE(file);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy to descriptor 3 is made in the child only, where the shell's ">&3" finds it.
  posix_spawn_file_actions_adddup2(&actions, file->Fd(), 3);
  const char* argv[] = {"/bin/sh", "-c", "sleep 0.2; printf z >&3", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  DWORD index = 0;
  // Three groups cover handles 0 to 188, so 137 lies in the third and the wake-up has to come from
  // a pool thread.
  const DWORD r = WaitForManyObjects(kPipes, events.data(), 10000, &index);
  int status = 0;
  // Collects the child so that it does not remain as a zombie.
  waitpid(child, &status, 0);
  EXPECT_NE(r, WAIT_FAILED);
  EXPECT_NE(r, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(index, kChosen);
  DWORD got = 0;
  EXPECT_TRUE(GetOverlappedResult(readEnds[kChosen], &ov[kChosen], &got, FALSE));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(bytes[kChosen], 'z');

  for (DWORD i = 0; i < kPipes; ++i) {
    // The other reads are still pending and are cancelled before their handles and buffers go. The
    // chosen one has completed.
    if (i != kChosen) CancelIoEx(readEnds[i], &ov[i]);
    CloseHandle(readEnds[i]);
    CloseHandle(writeEnds[i]);
    CloseHandle(events[i]);
  }
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitForManyObjects, AnAutoResetEventSetOnceWakesExactlyOneOfTwoWaiters) {
  constexpr DWORD kCount = 100;
  constexpr DWORD kAuto = 10;  // inside the first group wait
  Events ev(kCount, true);
  CloseHandle(ev.h[kAuto]);
  ev.h[kAuto] = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  std::atomic<int> woken{0}, timedOut{0};
  auto waiter = [&] {
    // An index of neither kind, or a failed wait, adds to neither counter, so the two checks at
    // the end would notice it.
    DWORD index = kNoWaitIndex;
    const DWORD r = WaitForManyObjects(kCount, ev.h.data(), 1500, &index);
    if (r == static_cast<DWORD>(WAIT_TIMEOUT))
      ++timedOut;
    else if (index == kAuto)
      ++woken;
  };
  std::thread a(waiter), b(waiter);
  // Gives both threads time to be waiting before the only signal comes. The loser then runs into
  // its 1500 ms timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SetEvent(ev.h[kAuto]);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitForManyObjects, AZeroTimeProbeTakesTheSignalItReports) {
  constexpr DWORD kCount = 100;
  for (DWORD where : {DWORD{10}, DWORD{70}, DWORD{90}}) {  // two groups' handles, the caller's own
    Events ev(kCount, true);
    CloseHandle(ev.h[where]);
    ev.h[where] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD index = kNoWaitIndex;
    // Without a signal the probe must time out, which shows that the next one reports the SetEvent
    // and nothing older.
    EXPECT_EQ(WaitForManyObjects(kCount, ev.h.data(), 0, &index), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(ev.h[where]);
    // The probe reports the signal and, like any wait, takes it: one
    // SetEvent satisfies one wait.
    const DWORD probe = WaitForManyObjects(kCount, ev.h.data(), 0, &index);
    EXPECT_EQ(index, where);
    // The 1 skips the stop event and the remainder is the place within the group: 10 gives 11, 70
    // gives 1 + 7 = 8 and 90 gives 1 + 27 = 28.
    EXPECT_EQ(probe, WAIT_OBJECT_0 + 1 + where % 63);
    // Both a further probe and a real wait must find nothing, so the signal was neither left
    // behind nor put back late.
    EXPECT_EQ(WaitForManyObjects(kCount, ev.h.data(), 0, nullptr), static_cast<DWORD>(WAIT_TIMEOUT)) << where;
    EXPECT_EQ(WaitForManyObjects(kCount, ev.h.data(), 50, nullptr), static_cast<DWORD>(WAIT_TIMEOUT)) << where;
  }
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitForManyObjects, ASignalTakenByALosingWaitIsGivenBack) {
  // One auto-reset event in a group wait, one among the caller's own: both
  // set before the call. Whichever wait reports, the other event keeps its
  // signal.
  constexpr DWORD kCount = 100;
  constexpr DWORD kGroup = 7, kOwn = 80;
  // Which wait finishes first is a race between threads, so the test is repeated to meet different
  // outcomes.
  for (int round = 0; round < 50; ++round) {
    Events ev(kCount, true);
    for (DWORD i : {kGroup, kOwn}) {
      CloseHandle(ev.h[i]);
      ev.h[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      SetEvent(ev.h[i]);
    }
    DWORD index = kNoWaitIndex;
    const DWORD r = WaitForManyObjects(kCount, ev.h.data(), 2000, &index);
    ASSERT_NE(r, WAIT_FAILED);
    ASSERT_TRUE(index == kGroup || index == kOwn) << index;
    const DWORD other = index == kGroup ? kOwn : kGroup;
    // The event that was not reported must still be signalled even if its wait had already taken
    // it, and the reported one must be used up. Together this means one signal consumed per call.
    EXPECT_EQ(WaitForSingleObject(ev.h[other], 0), WAIT_OBJECT_0) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(ev.h[index], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "round " << round;
  }
}

TEST(WaitForManyObjects, TimesOutAboveSixtyFourHandlesAndReleasesTheGroupWaits) {
  Events ev(130, true);
  const auto start = std::chrono::steady_clock::now();
  // Starts as a valid index, so the check below proves that a timeout writes kNoWaitIndex.
  DWORD index = 0;
  const DWORD r = WaitForManyObjects(130, ev.h.data(), 150, &index);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(index, kNoWaitIndex);
  // Leaves 10 ms of tolerance below the requested 150.
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitForManyObjects, AnInvalidHandleInAGroupFailsWithItsError) {
  Events ev(100, true);
  // Changes a copy, so that ev still owns and closes its real event 20.
  std::vector<HANDLE> h = ev.h;
  // Index 20 belongs to the group wait. The last error is kept per thread, so the code has to be
  // carried from the pool thread to the caller.
  h[20] = reinterpret_cast<HANDLE>(uintptr_t{0x7777000000000004});
  SetLastError(0);
  const DWORD r = WaitForManyObjects(100, h.data(), 2000, nullptr);
  EXPECT_EQ(r, WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(PoolSettles());
}

TEST(WaitWrappers, ThrowWithTheOperationAndPassTheResultsOn) {
  HANDLE e = CreateManualResetEventOrThrow();
  EXPECT_FALSE(IsSignaledT(e));
  EXPECT_EQ(WaitForSingleObjectT(e, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(e);
  EXPECT_TRUE(IsSignaledT(e));
  EXPECT_EQ(WaitUntilSignaledT(e), WAIT_OBJECT_0);
  // Only the second handle is signalled, so a wait for any of them returns element 1.
  HANDLE both[2] = {CreateManualResetEventOrThrow(), e};
  EXPECT_EQ(WaitForMultipleObjectsT(2, both, false, 0), WAIT_OBJECT_0 + 1);
  CloseHandle(both[0]);
  CloseHandle(e);

  // The value remains after CloseHandle but names no object any more, which makes each wait below
  // fail.
  const HANDLE closed = e;
  try {
    WaitForSingleObjectT(closed, 0);
    FAIL() << "no exception";
  } catch (const WinApiError& x) {
    EXPECT_EQ(Narrow(x.GetOperation()), "WaitForSingleObject()");
    EXPECT_EQ(x.GetCode(), static_cast<uint64_t>(ERROR_INVALID_HANDLE));
  }
  try {
    WaitForMultipleObjectsT(1, &closed, false, 0);
    FAIL() << "no exception";
  } catch (const WinApiError& x) {
    EXPECT_EQ(Narrow(x.GetOperation()), "WaitForMultipleObjects()");
  }
  // A failed wait must not pass for "not signalled", so this throws where it might have returned
  // false.
  EXPECT_THROW(IsSignaledT(closed), WinApiError);
}
