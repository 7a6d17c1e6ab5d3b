// The asynchronous I/O facilities of the local provider.
//
// AsyncFacility moves ReadFile / WriteFile off the main thread: the provider
// queues a work item, the facility's one worker thread performs it, and the
// result comes back through the request block's event and Async_GetResult,
// so the I/O engine treats worker I/O like plain overlapped I/O. TrueAsync
// performs plain reads and writes; BufIoBridge (BufIoBridge.h) passes them
// through a per-file window of whole pages.
//
// No exceptions here: every operation returns an AsyncResult (a Win32 code
// and a fixed text naming the function, the line and the failed call) and
// sets the thread's last error to its code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/File.h"
#include "platform/Overlapped.h"
#include "platform/WinTypes.h"

struct AsyncResult {
  DWORD code = 0;
  const WCHAR* text = nullptr;  // static; null for a plain success
  bool Ok() const { return code == 0; }
};

// One I/O shared between the engine and a facility.
struct AsyncBlock {
  enum State : uint32_t { Idle = 0, Queued = 1, Working = 2, Completed = 3, Overlapped = 4 };

  OVERLAPPED ov{};  // offset and the record's manual-reset event
  std::mutex lock;
  uint32_t state = Idle;
  AsyncResult result;
  DWORD bytes = 0;
  uint32_t bridgeFlags = 0;
  uint64_t seqNr = 0;

  uint64_t Offset() const { return (static_cast<uint64_t>(ov.u.s.OffsetHigh) << 32) | ov.u.s.Offset; }
  void SetOffset(uint64_t offset) {
    ov.u.s.Offset = static_cast<DWORD>(offset);
    ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  // Zeroes everything but the event.
  void Reset();
};

class AsyncFacility {
 public:
  enum Op : uint32_t { OpRead = 1, OpWrite = 2 };

  struct WorkItem {
    WorkItem* prev = nullptr;
    WorkItem* next = nullptr;
    uint32_t op = 0;
    HANDLE file = nullptr;
    void* context = nullptr;
    void* buffer = nullptr;
    DWORD length = 0;
    AsyncBlock* block = nullptr;
    // A write of several buffers in order (buffer unused), or null.
    const plat::FileSegment* segments = nullptr;
    DWORD segmentCount = 0;
  };

  AsyncFacility();
  virtual ~AsyncFacility();
  AsyncFacility(const AsyncFacility&) = delete;
  AsyncFacility& operator=(const AsyncFacility&) = delete;

  // Queues the item; ERROR_IO_PENDING means queued. On failure the block is
  // completed at once with the failure.
  // A write with segments writes them in order (plat::WriteFileSegments);
  // they stay valid until the block completes.
  AsyncResult CreateWorkItem(uint32_t op, HANDLE file, void* context, void* buffer, DWORD length,
                             AsyncBlock* block, const plat::FileSegment* segments = nullptr,
                             DWORD segmentCount = 0);
  // The block's result; without wait ERROR_IO_INCOMPLETE while it runs.
  bool Async_GetResult(HANDLE file, AsyncBlock* block, DWORD& bytes, bool wait, AsyncResult& result);
  // Cancels a queued item (completed with ERROR_OPERATION_ABORTED) or an
  // overlapped call the worker issued; one the worker is running cannot be
  // (ERROR_INVALID_VARIANT, answered at once).
  bool Async_CancelIoEx(HANDLE file, AsyncBlock* block, AsyncResult& result);

  // How many worker threads run (0 or 1).
  uint32_t WorkerCount() const { return m_workerCount.load(); }

 protected:
  // Runs with the block's lock held; false stops the worker with result.
  virtual bool ProcessWorkItem(WorkItem& item, AsyncResult& result) = 0;
  // Stores the block's result, completes it and signals its event.
  static bool CompleteBlock(AsyncBlock& block, const AsyncResult& result, DWORD bytes);
  // Signals the block's event: at once, or on the worker once it has let
  // the block's lock go.
  static bool SignalBlock(AsyncBlock& block);
  // For the item the worker runs now: its block's event is set at once
  // (something else may signal it before the item completes).
  static void SignalInsideLock();
  // Stops the worker and completes what is still queued; derived classes
  // call it from their destructor, before their own members go.
  void Shutdown();

 private:
  static DWORD WorkerThunk(void* self);
  void WorkerThread();

  std::atomic<uint32_t> m_workerCount{0};
  HANDLE m_stopEvent = nullptr;
  HANDLE m_exitEvent = nullptr;
  HANDLE m_workEvent = nullptr;
  std::mutex m_lock;  // the queue, the running item's block and the stored worker error
  WorkItem* m_head = nullptr;
  WorkItem* m_tail = nullptr;
  // The block of the item the worker runs, for as long as it holds that
  // block's lock; null otherwise.
  AsyncBlock* m_running = nullptr;
  AsyncResult m_workerError;
  AsyncResult m_constructError;
  bool m_shutDown = false;
};

// Plain reads and writes on the worker.
class TrueAsync : public AsyncFacility {
 public:
  ~TrueAsync() override;
  static TrueAsync& Instance();

 protected:
  bool ProcessWorkItem(WorkItem& item, AsyncResult& result) override;
};
