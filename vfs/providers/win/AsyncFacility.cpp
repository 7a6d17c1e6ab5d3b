#include "vfs/providers/win/AsyncFacility.h"

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/Thread.h"
#include "platform/Wait.h"

namespace {

AsyncResult Result(DWORD code, const WCHAR* text) {
  SetLastError(code);
  return AsyncResult{code, text};
}

// A failed call that reports no error still fails.
DWORD ErrorOr1627(DWORD e) { return e ? e : ERROR_FUNCTION_FAILED; }

// While the worker runs an item it holds the item's block lock; the block's
// event is set only after that lock is released, so that the main thread,
// woken by the event, does not go to sleep again on the lock at once. Only
// where nothing else signals the event before: once the main thread has
// seen a block complete it may reuse the block and its event at once, and a
// late signal would then tell of a completion that has not happened.
struct DeferredSignal {
  bool active = false;
  HANDLE event = nullptr;
};
thread_local DeferredSignal t_deferred;

}  // namespace

AsyncFacility::AsyncFacility() {
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_stopEvent) {
    m_constructError = {ErrorOr1627(GetLastError()), u"AsyncFacility::AsyncFacility, line 41: CreateEventW for m_stopEvent"};
    return;
  }
  m_exitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_exitEvent) {
    m_constructError = {ErrorOr1627(GetLastError()), u"AsyncFacility::AsyncFacility, line 46: CreateEventW for m_exitEvent"};
    return;
  }
  m_workEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_workEvent)
    m_constructError = {ErrorOr1627(GetLastError()), u"AsyncFacility::AsyncFacility, line 51: CreateEventW for m_workEvent"};
}

AsyncFacility::~AsyncFacility() {
  Shutdown();
  if (m_stopEvent) CloseHandle(m_stopEvent);
  if (m_exitEvent) CloseHandle(m_exitEvent);
  if (m_workEvent) CloseHandle(m_workEvent);
}

void AsyncFacility::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  if (m_workerCount.load() > 0) {
    SetEvent(m_stopEvent);
    while (m_workerCount.load() > 0) WaitForSingleObject(m_exitEvent, 1000);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  while (WorkItem* item = m_head) {
    m_head = item->next;
    {
      std::lock_guard<std::mutex> b(item->block->lock);
      item->block->state = AsyncBlock::Completed;
      item->block->result = {ERROR_OPERATION_ABORTED, u"AsyncFacility::~AsyncFacility, line 89"};
      item->block->bytes = 0;
    }
    SetEvent(item->block->ov.hEvent);
    delete item;
  }
  m_tail = nullptr;
}

void AsyncFacility::SignalInsideLock() { t_deferred.active = false; }

bool AsyncFacility::SignalBlock(AsyncBlock& block) {
  if (t_deferred.active) {
    t_deferred.event = block.ov.hEvent;
    return true;
  }
  return SetEvent(block.ov.hEvent) != FALSE;
}

bool AsyncFacility::CompleteBlock(AsyncBlock& block, const AsyncResult& result, DWORD bytes) {
  block.state = AsyncBlock::Completed;
  block.result = result;
  block.bytes = bytes;
  return SignalBlock(block);
}

AsyncResult AsyncFacility::CreateWorkItem(uint32_t op, HANDLE file, void* context, void* buffer, DWORD length,
                                          AsyncBlock* block, const plat::FileSegment* segments,
                                          DWORD segmentCount) {
  auto failBlock = [&](AsyncResult r) {
    std::lock_guard<std::mutex> b(block->lock);
    CompleteBlock(*block, r, 0);
    return Result(r.code, r.text);
  };
  if (m_constructError.code || m_constructError.text) {
    AsyncResult r = m_constructError;
    if (r.code == 0 || r.code == ERROR_IO_PENDING) r.code = ERROR_FUNCTION_FAILED;
    return failBlock(r);
  }
  WorkItem* item = new (std::nothrow) WorkItem;
  if (!item) return failBlock({ERROR_NOT_ENOUGH_MEMORY, u"AsyncFacility::CreateWorkItem, line 268: HeapAlloc"});
  uint32_t expected = 0;
  if (m_workerCount.compare_exchange_strong(expected, 1)) {
    HANDLE thread = CreateThread(nullptr, 0x10000, &AsyncFacility::WorkerThunk, this,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
      const DWORD e = ErrorOr1627(GetLastError());
      if (--m_workerCount == 0) {
        delete item;
        return failBlock({e, u"AsyncFacility::CreateWorkItem, line 288: CreateThread"});
      }
    } else {
      CloseHandle(thread);
    }
  }
  item->op = op;
  item->file = file;
  item->context = context;
  item->buffer = buffer;
  item->length = length;
  item->block = block;
  item->segments = segments;
  item->segmentCount = segmentCount;
  {
    std::lock_guard<std::mutex> b(block->lock);
    block->state = AsyncBlock::Queued;
    block->result = {ERROR_IO_PENDING, u"AsyncFacility::CreateWorkItem, line 304"};
    block->bytes = 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_workerError.code) {
      const AsyncResult r = m_workerError;
      delete item;
      {
        std::lock_guard<std::mutex> b(block->lock);
        CompleteBlock(*block, r, 0);
      }
      return Result(r.code, r.text);
    }
    item->prev = m_tail;
    item->next = nullptr;
    if (m_tail)
      m_tail->next = item;
    else
      m_head = item;
    m_tail = item;
  }
  SetEvent(m_workEvent);
  return Result(ERROR_IO_PENDING, u"AsyncFacility::CreateWorkItem, line 329");
}


