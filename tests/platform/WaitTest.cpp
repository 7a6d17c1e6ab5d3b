#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/Pipe.h"
#include "platform/Thread.h"
#include "platform/Wait.h"
#include "tests/platform/ChildWriter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits (bounded, generously for loaded machines) until the count of woken
// waiters reaches `n`.
bool WokenReaches(const std::atomic<int>& woken, int n) {
  for (int i = 0; i < 2000 && woken.load() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return woken.load() >= n;
}

int FdOf(HANDLE h) {
  auto file = plat::LookupHandleAs<plat::FileObject>(h);
  return file ? file->Fd() : -1;
}

}  // namespace

TEST(Wait, TwoHundredPipesWakeOnTheRightIndexWhenAChildWrites) {
  constexpr DWORD kPipes = 200;
  constexpr DWORD kTarget = 137;
  std::vector<HANDLE> readers(kPipes), writers(kPipes), events(kPipes);
  std::vector<OVERLAPPED> ovs(kPipes);
  std::vector<std::array<char, 16>> buffers(kPipes);
  for (DWORD i = 0; i < kPipes; ++i) {
    ASSERT_TRUE(CreatePipe(&readers[i], &writers[i], nullptr, 0));
    events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(events[i], nullptr);
    ovs[i] = OVERLAPPED{};
    ovs[i].hEvent = events[i];
    ASSERT_FALSE(ReadFile(readers[i], buffers[i].data(), 16, nullptr, &ovs[i]));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&ovs[i]));
  }
  EXPECT_EQ(WaitForMultipleObjects(kPipes, events.data(), FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  const pid_t child = SpawnChildWriter(FdOf(writers[kTarget]), 3, 50, "hello");
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitForMultipleObjects(kPipes, events.data(), FALSE, 20000), WAIT_OBJECT_0 + kTarget);
  EXPECT_EQ(WaitChild(child), 0);

  EXPECT_TRUE(HasOverlappedIoCompleted(&ovs[kTarget]));
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(readers[kTarget], &ovs[kTarget], &n, FALSE));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buffers[kTarget].data(), n), "hello");
  // Only that one finished.
  ASSERT_TRUE(ResetEvent(events[kTarget]));
  EXPECT_EQ(WaitForMultipleObjects(kPipes, events.data(), FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(GetOverlappedResult(readers[0], &ovs[0], &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

  for (DWORD i = 0; i < kPipes; ++i) {
    CloseHandle(readers[i]);  // ends the pending reads
    CloseHandle(writers[i]);
    CloseHandle(events[i]);
  }
}

TEST(Wait, AutoResetEventSatisfiesExactlyOneWaitZeroTimeOrNot) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);

  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(WokenReaches(woken, 1));
  // The one that woke took the signal; a second waker would show by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(WokenReaches(woken, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 2);
  ASSERT_TRUE(SetEvent(e));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);

  // Setting an event that is already signalled adds nothing: with nobody
  // waiting, two sets still let exactly one wait through.
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A zero-time wait that reports the signal takes it, as any wait does:
  // one SetEvent, one successful wait.
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(e, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE both[] = {e, e};
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(e);
}

TEST(Wait, ManualResetEventReleasesEveryWaiterAndStaysSet) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(SetEvent(e));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Initially signalled.
  HANDLE s = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  CloseHandle(s);
  CloseHandle(e);
}

