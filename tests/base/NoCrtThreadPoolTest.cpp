#include "base/NoCrtThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/Event.h"
#include "platform/Time.h"
#include "tests/base/DumpProbe.h"
#include "platform/Handle.h"
#include "platform/Wait.h"

namespace {

struct Job {
  HANDLE done;
  std::atomic<int> runs{0};
  std::atomic<DWORD> thread{0};
};

void CountAndSignal(void* p) {
  auto* job = static_cast<Job*>(p);
  job->thread = static_cast<DWORD>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  ++job->runs;
  SetEvent(job->done);
}

void Throwing(void*) { throw std::runtime_error("job failed"); }

template <class Pred>
bool Eventually(Pred pred, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Shortens the idle time for the test, restoring it afterwards.
struct IdleTimeout {
  DWORD saved = NoCrtThreadPool::GetIdleTimeout();
  explicit IdleTimeout(DWORD ms) { NoCrtThreadPool::SetIdleTimeout(ms); }
  ~IdleTimeout() { NoCrtThreadPool::SetIdleTimeout(saved); }
};

}  // namespace

TEST(NoCrtThreadPool, ReusesAnIdleThreadAndEndsThreadsAfterTheirIdleTime) {
  IdleTimeout idle(300);
  // Threads left idle by earlier tests in this process (a wait on many
  // handles, say) may still wait out the idle time they began with: wake
  // each with a job that returns at once, so that from now on they time out
  // after the short one.
  // Each job holds its thread until all are queued, so every idle thread
  // gets one.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (uint32_t n = NoCrtThreadPool::IdleThreadCount(); n > 0; --n) {
    NoCrtThreadPool::Status drain;
    ASSERT_TRUE(NoCrtThreadPool::QueueWork(
                    drain, [](void* r) { WaitForSingleObject(static_cast<HANDLE>(r), 5000); }, release)
                    .Ok());
  }
  SetEvent(release);
  ASSERT_TRUE(Eventually([] { return NoCrtThreadPool::ThreadCount() == 0; }));
  CloseHandle(release);

  Job job;
  job.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  NoCrtThreadPool::Status status;
  ASSERT_TRUE(NoCrtThreadPool::QueueWork(status, &CountAndSignal, &job).Ok());
  ASSERT_EQ(WaitForSingleObject(job.done, 60000), WAIT_OBJECT_0);
  const DWORD first = job.thread;
  ASSERT_TRUE(Eventually([] { return NoCrtThreadPool::IdleThreadCount() == 1; }));

  // Work queued while the thread is idle goes to that thread.
  ASSERT_TRUE(NoCrtThreadPool::QueueWork(status, &CountAndSignal, &job).Ok());
  ASSERT_EQ(WaitForSingleObject(job.done, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(job.thread.load(), first);
  EXPECT_EQ(NoCrtThreadPool::ThreadCount(), 1u);

  // Without work the thread ends, and its block goes with it.
  EXPECT_TRUE(Eventually([] { return NoCrtThreadPool::ThreadCount() == 0; }));
  // The next job gets a new thread.
  ASSERT_TRUE(NoCrtThreadPool::QueueWork(status, &CountAndSignal, &job).Ok());
  ASSERT_EQ(WaitForSingleObject(job.done, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(job.runs.load(), 3);
  EXPECT_TRUE(Eventually([] { return NoCrtThreadPool::ThreadCount() == 0; }));
  CloseHandle(job.done);
}

TEST(NoCrtThreadPool, WorkQueuedAsAnIdleThreadTimesOutStillRuns) {
  // Queue work again and again right around the idle time-out: every job
  // runs exactly once, whether it caught its thread before the time-out,
  // during the hand-over race, or needed a new thread.
  IdleTimeout idle(20);
  Job job;
  job.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  NoCrtThreadPool::Status status;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(NoCrtThreadPool::QueueWork(status, &CountAndSignal, &job).Ok());
    ASSERT_EQ(WaitForSingleObject(job.done, 60000), WAIT_OBJECT_0) << i;
    std::this_thread::sleep_for(std::chrono::microseconds(19000 + (i % 5) * 500));
  }
  EXPECT_EQ(job.runs.load(), 40);
  CloseHandle(job.done);
}

TEST(NoCrtThreadPoolDeath, AJobThatThrowsIsReportedNotSwallowed) {
  // The exception ends the process through the terminate handler, whose
  // crash-dump request (reason 106) is the report.
  // A fresh process: a forked one would inherit the pool's records of
  // threads it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        probe::ReportToStderr();
        NoCrtThreadPool::Status status;
        NoCrtThreadPool::QueueWork(status, &Throwing, nullptr);
        Sleep(5000);
      },
      "dump request reason=106");
}

TEST(NoCrtThreadPool, ManyJobsAtOnceSpreadOverBlocksAndAllRun) {
  // More than one block of 64 threads: jobs that hold their thread until
  // all have started.
  IdleTimeout idle(200);
  constexpr int kJobs = 70;
  struct Gate {
    std::atomic<int> started{0};
    HANDLE go;
  } gate;
  gate.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto job = [](void* p) {
    auto* g = static_cast<Gate*>(p);
    ++g->started;
    WaitForSingleObject(g->go, 10000);
  };
  NoCrtThreadPool::Status status;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(NoCrtThreadPool::QueueWork(status, job, &gate).Ok());
  EXPECT_TRUE(Eventually([&] { return gate.started.load() == kJobs; }));
  EXPECT_GE(NoCrtThreadPool::ThreadCount(), static_cast<uint32_t>(kJobs));
  SetEvent(gate.go);
  EXPECT_TRUE(Eventually([] { return NoCrtThreadPool::ThreadCount() == 0; }));
  CloseHandle(gate.go);
}
