#include "base/ThreadObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Thread.h"
#include "platform/Wait.h"

namespace {

std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

// What the bodies tell the test.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> restarts{0};
  std::atomic<int> stops{0};
  std::atomic<int> nested{0};
  std::atomic<bool> destroyed{false};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by the body
  HANDLE release = nullptr;  // manual reset: the body returns once it is set
  HANDLE hold = nullptr;     // manual reset: SignalStop does not set it
  int destroyMs = 0;         // how long the destructor takes
  ~Probe() { CloseHandle(started); }
  // Waits for the body to run (the minute is a guard against a hang).
  bool Started() const { return WaitForSingleObject(started, 60000) == WAIT_OBJECT_0; }
};

template <class Base>
class TestThread : public Base {
 public:
  explicit TestThread(Probe* p) : m_p(p) {}
  ~TestThread() override {
    if (m_p->destroyMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_p->destroyMs));
    m_p->destroyed = true;
  }

 protected:
  void OnRestart() override { ++m_p->restarts; }
  void ThreadMain() override {
    ++m_p->runs;
    SetEvent(m_p->started);
    if (m_p->release) WaitForSingleObject(m_p->release, 10000);
    if (m_p->hold) WaitForSingleObject(m_p->hold, 10000);
  }
  void SignalStop() override {
    ++m_p->stops;
    if (m_p->release) SetEvent(m_p->release);
  }
  void StopNested() override { ++m_p->nested; }

 private:
  Probe* m_p;
};

using Restartable = TestThread<ThreadObject_Restartable_DoneEvent_StackSize<65536, 65536>>;
using Plain = TestThread<ThreadObject_StackSize<65536, 65536>>;

template <class T>
ThreadFinal<T>* Make(Probe* p) {
  auto* t = new ThreadFinal<T>(p);
  t->AddRef();
  t->Setup(ThreadFinal<T>::kFlags, ThreadFinal<T>::kStackSize);
  return t;
}

template <class F>
void ExpectThreadErr(F f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const ThreadErr& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), text);
  }
}

}  // namespace

TEST(ThreadObject, LayersGiveTheirFlagsAndStackSize) {
  EXPECT_EQ(ThreadFinal<Restartable>::kFlags, 3);
  EXPECT_EQ(ThreadFinal<Plain>::kFlags, 0);
  EXPECT_EQ((ThreadObject_Restartable_StackSize<65536, 65536>::kFlags), 1);
  EXPECT_EQ((ThreadObject_Restartable_DoneEvent_StackSize<131072, 65536>::kStackSize), 131072);
}