DWORD AsyncFacility::WorkerThunk(void* self) {
  static_cast<AsyncFacility*>(self)->WorkerThread();
  return 0;
}

void AsyncFacility::WorkerThread() {
  for (;;) {
    WorkItem* item = nullptr;
    std::unique_lock<std::mutex> blockLock;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      item = m_head;
      if (item) {
        m_head = item->next;
        if (m_head)
          m_head->prev = nullptr;
        else
          m_tail = nullptr;
        blockLock = std::unique_lock<std::mutex>(item->block->lock);
        item->block->state = AsyncBlock::Working;
        m_running = item->block;
      }
    }
    if (item) {
      AsyncResult r;
      t_deferred = DeferredSignal{true, nullptr};
      bool ok = ProcessWorkItem(*item, r);
      // The block stops being the running one before its lock goes, so that
      // a cancel that finds it not running finds its final state. The
      // facility lock is taken here with the block's held, the other way
      // round from everywhere else; it cannot deadlock, because nothing
      // waits for this block's lock under the facility lock while
      // m_running names it (Async_CancelIoEx answers such a block at once).
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = nullptr;
      }
      blockLock.unlock();
      const HANDLE event = t_deferred.event;
      t_deferred = DeferredSignal{};
      if (ok && event && !SetEvent(event)) {
        r = {ErrorOr1627(GetLastError()), u"AsyncFacility::WorkerThread, line 381: SetEvent"};
        ok = false;
      } else if (!ok && event) {
        SetEvent(event);
      }
      delete item;
      if (!ok) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_workerError = r;
        if (!m_workerError.code) m_workerError.code = ERROR_FUNCTION_FAILED;
        break;
      }
      continue;
    }
    HANDLE events[2] = {m_stopEvent, m_workEvent};
    const DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1) continue;
    std::lock_guard<std::mutex> lock(m_lock);
    m_workerError = w == WAIT_FAILED
                        ? AsyncResult{ErrorOr1627(GetLastError()), u"AsyncFacility::WorkerThread, line 398: WaitForMultipleObjects"}
                        : AsyncResult{ERROR_FUNCTION_FAILED,
                                      u"AsyncFacility::WorkerThread, line 404: Unexpected result from WaitForMultipleObjects"};
    break;
  }
  if (--m_workerCount == 0) SetEvent(m_exitEvent);
}

bool AsyncFacility::Async_GetResult(HANDLE file, AsyncBlock* block, DWORD& bytes, bool wait, AsyncResult& result) {
  const DWORD w = WaitForSingleObject(block->ov.hEvent, wait ? INFINITE : 0);
  if (w == WAIT_FAILED) {
    result = Result(ErrorOr1627(GetLastError()), u"AsyncFacility::Async_GetResult, line 114: WaitForSingleObject");
    return false;
  }
  if (w != WAIT_OBJECT_0) {
    result = Result(ERROR_IO_INCOMPLETE, u"AsyncFacility::Async_GetResult, line 116");
    return false;
  }
  std::lock_guard<std::mutex> b(block->lock);
  if (block->state == AsyncBlock::Completed) {
    bytes = block->bytes;
    result = Result(block->result.code, block->result.text);
    return block->result.code == 0;
  }
  if (block->state == AsyncBlock::Overlapped) {
    DWORD n = 0;
    if (!GetOverlappedResult(file, &block->ov, &n, wait)) {
      result = Result(ErrorOr1627(GetLastError()), u"AsyncFacility::Async_GetResult, line 136: GetOverlappedResult");
      return false;
    }
    bytes = n;
    result = Result(0, nullptr);
    return true;
  }
  result = Result(ERROR_INVALID_VARIANT, u"AsyncFacility::Async_GetResult, line 144");
  return false;
}