// Blocks until n waits sleep on the event (bounded).
bool SleepersReach(HANDLE e, int n) {
  auto ev = plat::LookupHandleAs<plat::EventObject>(e);
  for (int k = 0; k < 5000 && ev->Sleepers() < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ev->Sleepers() >= n;
}

TEST(Wait, PulseReleasesOnlyTheWaitsBlockedAtThatMoment) {
  for (BOOL manual : {TRUE, FALSE}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
    // Nobody waits: the pulse leaves nothing behind.
    ASSERT_TRUE(PulseEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++woken;
      });
    ASSERT_TRUE(SleepersReach(e, 3));
    ASSERT_TRUE(PulseEvent(e));
    if (manual) {
      for (auto& t : waiters) t.join();
      EXPECT_EQ(woken.load(), 3);  // every wait blocked at the pulse
    } else {
      // One wait per pulse; the others sleep on.
      for (int k = 0; k < 5000 && woken.load() < 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(woken.load(), 1);
      for (int more = 2; more <= 3; ++more) {
        ASSERT_TRUE(SleepersReach(e, 4 - more));
        ASSERT_TRUE(PulseEvent(e));
        for (int k = 0; k < 5000 && woken.load() < more; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(woken.load(), more);
      }
      for (auto& t : waiters) t.join();
    }
    // The pulse is over: a probe and a later wait find the event unsignalled.
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(e, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(e);
  }
}

// A pulse on the second object of a wait-any releases it at that index.
TEST(Wait, PulseInAWaitOnSeveralObjects) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  std::atomic<DWORD> result{0xFFFF};
  std::thread t([&] { result = WaitForMultipleObjects(2, both, FALSE, 10000); });
  ASSERT_TRUE(SleepersReach(b, 1));
  ASSERT_TRUE(PulseEvent(b));
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Wait, LowestSignalledIndexWinsAndTimeoutsExpire) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE c = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE set[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  ResetEvent(b);
  ResetEvent(c);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 60), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  for (HANDLE h : set) CloseHandle(h);
}

// A sleep on many events polls one descriptor of the thread's own, not one
// per event: with room for only two more descriptors in the process, a wait
// on 64 events still sleeps, times out, and wakes on the event that is set.
TEST(Wait, ASleepOnManyEventsNeedsOneDescriptor) {
  std::vector<HANDLE> events;
  for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 2;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  const DWORD timedOut = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 20);
  std::atomic<DWORD> woken{WAIT_FAILED};
  std::thread sleeper([&] { woken = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 20000); });
  SleepersReach(events.back(), 1);
  SetEvent(events[40]);
  sleeper.join();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(timedOut, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(woken.load(), WAIT_OBJECT_0 + 40);
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Wait, Failures) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE bad[] = {e, reinterpret_cast<HANDLE>(0x123400000004)};
  struct Case {
    DWORD count;
    BOOL waitAll;
    DWORD error;
  } cases[] = {{2, FALSE, ERROR_INVALID_HANDLE}, {0, FALSE, ERROR_INVALID_PARAMETER},
               {2, TRUE, ERROR_INVALID_HANDLE}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, bad, c.waitAll, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Wait-all on the same object twice.
  HANDLE twice[] = {e, e};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 20), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_FAILED);  // a pipe end is no wait object
  EXPECT_FALSE(CreateEventW(nullptr, TRUE, FALSE, u"Global\\named"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  for (HANDLE h : {e, r, w}) CloseHandle(h);
}

namespace {

DWORD WINAPI ReturnsAfterEvent(LPVOID param) {
  WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
  return 42;
}

struct Marker {
  std::atomic<bool>* destroyed;
  ~Marker() { *destroyed = true; }
};
std::atomic<bool> g_markerDestroyed{false};
std::atomic<DWORD> g_seenTid{0};

unsigned WINAPI EndsEarly(void*) {
  g_seenTid = static_cast<DWORD>(syscall(SYS_gettid));
  Marker m{&g_markerDestroyed};
  _endthreadex(7);
}

}  // namespace

TEST(Thread, ExitCodeAndEndAreSeenThroughTheHandle) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0x10000, ReturnsAfterEvent, go, STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE both[] = {go, t};
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  ResetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // stays signalled
  CloseHandle(t);
  CloseHandle(go);
}

TEST(Thread, EndThreadExUnwindsAndReportsItsCode) {
  unsigned tid = 0;
  const uintptr_t raw = _beginthreadex(nullptr, 0, EndsEarly, nullptr, 0, &tid);
  ASSERT_NE(raw, 0u);
  HANDLE t = reinterpret_cast<HANDLE>(raw);
  ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(g_markerDestroyed.load());
  EXPECT_EQ(tid, g_seenTid.load());
  CloseHandle(t);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
}

// --- mutexes ---------------------------------------------------------------

namespace {

struct MutexDir {
  std::string path;
  MutexDir() {
    char tmpl[] = "/tmp/kro-wait-mutex-XXXXXX";
    path = mkdtemp(tmpl);
    setenv("KRO_MUTEX_DIR", path.c_str(), 1);
  }
  ~MutexDir() {
    unsetenv("KRO_MUTEX_DIR");
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
};

DWORD WaitOnOtherThread(HANDLE h, DWORD ms) {
  DWORD r = 0;
  std::thread([&] {
    r = WaitForSingleObject(h, ms);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(h);
  }).join();
  return r;
}

}  // namespace

TEST(Wait, MutexesAreTakenReleasedAndAbandoned) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Local\\KroWaitTestMutex"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    MutexDir dir;
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(m, nullptr);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE set[] = {e, m};

