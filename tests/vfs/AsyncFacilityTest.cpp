// The asynchronous I/O facility: what a cancel answers in each state of an
// item, and what its shutdown does with items still queued.
#include "vfs/providers/win/AsyncFacility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"

namespace {

// A facility whose items wait at a gate that the test opens; an item of
// kFailOp stops the worker with an error, as a failed completion signal
// would.
class GatedFacility : public AsyncFacility {
 public:
  static constexpr uint32_t kFailOp = 7;
  ~GatedFacility() override {
    Open();
    Shutdown();
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_gateLock);
    m_open = true;
    m_gate.notify_all();
  }
  // Waits until the worker has begun `n` items.
  void AwaitStarted(int n) {
    std::unique_lock<std::mutex> l(m_gateLock);
    m_gate.wait(l, [&] { return m_started >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> l(m_gateLock);
    return m_started;
  }

 protected:
  bool ProcessWorkItem(WorkItem& item, AsyncResult& result) override {
    if (item.op == kFailOp) {
      result = {ERROR_WRITE_FAULT, u"GatedFacility: failed"};
      return false;
    }
    {
      std::unique_lock<std::mutex> l(m_gateLock);
      ++m_started;
      m_gate.notify_all();
      m_gate.wait(l, [&] { return m_open; });
    }
    return CompleteBlock(*item.block, AsyncResult{}, item.length);
  }

 private:
  std::mutex m_gateLock;
  std::condition_variable m_gate;
  bool m_open = false;
  int m_started = 0;
};

// A request block with an event of its own.
struct Block {
  AsyncBlock b;
  Block() { b.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Block() { CloseHandle(b.ov.hEvent); }
  bool Signalled() const { return WaitForSingleObject(b.ov.hEvent, 0) == WAIT_OBJECT_0; }
};

bool Queue(AsyncFacility& f, Block& block, uint32_t op = AsyncFacility::OpWrite, DWORD length = 10) {
  return f.CreateWorkItem(op, nullptr, nullptr, nullptr, length, &block.b).code == ERROR_IO_PENDING;
}

// Cancel of a queued item completes it at once with "aborted"; of the item
// the worker runs, fails with "invalid variant" at once and the item
// completes as it would have; of a completed one, succeeds and changes
// nothing; of a block marked queued that the queue does not hold, fails
// with "invalid data".
TEST(AsyncFacility, CancelAnswersByItemState) {
  GatedFacility f;
  Block running, queued, after;
  ASSERT_TRUE(Queue(f, running, AsyncFacility::OpWrite, 11));
  f.AwaitStarted(1);
  ASSERT_TRUE(Queue(f, queued));
  ASSERT_TRUE(Queue(f, after, AsyncFacility::OpWrite, 12));
  EXPECT_EQ(1u, f.WorkerCount());  // one worker for every item

  DWORD bytes = 99;
  AsyncResult r;
  // Not waited for, a queued item is incomplete.
  EXPECT_FALSE(f.Async_GetResult(nullptr, &queued.b, bytes, false, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), r.code);

  ASSERT_TRUE(f.Async_CancelIoEx(nullptr, &queued.b, r));
  EXPECT_EQ(0u, r.code);
  EXPECT_TRUE(queued.Signalled());
  EXPECT_FALSE(f.Async_GetResult(nullptr, &queued.b, bytes, false, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), r.code);
  EXPECT_EQ(0u, bytes);

  // The running item: refused at once. The gate opens once the cancel has
  // answered, or after two seconds: a cancel that waits for the item ends
  // then, and its answer shows that it waited.
  std::mutex answeredLock;
  std::condition_variable answeredCv;
  bool answered = false;
  std::thread opener([&] {
    std::unique_lock<std::mutex> l(answeredLock);
    answeredCv.wait_for(l, std::chrono::seconds(2), [&] { return answered; });
    f.Open();
  });
  const bool cancelled = f.Async_CancelIoEx(nullptr, &running.b, r);
  {
    std::lock_guard<std::mutex> l(answeredLock);
    answered = true;
    answeredCv.notify_all();
  }
  opener.join();
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_VARIANT), r.code);

  ASSERT_TRUE(f.Async_GetResult(nullptr, &running.b, bytes, true, r));
  EXPECT_EQ(11u, bytes);
  ASSERT_TRUE(f.Async_GetResult(nullptr, &after.b, bytes, true, r));
  EXPECT_EQ(12u, bytes);
  EXPECT_EQ(2, f.Started());  // the cancelled item never ran

  EXPECT_TRUE(f.Async_CancelIoEx(nullptr, &running.b, r));
  EXPECT_EQ(0u, r.code);
  ASSERT_TRUE(f.Async_GetResult(nullptr, &running.b, bytes, false, r));
  EXPECT_EQ(11u, bytes);

  Block stray;
  stray.b.state = AsyncBlock::Queued;
  EXPECT_FALSE(f.Async_CancelIoEx(nullptr, &stray.b, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), r.code);
  EXPECT_FALSE(stray.Signalled());
}

// Whether an item can be cancelled is decided by whether it is still
// queued, not by whether its block's lock happens to be free: a queued item
// whose lock another thread holds for a moment (a look at its result) is
// cancelled all the same, once that look is over, and so is a completed
// one answered; the item the worker runs is refused at once although its
// lock is taken the same way.
TEST(AsyncFacility, CancelIsDecidedByTheQueueNotByTheBlockLock) {
  GatedFacility f;
  Block running, queued, done;
  ASSERT_TRUE(Queue(f, running));
  f.AwaitStarted(1);
  ASSERT_TRUE(Queue(f, queued));
  done.b.state = AsyncBlock::Completed;
  AsyncResult r;
  for (Block* held : {&queued, &done}) {
    // The lock is taken before the cancel begins and let go a little later.
    std::mutex m;
    std::condition_variable cv;
    bool taken = false;
    std::thread holder([&] {
      std::unique_lock<std::mutex> b(held->b.lock);
      {
        std::lock_guard<std::mutex> l(m);
        taken = true;
        cv.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return taken; });
    }
    const bool cancelled = f.Async_CancelIoEx(nullptr, &held->b, r);
    holder.join();
    EXPECT_TRUE(cancelled) << (held == &queued ? "queued" : "completed");
    EXPECT_EQ(0u, r.code);
  }
  DWORD bytes = 99;
  EXPECT_FALSE(f.Async_GetResult(nullptr, &queued.b, bytes, false, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), r.code);
  EXPECT_FALSE(f.Async_CancelIoEx(nullptr, &running.b, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_VARIANT), r.code);
  f.Open();
  ASSERT_TRUE(f.Async_GetResult(nullptr, &running.b, bytes, true, r));
  EXPECT_EQ(1, f.Started());  // the cancelled item never ran
}

// A read the worker hands to the system goes pending there: its result is
// the system's, and a cancel ends it through the system's cancel.
TEST(AsyncFacility, PendingReadCompletesOrIsCancelled) {
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  TrueAsync f;
  auto awaitOverlapped = [](Block& block) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> l(block.b.lock);
        if (block.b.state == AsyncBlock::Overlapped) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  char buf[16];
  DWORD bytes = 0;
  AsyncResult r;
  {
    Block read;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING),
              f.CreateWorkItem(AsyncFacility::OpRead, rd, nullptr, buf, sizeof buf, &read.b).code);
    ASSERT_TRUE(awaitOverlapped(read));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(wr, "abc", 3, &n, nullptr));
    ASSERT_TRUE(f.Async_GetResult(rd, &read.b, bytes, true, r)) << r.code;
    EXPECT_EQ(3u, bytes);
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
  }
  {
    Block read;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING),
              f.CreateWorkItem(AsyncFacility::OpRead, rd, nullptr, buf, sizeof buf, &read.b).code);
    ASSERT_TRUE(awaitOverlapped(read));
    ASSERT_TRUE(f.Async_CancelIoEx(rd, &read.b, r)) << r.code;
    EXPECT_FALSE(f.Async_GetResult(rd, &read.b, bytes, true, r));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), r.code);
  }
  CloseHandle(rd);
  CloseHandle(wr);
}