TEST(ThreadObject, ARestartableThreadSignalsItsDoneEventAndStartsAgain) {
  Probe p;
  auto* t = Make<Restartable>(&p);
  ASSERT_TRUE(IsValidHandle(t->GetDoneEvent()));
  EXPECT_EQ(WaitForSingleObject(t->GetDoneEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  t->Start();
  // A restartable thread keeps neither handle nor id.
  EXPECT_EQ(t->GetThreadHandle(), nullptr);
  EXPECT_EQ(t->GetThreadId(), 0u);
  ASSERT_EQ(WaitForSingleObject(t->GetDoneEvent(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(p.runs.load(), 1);
  EXPECT_EQ(p.nested.load(), 1);
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(t->GetState(), ThreadObject::kFinished);

  // The second start resets the done event, which is set again at the end.
  p.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  t->Start();
  EXPECT_EQ(WaitForSingleObject(t->GetDoneEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(t->IsRunning());
  ExpectThreadErr([&] { t->Start(); }, "StartThreadImpl(): the thread is already running");
  SetEvent(p.release);
  ASSERT_EQ(WaitForSingleObject(t->GetDoneEvent(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(p.runs.load(), 2);
  EXPECT_EQ(p.restarts.load(), 2);

  // The done event is set just before the thread gives up its own use;
  // whichever of the two goes last deletes the object.
  t->Release();
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  EXPECT_TRUE(p.destroyed);
  CloseHandle(p.release);
}

TEST(ThreadObject, APlainThreadKeepsItsHandleWithExitCodeAndRefusesARestart) {
  Probe p;
  auto* t = Make<Plain>(&p);
  EXPECT_EQ(t->GetDoneEvent(), nullptr);
  t->Start();
  const HANDLE h = t->GetThreadHandle();
  ASSERT_TRUE(IsValidHandle(h));
  EXPECT_NE(t->GetThreadId(), 0u);
  ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(p.runs.load(), 1);
  // The handle is signalled once the thread has ended, after it gave up
  // its own use.
  EXPECT_FALSE(t->IsRunning());
  ExpectThreadErr([&] { t->Start(); }, "StartThreadImpl(): the thread is not allowed to restart");
  EXPECT_EQ(p.runs.load(), 1);
  // Released after the thread ended: deleted at once.
  EXPECT_FALSE(p.destroyed);
  t->Release();
  EXPECT_TRUE(p.destroyed);
}

TEST(ThreadObject, TheOwnersLastReleaseWhileRunningAsksForAStopAndTheThreadDeletesTheObject) {
  Probe p;
  p.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* t = Make<Restartable>(&p);
  t->Start();
  ASSERT_TRUE(p.Started());
  t->Release();  // SignalStop sets the release event; the body returns
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  EXPECT_TRUE(p.destroyed);
  EXPECT_EQ(p.stops.load(), 1);
  EXPECT_EQ(p.nested.load(), 1);
  CloseHandle(p.release);
}

TEST(ThreadObject, TheProcessEndWaitsForAThreadItsOwnerLetGoUntilItsObjectIsGone) {
  // Nothing is left over from the tests before.
  ASSERT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  Probe p;
  p.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p.hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p.destroyMs = 200;
  auto* t = Make<Restartable>(&p);
  t->Start();
  ASSERT_TRUE(p.Started());
  t->Release();  // the stop is asked for, but the body still holds on
  EXPECT_EQ(p.stops.load(), 1);
  EXPECT_FALSE(ThreadObject::WaitForFinishingThreads(100));
  EXPECT_FALSE(p.destroyed);
  SetEvent(p.hold);
  // The wait ends only once the slow destructor has run on the thread.
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  EXPECT_TRUE(p.destroyed);
  CloseHandle(p.release);
  CloseHandle(p.hold);
}

TEST(ThreadObject, AThreadStillOwnedIsNotWaitedForButItsEndIs) {
  ASSERT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  Probe p;
  p.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p.destroyMs = 200;
  auto* t = Make<Restartable>(&p);
  t->AddRef();  // a second owner keeps the object after the first lets go
  t->Start();
  ASSERT_TRUE(p.Started());
  // Owned and running: the process's end does not wait for it.
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(0));
  SetEvent(p.release);
  ASSERT_EQ(WaitForSingleObject(t->GetDoneEvent(), 60000), WAIT_OBJECT_0);
  t->Release();
  // The done event is set before the thread lets go of its own use, so the
  // last use goes either here or on the thread; the process's end waits
  // for the thread's release and whatever it destroys.
  t->Release();
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
  EXPECT_TRUE(p.destroyed);
  CloseHandle(p.release);
}

TEST(ThreadObject, TheTickCountCountsWrapsOfTheThirtyTwoBitTick) {
  auto* t = new ThreadFinal<TickCount64>;
  t->AddRef();
  t->Setup(ThreadFinal<TickCount64>::kFlags, 0x10000);
  // The wrap count starts at 1.
  const uint64_t first = t->Advance(0xFFFFFF00u);
  EXPECT_EQ(first, (uint64_t{1} << 32) + 0xFFFFFF00u);
  const uint64_t afterWrap = t->Advance(0x10u);
  EXPECT_GT(afterWrap, first);
  EXPECT_EQ(afterWrap, (uint64_t{2} << 32) + 0x10u);
  EXPECT_EQ(t->Advance(0x20u), (uint64_t{2} << 32) + 0x20u);
  // Get starts the tick thread and reads the real tick.
  EXPECT_GE(t->Get(), uint64_t{2} << 32);
  EXPECT_TRUE(t->IsRunning());
  // The owner lets go: the stop wakes the sleeping thread, which ends and
  // deletes the object, so nothing is left for the tests after this one.
  t->Release();
  EXPECT_TRUE(ThreadObject::WaitForFinishingThreads(60000));
}

TEST(ThreadObject, GetTickCount64CompatNeverGoesBack) {
  uint64_t last = GetTickCount64Compat();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const uint64_t now = GetTickCount64Compat();
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, 0u);
}