    // Free: taken (index 1); taken again by its owner; another thread times
    // out until the owner has released it as often as it took it.
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitOnOtherThread(m, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitOnOtherThread(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(WaitOnOtherThread(m, 0), WAIT_OBJECT_0);

    // A sleeping wait is woken by the release of another thread.
    std::atomic<bool> held{false};
    std::thread owner([&] {
      WaitForSingleObject(m, INFINITE);
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      ReleaseMutex(m);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_OBJECT_0);
    owner.join();
    EXPECT_TRUE(ReleaseMutex(m));

    // A thread that ends owning it abandons it: the next wait owns it and is
    // told so, once.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 1000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(e);
    CloseHandle(m);
  }
}

// A named mutex whose owner process ends without releasing it is abandoned;
// names longer than 63 units (the guard names of the registry modification
// are 76) work, and two long names are two mutexes.
TEST(Wait, NamedMutexAbandonedByAProcessAndLongNames) {
  MutexDir dir;
  const std::u16string longName = u"Local\\" + std::u16string(76, u'g');
  const std::u16string otherLong = u"Local\\" + std::u16string(75, u'g') + u"h";
  int ready[2], quit[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(quit));
  const pid_t pid = fork();
  if (pid == 0) {
    HANDLE m = CreateMutexW(nullptr, TRUE, longName.c_str());
    char c = m && GetLastError() == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(quit[0], &c, 1) < 0) _exit(3);
    _exit(0);  // ends owning it
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  // Opened while the owner lives: the same mutex (which ends with its last
  // handle, in any process).
  HANDLE m = CreateMutexW(nullptr, FALSE, longName.c_str());
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(1, write(quit[1], "q", 1));
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) close(fd);
  HANDLE other = CreateMutexW(nullptr, FALSE, otherLong.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // a new mutex, not the first one
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(other));
  CloseHandle(other);
  CloseHandle(m);
}

// --- wait-all ------------------------------------------------------------------

namespace {
bool IsSet(HANDLE e) { return plat::LookupHandleAs<plat::EventObject>(e)->IsSignalled(); }
}  // namespace

// A wait-all takes an auto-reset event, a manual-reset event and a mutex
// together, only when all three are signalled at once; until then it takes
// none of them, and a time-out leaves them as they were.
TEST(Wait, WaitAllTakesEveryObjectTogetherOrNone) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Local\\KroWaitAllMutex"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    MutexDir dir;
    HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    HANDLE set[] = {autoEv, manual, m};

    // One event unsignalled: nothing taken, zero-time or after a time-out.
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 60), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_TRUE(IsSet(autoEv));
    EXPECT_EQ(WaitOnOtherThread(m, 0), WAIT_OBJECT_0);

    // Both events set, the mutex owned by another thread: still nothing.
    ASSERT_TRUE(SetEvent(manual));
    std::atomic<int> step{0};
    std::thread owner([&] {
      WaitForSingleObject(m, INFINITE);
      step = 1;
      while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ReleaseMutex(m);
    });
    while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(IsSet(autoEv));

    // The release completes the set: all three are taken by one wait.
    step = 2;
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 10000), WAIT_OBJECT_0);
    owner.join();
    EXPECT_FALSE(IsSet(autoEv));  // auto-reset: its signal taken
    EXPECT_TRUE(IsSet(manual));   // manual-reset: stays set
    EXPECT_EQ(WaitOnOtherThread(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // owned here
    EXPECT_TRUE(ReleaseMutex(m));

    // A mutex abandoned by a thread that ended owning it: the wait-all
    // takes everything and names the mutex's index.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    ASSERT_TRUE(SetEvent(autoEv));
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 1000), WAIT_ABANDONED_0 + 2);
    EXPECT_FALSE(IsSet(autoEv));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // no longer abandoned
    EXPECT_TRUE(ReleaseMutex(m));

    // The same mutex twice is refused, and takes nothing.
    HANDLE twice[] = {m, m};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitOnOtherThread(m, 0), WAIT_OBJECT_0);
    for (HANDLE h : set) CloseHandle(h);
  }
}

// A sleeping wait-all holds nothing: a wait-any on one of its auto-reset
// events takes a signal that comes while the other event is unset, and the
// wait-all wakes only when both are signalled together.
TEST(Wait, SleepingWaitAllLeavesSignalsToOtherWaits) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {a, b};
  std::atomic<DWORD> all{0xFFFF};
  std::thread allWaiter([&] { all = WaitForMultipleObjects(2, both, TRUE, 10000); });
  ASSERT_TRUE(SleepersReach(a, 1));
  ASSERT_TRUE(SleepersReach(b, 1));
  std::atomic<DWORD> any{0xFFFF};
  std::thread anyWaiter([&] { any = WaitForSingleObject(a, 10000); });
  ASSERT_TRUE(SleepersReach(a, 2));
  ASSERT_TRUE(SetEvent(a));
  anyWaiter.join();
  EXPECT_EQ(any.load(), WAIT_OBJECT_0);
  EXPECT_EQ(all.load(), 0xFFFFu);

  // b alone: the wait-all sleeps on (b stays set); then a completes it.
  ASSERT_TRUE(SetEvent(b));
  ASSERT_TRUE(SleepersReach(a, 1));
  EXPECT_TRUE(IsSet(b));
  ASSERT_TRUE(SetEvent(a));
  allWaiter.join();
  EXPECT_EQ(all.load(), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSet(a));
  EXPECT_FALSE(IsSet(b));
  CloseHandle(a);
  CloseHandle(b);
}