// A worker that stopped on an error leaves the items behind it queued; the
// shutdown completes them as aborted and signals them.
TEST(AsyncFacility, ShutdownCompletesQueuedItems) {
  auto f = std::make_unique<GatedFacility>();
  Block first, failing, left1, left2;
  ASSERT_TRUE(Queue(*f, first));
  f->AwaitStarted(1);
  ASSERT_TRUE(Queue(*f, failing, GatedFacility::kFailOp));
  ASSERT_TRUE(Queue(*f, left1));
  ASSERT_TRUE(Queue(*f, left2));
  f->Open();
  for (int i = 0; i < 5000 && f->WorkerCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(0u, f->WorkerCount());
  DWORD bytes = 0;
  AsyncResult r;
  ASSERT_TRUE(f->Async_GetResult(nullptr, &first.b, bytes, true, r));
  EXPECT_FALSE(left1.Signalled());
  EXPECT_FALSE(left2.Signalled());

  f.reset();
  for (Block* b : {&left1, &left2}) {
    EXPECT_TRUE(b->Signalled());
    EXPECT_EQ(static_cast<uint32_t>(AsyncBlock::Completed), b->b.state);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), b->b.result.code);
    EXPECT_EQ(0u, b->b.bytes);
  }
}

// After the worker stopped on an error, new work is refused with that
// error and its block completed at once.
TEST(AsyncFacility, WorkerErrorRefusesNewWork) {
  GatedFacility f;
  Block failing, refused;
  ASSERT_TRUE(Queue(f, failing, GatedFacility::kFailOp));
  for (int i = 0; i < 5000 && f.WorkerCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(0u, f.WorkerCount());
  const AsyncResult q = f.CreateWorkItem(AsyncFacility::OpWrite, nullptr, nullptr, nullptr, 5, &refused.b);
  EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), q.code);
  EXPECT_TRUE(refused.Signalled());
  DWORD bytes = 9;
  AsyncResult r;
  EXPECT_FALSE(f.Async_GetResult(nullptr, &refused.b, bytes, false, r));
  EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), r.code);
  EXPECT_EQ(0u, bytes);
}

}  // namespace