bool AsyncFacility::Async_CancelIoEx(HANDLE file, AsyncBlock* block, AsyncResult& result) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Under the facility lock the item is either still queued, or the one the
  // worker runs (m_running), or neither: the worker takes an item from the
  // queue and its block's lock in one step under this lock, and lets the
  // block go as the running one under it too. A running item cannot be
  // cancelled, and is answered at once: waiting for its block's lock would
  // hold the caller for the whole of the item's I/O. Any other block's lock
  // is held by nobody for long (a look at its result on the thread that
  // also cancels), so it is waited for: a lock that happens to be taken
  // says nothing about the item.
  if (block == m_running) {
    result = Result(ERROR_INVALID_VARIANT, u"AsyncFacility::Async_CancelIoEx, line 195");
    return false;
  }
  WorkItem* item = m_head;
  while (item && item->block != block) item = item->next;
  std::unique_lock<std::mutex> b(block->lock);
  if (item) {
    CompleteBlock(*block, {ERROR_OPERATION_ABORTED, u"AsyncFacility::Async_CancelIoEx, line 175"}, 0);
    if (item->prev) item->prev->next = item->next; else m_head = item->next;
    if (item->next) item->next->prev = item->prev; else m_tail = item->prev;
    delete item;
    result = Result(0, u"AsyncFacility::Async_CancelIoEx, line 220");
    return true;
  }
  switch (block->state) {
    case AsyncBlock::Queued:
      // Marked queued, and in no queue.
      result = Result(ERROR_INVALID_DATA, u"AsyncFacility::Async_CancelIoEx, line 190");
      return false;
    case AsyncBlock::Working:
      result = Result(ERROR_INVALID_VARIANT, u"AsyncFacility::Async_CancelIoEx, line 195");
      return false;
    case AsyncBlock::Completed:
      break;
    case AsyncBlock::Overlapped:
      if (!CancelIoEx(file, &block->ov)) {
        const DWORD e = GetLastError();
        // Finished meanwhile: nothing left to cancel.
        if (e != ERROR_NOT_FOUND) {
          result = Result(ErrorOr1627(e), u"AsyncFacility::Async_CancelIoEx, line 206: CancelIoEx");
          return false;
        }
      }
      break;
    default:
      result = Result(ERROR_INVALID_VARIANT, u"AsyncFacility::Async_CancelIoEx, line 213");
      return false;
  }
  result = Result(0, u"AsyncFacility::Async_CancelIoEx, line 220");
  return true;
}

// --- TrueAsync --------------------------------------------------------------------------------

TrueAsync::~TrueAsync() { Shutdown(); }

TrueAsync& TrueAsync::Instance() {
  static TrueAsync facility;
  return facility;
}

bool TrueAsync::ProcessWorkItem(WorkItem& item, AsyncResult& result) {
  AsyncBlock& b = *item.block;
  DWORD n = 0;
  BOOL ok;
  const WCHAR* text;
  if (item.op == OpRead) {
    // The system sets the block's event when the read finishes, also at once.
    SignalInsideLock();
    ok = ReadFile(item.file, item.buffer, item.length, &n, &b.ov);
    text = u"TrueAsync::ProcessWorkItem, line 23: ReadFile";
  } else if (item.op == OpWrite) {
    // A write that finishes here goes without the block's event, which is
    // set once the block holds its result (CompleteBlock); the rest are
    // finished by the system, which sets the event.
    uint64_t total = item.length;
    if (item.segments) {
      total = 0;
      for (DWORD i = 0; i < item.segmentCount; ++i) total += item.segments[i].length;
    }
    OVERLAPPED quiet = b.ov;
    quiet.hEvent = nullptr;
    OVERLAPPED* ov = plat::WriteFinishesAtOnce(item.file, total) ? &quiet : &b.ov;
    if (ov == &b.ov) SignalInsideLock();
    ok = item.segments ? plat::WriteFileSegments(item.file, item.segments, item.segmentCount, &n, ov)
                       : WriteFile(item.file, item.buffer, item.length, &n, ov);
    if (!ok && ov == &quiet && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(item.file, ov, &n, TRUE);
    if (ov == &quiet) {
      b.ov.Internal = quiet.Internal;
      b.ov.InternalHigh = quiet.InternalHigh;
    }
    text = u"TrueAsync::ProcessWorkItem, line 28: WriteFile";
  } else {
    ok = FALSE;
    SetLastError(ERROR_INVALID_VARIANT);
    text = u"TrueAsync::ProcessWorkItem, line 33";
  }
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    // The system finishes it and signals the event.
    b.state = AsyncBlock::Overlapped;
    return true;
  }
  const AsyncResult r = ok ? AsyncResult{} : AsyncResult{ErrorOr1627(GetLastError()), text};
  if (!CompleteBlock(b, r, ok ? n : 0)) {
    result = {ErrorOr1627(GetLastError()), u"TrueAsync::ProcessWorkItem, line 48: SetEvent"};
    return false;
  }
  return true;
}