// --- pending I/O driven from outside a wait -----------------------------------

TEST(Wait, AdvancePendingIoFinishesReadyOperationsWithoutBlocking) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE plain = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[] = {plain, ev};
  EXPECT_FALSE(plat::AdvancePendingIo(handles, 2));  // nothing pending

  OVERLAPPED ov{};
  ov.hEvent = ev;
  char buf[16];
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(plat::AdvancePendingIo(handles, 2));  // pending, not ready
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
  // A zero-time wait does not try the read; the advance does.
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(plat::AdvancePendingIo(handles, 2));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(r, &ov, &n, FALSE));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_FALSE(plat::AdvancePendingIo(handles, 2));
  for (HANDLE h : {r, w, ev, plain}) CloseHandle(h);
}

// A probe that found events unsignalled holds while the signal epoch stands
// still: the epoch moves with every set (from any thread), with an event
// made signalled and with a closed handle, and a wait that includes a mutex
// is never reported as events only.
TEST(Wait, SignalEpochMovesWithEverySetAndProbeNamesEventsOnly) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  bool eventsOnly = false;
  uint64_t epoch = plat::SignalEpoch();
  EXPECT_EQ(plat::ProbeObjects(2, both, &eventsOnly), WAIT_TIMEOUT);
  EXPECT_TRUE(eventsOnly);
  ResetEvent(a);
  EXPECT_EQ(plat::SignalEpoch(), epoch) << "a reset signals nothing";

  std::thread([b] { SetEvent(b); }).join();
  EXPECT_NE(plat::SignalEpoch(), epoch);
  EXPECT_EQ(plat::ProbeObjects(2, both, &eventsOnly), WAIT_OBJECT_0 + 1);

  epoch = plat::SignalEpoch();
  HANDLE c = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_NE(plat::SignalEpoch(), epoch) << "an event made signalled";
  epoch = plat::SignalEpoch();
  CloseHandle(c);
  EXPECT_NE(plat::SignalEpoch(), epoch) << "a closed handle";
  EXPECT_EQ(plat::ProbeObjects(1, &c, &eventsOnly), WAIT_FAILED);

  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  HANDLE withMutex[2] = {a, m};
  EXPECT_EQ(plat::ProbeObjects(2, withMutex, &eventsOnly), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(eventsOnly);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(a);
  CloseHandle(b);
}

// A probe cache answers as ProbeObjects does while it keeps its objects:
// signals are found and taken, other handles are looked up anew, and a
// handle closed after the look-up fails the next probe (the cache must not
// keep probing the object behind it). Its events-only answer follows the
// handles.
TEST(Wait, ProbeCacheAnswersAsAProbeAndSeesAClosedHandle) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_TRUE(a && b && m);
  plat::ProbeCache cache;
  HANDLE both[2] = {a, b};
  bool eventsOnly = false;
  EXPECT_EQ(cache.Probe(2, both, &eventsOnly), WAIT_TIMEOUT);
  EXPECT_TRUE(eventsOnly);
  SetEvent(b);
  EXPECT_EQ(cache.Probe(2, both, &eventsOnly), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(cache.Probe(2, both, &eventsOnly), WAIT_TIMEOUT) << "the auto-reset signal was taken";

  HANDLE withMutex[2] = {a, m};
  EXPECT_EQ(cache.Probe(2, withMutex, &eventsOnly), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(eventsOnly);
  ReleaseMutex(m);

  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE withC[2] = {a, c};
  EXPECT_EQ(cache.Probe(2, withC, &eventsOnly), WAIT_TIMEOUT);
  SetEvent(c);
  CloseHandle(c);
  EXPECT_EQ(cache.Probe(2, withC, &eventsOnly), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetEvent(a);
  EXPECT_EQ(cache.Probe(1, &a, &eventsOnly), WAIT_OBJECT_0);
  for (HANDLE h : {a, b, m}) CloseHandle(h);
}
