// The I/O engine: pipelined reads and writes in flight while the provider
// keeps serving, the synchronous overlapped I/O of single handlers, the
// waits through the controller, shutdown of pending I/O and the per-file
// timers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/NoCrtAllocFail.h"
#include "base/ThreadObject.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroWrite.h"
#include "platform/DiskFile.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/VirtualMemory.h"
#include "platform/Wait.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

using W = SeqPtr<WCHAR>;
constexpr uint64_t kAll = ~uint64_t(0);
constexpr uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t kMaxRead = 0x500000;
constexpr uint64_t kMaxMerge = 0x280000;
constexpr uint64_t kMaxInFlight = 0x500000;
constexpr size_t kMaxPending = 8;
// A client's read waits while the buffers of answered reads hold more than
// this (see ReadHold): with a merged read of up to 2.5 MiB on top, about
// what a session needs to keep its output busy.
constexpr uint64_t kReadRoom = 0x200000;
// The longest a client's read waits for the answers of earlier reads to be
// written out.
constexpr uint64_t kReadRoomWaitMs = 200;
constexpr uint32_t S(KroStatusCode c) { return static_cast<uint32_t>(c); }

uint64_t SatAdd(uint64_t a, uint64_t b) { return b > kAll - a ? kAll : a + b; }

// Blocks of transfer buffers, kept for the next transfer: a fresh block of
// a few MiB costs a page fault and a cleared page for every 4 KiB of it,
// more than the copy into it. Blocks are mapped from the system on their
// own: up to 512 KiB in whole 64 KiB granules, merged transfers above that
// all in blocks of the largest merge (2.5 MiB, so that any kept block
// serves any of them; a transfer touches only the pages it fills), and a
// block that the pool does not keep is unmapped at once, so the memory of a
// transfer is handed back when its last answer is written instead of
// staying in the heap. The pool keeps only a few blocks
// (at most kMaxPooled bytes), the oldest going first: enough for the reads
// that follow each other in one stream. A transfer takes the smallest block
// that holds it, of those the one given back last (the likeliest still in
// the processor's cache). Buffers may be released on any thread.
class IoBlockPool {
 public:
  static IoBlockPool& Instance() {
    static IoBlockPool* pool = new IoBlockPool;  // never destroyed: buffers may outlive every provider
    return *pool;
  }
  IoBlockPool() { m_free.reserve(kMaxBlocks); }
  // A block of at least size bytes; its capacity in *capacity.
  unsigned char* Take(uint64_t size, uint64_t* capacity) {
    if (size > kAll - kGranule) throw std::bad_alloc();
    const uint64_t cap = size > kSmallBlock && size <= kMaxMerge ? kMaxMerge : (size + kGranule - 1) & ~(kGranule - 1);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      size_t best = m_free.size();
      for (size_t i = m_free.size(); i-- > 0;) {
        if (m_free[i].second >= cap && (best == m_free.size() || m_free[i].second < m_free[best].second)) best = i;
      }
      if (best < m_free.size()) {
        unsigned char* block = m_free[best].first;
        *capacity = m_free[best].second;
        m_pooled -= *capacity;
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(best));
        return block;
      }
    }
    void* block = VirtualAlloc(nullptr, cap, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block) throw std::bad_alloc();
    *capacity = cap;
    return static_cast<unsigned char*>(block);
  }
  // Takes a block back; its user has wiped what it wrote.
  void Give(unsigned char* block, uint64_t capacity) {
    if (!block) return;
    NcReleased(block, static_cast<size_t>(capacity));
    unsigned char* gone[kMaxBlocks + 1];
    size_t nGone = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (capacity > kMaxPooled) {
        gone[nGone++] = block;
      } else {
        while (m_pooled + capacity > kMaxPooled || m_free.size() >= kMaxBlocks) {
          gone[nGone++] = m_free.front().first;
          m_pooled -= m_free.front().second;
          m_free.erase(m_free.begin());
        }
        m_free.emplace_back(block, capacity);  // never grows: room for the most blocks is reserved
        m_pooled += capacity;
      }
    }
    for (size_t i = 0; i < nGone; ++i) VirtualFree(gone[i], 0, MEM_RELEASE);
  }

 private:
  static constexpr uint64_t kGranule = 64 * 1024;
  static constexpr uint64_t kSmallBlock = 512 * 1024;
  static constexpr size_t kMaxBlocks = 16;
  static constexpr uint64_t kMaxPooled = 3 * 1024 * 1024;
  std::mutex m_lock;
  std::vector<std::pair<unsigned char*, uint64_t>> m_free;
  uint64_t m_pooled = 0;
};

}  // namespace

// The buffers of answered reads that are still alive: their answers wait
// in the session's queues or are being written to the client. A provider
// that reads on while they pile up holds the whole of what the client asked
// for in memory (64 requests of 255 KiB: 16 MiB), while the data can go out
// no faster than the client takes it. The count is kept by the buffers
// themselves, which may be released on any thread and after the provider.
struct StrellKroWin::ReadHold {
  ReadHold() {
    event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) throw WinApiError(u"CreateEventW", GetLastError());
  }
  void Release(uint64_t n) {
    const uint64_t left = bytes.fetch_sub(n) - n;
    if (left <= kReadRoom && waiting.load()) SetEvent(event.Get());
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> waiting{false};
  AutoHandle event;  // set when the count falls to the room while the provider waits
};

namespace {

// The buffer of one transfer, filled by the read or by the copies of a
// merged write before anybody sees it, and cut to what the read filled.
// Its block comes from the pool and goes back to it: the bytes it shows
// are wiped first, like those of any QtBytes (file data is what users
// protect: a private key fetched is file data). Everything else in the
// block was wiped by its last user or never written, so the block is not
// zero-filled when made and only what this transfer wrote is wiped.
class IoBytes : public QtBytes {
 public:
  explicit IoBytes(uint64_t size, std::shared_ptr<StrellKroWin::ReadHold> hold = nullptr) {
    if (size == 0) return;
    uint64_t capacity = 0;
    unsigned char* block = IoBlockPool::Instance().Take(size, &capacity);
    m_bytes.Attach(block, size, capacity);
    if (hold) {
      hold->bytes.fetch_add(capacity);
      m_charged = capacity;
      m_hold = std::move(hold);
    }
  }
  ~IoBytes() override {
    if (m_hold) m_hold->Release(m_charged);
    if (m_bytes.af_) return;  // the vector wipes and frees what it holds
    uint64_t count = 0, capacity = 0;
    unsigned char* block = m_bytes.detach(&count, &capacity);
    WipeMemory(block, static_cast<size_t>(count));
    IoBlockPool::Instance().Give(block, capacity);
  }

 private:
  std::shared_ptr<StrellKroWin::ReadHold> m_hold;
  uint64_t m_charged = 0;
};

}  // namespace

// --- records ------------------------------------------------------------------------------

bool StrellKroWin::IoInfo::HaveOverlap(const IoInfo& o) const {
  KRO_ENSURE_TEXT(m_offset != kAll && o.m_offset != kAll, "(WORD64_MAX != m_offset) && (WORD64_MAX != x.m_offset)",
                  "StrellKroWin::IoInfo::HaveOverlap");
  if (m_offset >= o.m_offset) return m_offset < SatAdd(o.m_offset, o.m_length);
  return o.m_offset < SatAdd(m_offset, m_length);
}

void AsyncBlock::Reset() {
  HANDLE event = ov.hEvent;
  ov = OVERLAPPED{};
  ov.hEvent = event;
  state = Idle;
  result = AsyncResult{};
  bytes = 0;
  bridgeFlags = 0;
  seqNr = 0;
}

StrellKroWin::PendingIo::PendingIo() {
  m_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!m_event.Valid()) throw WinApiError(u"CreateEventW", GetLastError());
  m_async.ov.hEvent = m_event.Get();
}

StrellKroWin::PendingIo::~PendingIo() {
  if (m_textOffsetState == TextOffsetState::Started && m_ioInfo.m_file) {
    m_ioInfo.m_file->m_textPendingIoBytes -= m_ioInfo.m_length;
    m_textOffsetState = TextOffsetState::Dropped;
  }
}

void StrellKroWin::PendingIo::Reset() {
  m_requests.Reset();
  m_readData.Reset();
  m_writeData.Reset();
  m_writeParts.clear();
  m_writeSegments.clear();
  m_ioInfo = IoInfo();
  m_stage = 0;
  m_bytesTransferred = 0;
  m_handle = nullptr;
  m_async.Reset();
  if (!ResetEvent(m_event.Get())) throw WinApiError(u"ResetEvent", GetLastError());
  m_kind = 0;
  m_cancelled = false;
  m_textOffsetState = TextOffsetState::Init;
}

void StrellKroWin::PendingIo::Async_IfText_OnStart() {
  KRO_ENSURE_TEXT(m_ioInfo.m_file != nullptr, "nullptr != m_ioInfo.m_file", "Async_IfText_OnStart");
  KRO_ENSURE_TEXT(m_textOffsetState == TextOffsetState::Init, "TextOffsetState::Init == m_textOffsetState",
                  "Async_IfText_OnStart");
  if (m_ioInfo.m_file->m_textMode && m_ioInfo.m_offset != kAll) {
    m_ioInfo.m_file->m_textPendingIoBytes += m_ioInfo.m_length;
    m_textOffsetState = TextOffsetState::Started;
  }
}

void StrellKroWin::PendingIo::Async_IfText_OnEnd(bool advance) {
  if (m_textOffsetState != TextOffsetState::Started) return;
  FsFile* f = m_ioInfo.m_file;
  if (advance) f->m_textOffset += m_bytesTransferred;
  f->m_textPendingIoBytes -= m_ioInfo.m_length;
  m_textOffsetState = TextOffsetState::Done;
}

size_t StrellKroWin::NewPendingIo(IoMode mode) {
  KRO_ENSURE_TEXT(m_ioMode < IoMode::Closing, "m_ioMode < IoMode::Closing", "StrellKroWin::NewPendingIo");
  KRO_ENSURE_TEXT((m_ioMode == IoMode::Ready) == m_pendingIos.empty(), "m_pendingIos.empty() == Ready",
                  "StrellKroWin::NewPendingIo");
  if (mode == IoMode::SynchronousOvl)
    KRO_ENSURE_TEXT(m_ioMode == IoMode::Ready, "IoMode::Ready == m_ioMode", "StrellKroWin::NewPendingIo");
  else
    KRO_ENSURE_TEXT(mode == IoMode::Async && (m_ioMode == IoMode::Ready || m_ioMode == IoMode::Async),
                    "Unrecognized IoMode", "StrellKroWin::NewPendingIo");
  PendingIo* io;
  if (!m_freeIos.empty()) {
    io = m_freeIos.back();
    m_freeIos.pop_back();
  } else {
    io = new PendingIo;
  }
  m_pendingIos.push_back(io);
  m_ioMode = mode;
  return m_pendingIos.size() - 1;
}

size_t StrellKroWin::NewAsyncIo(const RefPtrConst<QtVect<QtKroRequest>>& requests, const IoInfo& info) {
  KRO_ENSURE_TEXT(requests && requests->Size() > 0, "requests && !requests->empty()", "StrellKroWin::NewAsyncIo");
  const size_t index = NewPendingIo(IoMode::Async);
  PendingIo& io = *m_pendingIos[index];
  io.m_requests = requests;
  io.m_ioInfo = info;
  io.m_handle = info.m_file->m_hFile.Get();
  const KroRequestType type = requests->At(0)->m_type;
  TransferStats& ts = info.m_file->m_transferFile;
  if (type == KroRequestType::Read) {
    ++info.m_file->m_asyncReads;
    if (info.m_file->m_asyncReads > ts.m_maxAsyncReads) ts.m_maxAsyncReads = info.m_file->m_asyncReads;
  } else if (type == KroRequestType::Write) {
    ++info.m_file->m_asyncWrites;
    if (info.m_file->m_asyncWrites > ts.m_maxAsyncWrites) ts.m_maxAsyncWrites = info.m_file->m_asyncWrites;
  } else {
    KRO_ENSURE_TEXT(false, "Unexpected KroRequestType", "StrellKroWin::NewAsyncIo");
  }
  return index;
}

// --- synchronous overlapped I/O of a handler ------------------------------------------------

void StrellKroWin::NewOverlappedIo(HANDLE h, uint64_t offset) {
  const size_t index = NewPendingIo(IoMode::SynchronousOvl);
  KRO_ENSURE_TEXT(index == 0, "0 == index", "StrellKroWin::NewOverlappedIo");
  PendingIo& io = *m_pendingIos[0];
  io.m_handle = h;
  io.m_async.SetOffset(offset);
}

OVERLAPPED* StrellKroWin::SynchronousOverlapped() { return &m_pendingIos[0]->m_async.ov; }

DWORD StrellKroWin::WaitOverlappedT() {
  KRO_ENSURE_TEXT(m_ioMode == IoMode::SynchronousOvl && m_pendingIos.size() == 1, "1 == m_pendingIos.size()",
                  "StrellKroWin::WaitOverlappedT");
  PendingIo& io = *m_pendingIos[0];
  for (;;) {
    DWORD n = 0;
    if (GetOverlappedResult(io.m_handle, &io.m_async.ov, &n, FALSE)) return n;
    const DWORD e = GetLastError();
    if (e != ERROR_IO_INCOMPLETE) throw WinApiError(u"GetOverlappedResult()", e);
    WaitPendingIo();
  }
}

void StrellKroWin::ClearSynchronousIo() {
  if (m_ioMode == IoMode::Closed) return;
  KRO_ENSURE_TEXT(m_ioMode == IoMode::SynchronousOvl || m_ioMode == IoMode::Closing, "Unexpected IoMode",
                  "StrellKroWin::ClearSynchronousIo");
  KRO_ENSURE_TEXT(m_pendingIos.size() == 1, "1 == m_pendingIos.size()", "StrellKroWin::ClearSynchronousIo");
  PendingIo* io = m_pendingIos[0];
  m_pendingIos.clear();
  io->Reset();
  m_freeIos.push_back(io);
  m_ioMode = m_ioMode == IoMode::Closing ? IoMode::Closed : IoMode::Ready;
}

bool StrellKroWin::ReadSynchronousT(HANDLE h, RefPtr<QtBytes>& data, uint64_t offset, uint64_t length) {
  if (!data) data = RefPtr<QtBytes>(new QtBytes);
  datavect<unsigned char>& buf = data->GetWritable();
  buf.resize(length);
  uint64_t done = 0;
  bool eof = false;
  NewOverlappedIo(h, offset);
  SyncIoGuard guard(*this);
  PendingIo& io = *m_pendingIos[0];
  while (done < length) {
    io.m_async.SetOffset(offset + done);
    const DWORD want = static_cast<DWORD>(length - done > 0xFFFFFFFFu ? 0xFFFFFFFFu : length - done);
    DWORD n = 0;
    if (!ReadFile(h, buf.data() + done, want, &n, &io.m_async.ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) {
        eof = true;
        break;
      }
      if (e != ERROR_IO_PENDING) throw WinApiError(u"StrellKroWin::ReadSynchronousT, line 5262: ReadFile", e);
      try {
        n = WaitOverlappedT();
      } catch (const SystemError& x) {
        if (x.GetCode() == ERROR_HANDLE_EOF) {
          eof = true;
          break;
        }
        throw;
      }
    }
    done += n;
    if (n == 0) {
      eof = true;
      break;
    }
    if (done < length && !ResetEvent(io.m_event.Get())) throw WinApiError(u"ResetEvent()", GetLastError());
  }
  buf.resize(done);
  return eof;
}

// --- waiting -----------------------------------------------------------------------------------

void StrellKroWin::WaitPendingIo() {
  KRO_ENSURE_TEXT(m_ioMode > IoMode::Ready && m_ioMode < IoMode::Closing && !m_pendingIos.empty(),
                  "(m_ioMode > IoMode::Ready) && (m_ioMode < IoMode::Closing)", "StrellKroWin::WaitPendingIo");
  WaitOrClose(m_pendingIos[0]->m_event.Get(), u"StrellKroWin::WaitPendingIo", 6217, nullptr, 0);
}

bool StrellKroWin::WaitOrClose(HANDLE first, SeqPtr<WCHAR> where, uint32_t line, HANDLE second, uint64_t deadline) {
  try {
    try {
      CheckClosing();
      HandleFileTimers();
      StrellCtlST* ctl = GetController();
      ctl->AddUnlinkWaitPort();
      ctl->AddWaitObject(first, where, line);
      if (second) ctl->AddWaitObject(second, where, line + 1);
      if (deadline) ctl->AddTimer(deadline, TimerType::Soft);
      InPort* close = &m_inClose;
      ctl->WaitInPort(nullptr, 0, &close, 1, nullptr, 0);
    } catch (WaitAbandoned&) {
      throw KroCloseException();
    }
  } catch (KroCloseException&) {
    // A close order cancels the pending I/O; when some of it completed
    // meanwhile, the caller goes on with it and meets the close later.
    if (m_pendingIos.empty()) throw;
    bool completed = false;
    CancelPendingIos(completed);
    if (completed) return false;
    KRO_ENSURE_TEXT(m_pendingIos.empty(), "m_pendingIos.empty()", "StrellKroWin::WaitOrClose");
    m_ioMode = IoMode::Closed;
    throw;
  } catch (...) {
    if (!m_pendingIos.empty()) WaitAllPendingIo();
    throw;
  }
  return true;
}

void StrellKroWin::CancelIo(PendingIo& io) {
  if (io.m_cancelled) return;
  io.m_cancelled = true;
  AsyncResult r;
  switch (io.m_kind) {
    case 0:
      if (io.m_handle && io.m_handle != INVALID_HANDLE_VALUE) CancelIoEx(io.m_handle, &io.m_async.ov);
      break;
    case 1: BufIoBridge::Instance().Async_CancelIoEx(io.m_handle, &io.m_async, r); break;
    default: TrueAsync::Instance().Async_CancelIoEx(io.m_handle, &io.m_async, r); break;
  }
}

bool StrellKroWin::PendingIo::IsWrite() const {
  return m_requests && m_requests->At(0)->m_type == KroRequestType::Write;
}

// Reads that have not finished are cancelled. Writes are not: their bytes
// have arrived, and the engine finishes writes out of order (a large one or
// one without system buffering runs on a pool of threads while a later,
// smaller one finishes at once), so a write cancelled below one that
// finished would leave a hole beneath the file's end. Each is waited for
// and then answered and counted like any other: the file holds what arrived
// in one piece, and the transfer record says how much that is.
void StrellKroWin::CancelPendingIos(bool& completed) {
  m_ioMode = IoMode::Closing;
  for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
    PendingIo& io = *m_pendingIos[i];
    if (WaitForSingleObject(io.m_event.Get(), 0) == WAIT_OBJECT_0) {
      completed = true;
      continue;
    }
    if (!io.IsWrite()) CancelIo(io);
  }
  // Cancelled records are waited for before their buffers go; writes are
  // waited for and left to be continued.
  for (uint64_t i = m_pendingIos.size(); i-- > 0;) {
    PendingIo* io = m_pendingIos[i];
    if (!io->m_cancelled) {
      if (io->IsWrite()) {
        WaitForSingleObject(io->m_event.Get(), INFINITE);
        completed = true;
      }
      continue;
    }
    WaitForSingleObject(io->m_event.Get(), INFINITE);
    if (io->m_ioInfo.m_file && io->m_requests && io->m_ioInfo.m_file->m_asyncReads) --io->m_ioInfo.m_file->m_asyncReads;
    m_pendingIos.erase(i, 1);
    delete io;
  }
  if (!completed) m_ioMode = IoMode::Closed;
}

void StrellKroWin::WaitAllPendingIo() {
  m_ioMode = IoMode::Closing;
  for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
    PendingIo& io = *m_pendingIos[i];
    if (WaitForSingleObject(io.m_event.Get(), 0) == WAIT_OBJECT_0) continue;
    // A write goes on to its end, for the reason CancelPendingIos gives.
    if (!io.IsWrite()) CancelIo(io);
  }
  for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
    // A synchronous record that was never issued has nothing to wait for.
    PendingIo* io = m_pendingIos[i];
    if (io->m_stage != 0 || io->m_requests) WaitForSingleObject(io->m_event.Get(), INFINITE);
    delete io;
  }
  m_pendingIos.clear();
  m_ioMode = IoMode::Closed;
}

// --- admission and continuation --------------------------------------------------------------

bool StrellKroWin::ReadRoomFull() const { return m_readHold && m_readHold->bytes.load() > kReadRoom; }

// Waits until the session has written out enough of the answered reads, a
// close order comes, or the deadline (a tick) passes: a buffer that some
// component keeps longer (a copy inside the server that writes what it
// read) never stops the reads for good. Pending I/O goes on meanwhile.
void StrellKroWin::WaitReadRoom(uint64_t deadline) {
  ReadHold& hold = *m_readHold;
  ResetEvent(hold.event.Get());
  hold.waiting.store(true);
  struct Done {
    ReadHold& h;
    ~Done() { h.waiting.store(false); }
  } done{hold};
  if (!ReadRoomFull()) return;
  const HANDLE io = m_ioMode == IoMode::Async ? m_pendingIos[0]->m_event.Get() : nullptr;
  if (!WaitOrClose(hold.event.Get(), u"StrellKroWin::WaitReadRoom", 1, io, deadline)) return;
  if (m_ioMode == IoMode::Async) ContinueAsyncIos();
}

void StrellKroWin::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                                 uint64_t& index) {
  // A client's read waits while the answers of earlier ones still hold more
  // than the room (at most kReadRoomWaitMs, see WaitReadRoom).
  if (request->m_type == KroRequestType::Read && !request->m_internal && ReadRoomFull()) {
    const uint64_t deadline = GetTickCount64Compat() + kReadRoomWaitMs;
    while (ReadRoomFull() && m_ioMode < IoMode::Closing && GetTickCount64Compat() < deadline) WaitReadRoom(deadline);
  }
  while (m_ioMode == IoMode::Async) {
    const KroRequestType type = request->m_type;
    bool join = false;
    if ((type == KroRequestType::Read || type == KroRequestType::Write) && m_pendingIos.size() < kMaxPending) {
      IoInfo info;
      const bool known = FileOfTransfer(request.GetRef()) != nullptr;
      RefPtrConst<QtBytes> data;
      if (known)
        info = type == KroRequestType::Read ? ExtractReadInfo(request.GetRef())
                                            : ExtractWriteInfo(request.GetRef(), data);
      // An unknown handle is answered by the handler at once.
      join = true;
      if (known) {
        uint64_t sum = info.m_length;
        for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
          const IoInfo& p = m_pendingIos[i]->m_ioInfo;
          sum += p.m_length;
          if (sum >= kMaxInFlight ||
              (p.m_file == info.m_file && (p.m_offset == kAll || info.m_offset == kAll || info.HaveOverlap(p)))) {
            join = false;
            break;
          }
        }
      }
    }
    if (join) break;
    WaitPendingIo();
    if (m_ioMode != IoMode::Closed) ContinueAsyncIos();
  }
  if (m_ioMode == IoMode::Closing || m_ioMode == IoMode::Closed) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure), 6);
    log.AddParameters();
    log.AddRequestType(static_cast<uint32_t>(request->m_type));
    log.AddStatusCode(S(KroStatusCode::OpUnsuccessful));
    log.AddResultText(u"The virtual filesystem provider is closing.");
    SendLog(request.GetRef(), log);
    SendStatus(request.GetRef(), S(KroStatusCode::OpUnsuccessful));
    return;
  }
  KRO_ENSURE_TEXT(m_ioMode == IoMode::Ready || m_ioMode == IoMode::Async,
                  "(IoMode::Ready == m_ioMode) || (IoMode::Async == m_ioMode)", "StrellKroWin::HandleRequest");
  StrellKroProvider_Dispatcher::HandleRequest(request, batch, index);
}

void StrellKroWin::HandleTriggers() {
  HandleFileTimers();
  if (m_ioMode != IoMode::Async) return;
  ContinueAsyncIos();
  if (m_ioMode == IoMode::Async)
    GetController()->AddWaitObject(m_pendingIos[0]->m_event.Get(), u"StrellKroWin::HandleTriggers", 677);
}

void StrellKroWin::ContinueAsyncIos() {
  while (!m_pendingIos.empty() && WaitForSingleObject(m_pendingIos[0]->m_event.Get(), 0) == WAIT_OBJECT_0 &&
         ContinueAsyncIo(0)) {
  }
}

bool StrellKroWin::ContinueAsyncIo(size_t index) {
  KRO_ENSURE_TEXT(m_ioMode == IoMode::Async || m_ioMode == IoMode::Closing, "Unexpected IoMode",
                  "StrellKroWin::ContinueAsyncIo");
  KRO_ENSURE_TEXT(index < m_pendingIos.size(), "index < m_pendingIos.size()", "StrellKroWin::ContinueAsyncIo");
  PendingIo* io = m_pendingIos[index];
  KRO_ENSURE_TEXT(io->m_requests, "m_requests", "StrellKroWin::ContinueAsyncIo");
  bool finished = false;
  const KroRequestType type = io->m_requests->At(0)->m_type;
  if (type == KroRequestType::Read)
    ContinueAsyncIo_Read(*io, finished);
  else if (type == KroRequestType::Write)
    ContinueAsyncIo_Write(*io, finished);
  else
    KRO_ENSURE_TEXT(false, "Unexpected KroRequestType", "StrellKroWin::ContinueAsyncIo");
  if (!finished) return false;
  FsFile* file = io->m_ioInfo.m_file;
  if (type == KroRequestType::Read) {
    KRO_ENSURE_TEXT(file->m_asyncReads > 0, "OnAsyncReadEnd", "TransferStats");
    --file->m_asyncReads;
  } else {
    KRO_ENSURE_TEXT(file->m_asyncWrites > 0, "OnAsyncWriteEnd", "TransferStats");
    --file->m_asyncWrites;
  }
  // The record may have moved while answers were put.
  for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
    if (m_pendingIos[i] == io) {
      m_pendingIos.erase(i, 1);
      break;
    }
  }
  io->Reset();
  m_freeIos.push_back(io);
  if (m_pendingIos.empty()) m_ioMode = m_ioMode == IoMode::Closing ? IoMode::Closed : IoMode::Ready;
  return true;
}

namespace {

// The segments of the buffers' bytes from skip on.
void SegmentsFrom(const std::vector<RefPtrConst<QtBytes>>& parts, uint64_t skip,
                  std::vector<plat::FileSegment>& segments) {
  segments.clear();
  for (const RefPtrConst<QtBytes>& part : parts) {
    const SeqPtr<unsigned char> d = part ? part->GetData() : SeqPtr<unsigned char>();
    if (skip >= d.size()) {
      skip -= d.size();
      continue;
    }
    segments.push_back({d.data() + skip, static_cast<DWORD>(d.size() - skip)});
    skip = 0;
  }
}

}  // namespace

// Steps the record until it ends; a transfer that moved fewer bytes than
// asked is issued again for the rest while the provider is still Async.
// False while it is pending.
bool StrellKroWin::StepIoToEnd(PendingIo& io, DWORD& error, SeqPtr<WCHAR>& text) {
  for (;;) {
    if (!StepIo(io, error, text)) return false;
    if (error == 0 && io.m_bytesTransferred < io.m_ioInfo.m_length && m_ioMode == IoMode::Async) {
      if (!ResetEvent(io.m_event.Get())) throw WinApiError(u"ResetEvent()", GetLastError());
      io.m_stage = 0;
      continue;
    }
    return true;
  }
}

// One step of the staged issue protocol; true once the record reached stage
// 2, with its error (0: success) and the bytes of this step.
bool StrellKroWin::StepIo(PendingIo& io, DWORD& error, SeqPtr<WCHAR>& text) {
  const bool read = io.m_requests->At(0)->m_type == KroRequestType::Read;
  DWORD n = 0;
  error = 0;
  if (io.m_stage == 0) {
    // No byte lies at or beyond the largest file offset: a read there (at
    // all ones too, which only a text-mode file takes as its own position)
    // is at the end of the file, whatever length it asks for.
    if (read && io.m_ioInfo.m_offset >= kLargestOffset) {
      error = ERROR_HANDLE_EOF;
      io.m_stage = 2;
      return true;
    }
    const uint64_t remaining = io.m_ioInfo.m_length - io.m_bytesTransferred;
    KRO_ENSURE_TEXT(remaining <= 0xFFFFFFFFu, "NumCast", "StrellKroWin::StepIo");
    io.m_async.SetOffset(io.m_ioInfo.m_offset == kAll ? kAll : io.m_ioInfo.m_offset + io.m_bytesTransferred);
    unsigned char* rbuf = nullptr;
    const unsigned char* wbuf = nullptr;
    const DWORD len = static_cast<DWORD>(remaining);
    // A gathered write whose handle no longer finishes such writes at once
    // goes out from one copy.
    if (!read && io.m_kind != 1 && !io.m_writeParts.empty() && !plat::WriteFinishesAtOnce(io.m_handle, len))
      FlattenWrite(io);
    const bool gathered = !read && !io.m_writeParts.empty();
    if (read)
      rbuf = io.m_readData->GetWritable().data() + io.m_bytesTransferred;
    else if (gathered)
      SegmentsFrom(io.m_writeParts, io.m_bytesTransferred, io.m_writeSegments);
    else
      wbuf = io.m_writeData->GetData().data() + io.m_bytesTransferred;
    switch (io.m_kind) {
      case 0: {
        const BOOL ok = read       ? ReadFile(io.m_handle, rbuf, len, &n, &io.m_async.ov)
                        : gathered ? plat::WriteFileSegments(io.m_handle, io.m_writeSegments.data(),
                                                             static_cast<DWORD>(io.m_writeSegments.size()), &n,
                                                             &io.m_async.ov)
                                   : WriteFile(io.m_handle, wbuf, len, &n, &io.m_async.ov);
        if (ok) {
          io.m_stage = 2;
          break;
        }
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          io.m_stage = 1;
          return false;
        }
        text = read ? W(u"StrellKroWin::ContinueAsyncIo_Read, line 5790: ReadFile")
                    : W(u"StrellKroWin::ContinueAsyncIo_Write, line 6011: WriteFile");
        io.m_stage = 2;
        break;
      }
      default: {
        // The bridge or the worker: queued, or refused at once.
        AsyncResult r;
        if (io.m_kind == 1) {
          const BufIoBridge::FileContext& ctx = io.m_ioInfo.m_file->m_bridgeFile;
          BufIoBridge& bridge = BufIoBridge::Instance();
          r = read       ? bridge.Bridge_ReadFile(ctx, rbuf, len, &io.m_async)
              : gathered ? bridge.Bridge_WriteFile(ctx, nullptr, len, &io.m_async, io.m_writeSegments.data(),
                                                   static_cast<DWORD>(io.m_writeSegments.size()))
                         : bridge.Bridge_WriteFile(ctx, wbuf, len, &io.m_async);
        } else {
          r = TrueAsync::Instance().CreateWorkItem(read ? AsyncFacility::OpRead : AsyncFacility::OpWrite, io.m_handle,
                                                   nullptr,
                                                   read ? static_cast<void*>(rbuf) : const_cast<unsigned char*>(wbuf),
                                                   len, &io.m_async, gathered ? io.m_writeSegments.data() : nullptr,
                                                   static_cast<DWORD>(io.m_writeSegments.size()));
        }
        if (r.code == ERROR_IO_PENDING) {
          io.m_stage = 1;
          return false;
        }
        error = r.code;
        text = r.text ? W(r.text) : W();
        io.m_stage = 2;
        break;
      }
    }
  } else if (io.m_stage == 1) {
    if (io.m_kind == 0) {
      if (!GetOverlappedResult(io.m_handle, &io.m_async.ov, &n, FALSE)) {
        error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return false;
        text = u"GetOverlappedResult";
      }
    } else {
      AsyncFacility& f = io.m_kind == 1 ? static_cast<AsyncFacility&>(BufIoBridge::Instance())
                                        : static_cast<AsyncFacility&>(TrueAsync::Instance());
      AsyncResult r;
      if (!f.Async_GetResult(io.m_handle, &io.m_async, n, false, r)) {
        if (r.code == ERROR_IO_INCOMPLETE) return false;
        error = r.code;
        text = r.text ? W(r.text) : W();
      }
    }
    io.m_stage = 2;
  }
  if (error == 0 && io.m_stage == 2) io.m_bytesTransferred += n;
  if (error == 0 && io.m_kind == 0 && io.m_stage == 2 && n == 0 && read &&
      io.m_bytesTransferred < io.m_ioInfo.m_length)
    error = ERROR_HANDLE_EOF;
  return true;
}

// --- read and write --------------------------------------------------------------------------------

void StrellKroWin::FlattenWrite(PendingIo& io) {
  RefPtr<QtBytes> buf(new IoBytes(io.m_ioInfo.m_length));
  datavect<unsigned char>& b = buf->GetWritable();
  uint64_t copied = 0;
  for (const RefPtrConst<QtBytes>& part : io.m_writeParts) {
    const SeqPtr<unsigned char> d = part ? part->GetData() : SeqPtr<unsigned char>();
    KRO_ENSURE_TEXT(copied + d.size() <= b.size(), "bytesCopied + data.n <= buf.size()", "StrellKroWin::HandleWrite");
    if (d.size()) std::memcpy(b.data() + copied, d.data(), d.size());
    copied += d.size();
  }
  KRO_ENSURE_TEXT(copied == b.size(), "buf.size() == bytesCopied", "StrellKroWin::HandleWrite");
  io.m_writeData = RefPtrConst<QtBytes>(buf);
  io.m_writeParts.clear();
  io.m_writeSegments.clear();
}

StrellKroWin::IoInfo StrellKroWin::ExtractReadInfo(const QtKroRequest& request) {
  const QtKroRead* read = KroCast<QtKroRead>(request);
  KRO_ENSURE_TEXT(read != nullptr, "nullptr != read", "StrellKroWin::ExtractReadInfo");
  IoInfo info;
  info.m_file = ExtractObject(request, 1)->AsFile();
  KRO_ENSURE_TEXT(info.m_file != nullptr, "nullptr != ioInfo.m_file", "StrellKroWin::ExtractReadInfo");
  info.m_offset = info.m_file->m_textMode ? info.m_file->m_textOffset + info.m_file->m_textPendingIoBytes
                                          : static_cast<uint64_t>(read->m_offset);
  uint64_t length = read->m_length < kMaxRead ? read->m_length : kMaxRead;
  // A read ends at the largest file offset at the latest; one from there
  // on is at the end of the file (StepIo).
  const uint64_t top = info.m_offset < kLargestOffset ? kLargestOffset : kAll;
  if (length > top - info.m_offset) length = top - info.m_offset;
  info.m_length = length;
  return info;
}

StrellKroWin::IoInfo StrellKroWin::ExtractWriteInfo(const QtKroRequest& request, RefPtrConst<QtBytes>& data) {
  const QtKroWrite* write = KroCast<QtKroWrite>(request);
  KRO_ENSURE_TEXT(write != nullptr, "nullptr != write", "StrellKroWin::ExtractWriteInfo");
  IoInfo info;
  info.m_file = ExtractObject(request, 1)->AsFile();
  KRO_ENSURE_TEXT(info.m_file != nullptr, "nullptr != ioInfo.m_file", "StrellKroWin::ExtractWriteInfo");
  if (info.m_file->m_append)
    info.m_offset = kAll;
  else if (info.m_file->m_textMode)
    info.m_offset = info.m_file->m_textOffset + info.m_file->m_textPendingIoBytes;
  else
    info.m_offset = write->m_offset;
  data = write->m_data;
  info.m_length = data ? data->GetData().size() : 0;
  return info;
}

StrellKroWin::FsFile* StrellKroWin::FileOfTransfer(const QtKroRequest& request) {
  const QtBytes* handle = nullptr;
  if (const QtKroRead* r = KroCast<QtKroRead>(request))
    handle = r->m_handle.Get();
  else if (const QtKroWrite* w = KroCast<QtKroWrite>(request))
    handle = w->m_handle.Get();
  FsObj* obj = handle ? FindFsObj(handle->GetData()) : nullptr;
  return obj ? obj->AsFile() : nullptr;
}

namespace {

bool OverlapsPending(const datavect<StrellKroWin::PendingIo*>& pending, const StrellKroWin::IoInfo& info) {
  for (uint64_t i = 0; i < pending.size(); ++i) {
    const StrellKroWin::IoInfo& p = pending[i]->m_ioInfo;
    if (p.m_file != info.m_file) continue;
    if (p.m_offset == kAll || info.m_offset == kAll || info.HaveOverlap(p)) return true;
  }
  return false;
}

}  // namespace

// Who performs a transfer: the file's bridge, the worker of the TrueAsync
// facility while the setting covers the direction (bit 1 reads, bit 2
// writes), else a plain overlapped call. A plain overlapped call here never
// waits for the device in this thread (the platform finishes at once only
// what the page cache serves and buffered writes), so transfers of at most
// 64 KiB skip the worker: the hand-over to it and back costs more than they
// do, and a recursive transfer of small files pays it for every file.
// Reads as large as a merged read skip it too: a read here never waits at
// all (what the page cache lacks goes to the platform's own engine), and a
// buffer this thread fills is nearer at hand when the reply's write copies
// it on and when it is wiped than one the worker filled on another
// processor. Larger writes keep the worker, as a write to the page cache may be held up while
// the system throttles writers, and so does a small write to a file the
// worker is writing: two threads writing one file spin on its lock in turn,
// while the worker's queue takes them one after the other.
uint32_t StrellKroWin::TransferKind(const FsFile& file, int direction, uint64_t length) const {
  constexpr uint64_t kSmallTransfer = 64 * 1024;
  if (file.m_bridgeFile.Valid()) return 1;
  if (!(static_cast<int>(m_trueAsync) & direction)) return 0;
  if (direction == 1) return length <= kMaxMerge ? 0 : 2;
  if (length > kSmallTransfer) return 2;
  for (uint64_t i = 0; i < m_pendingIos.size(); ++i) {
    const PendingIo& p = *m_pendingIos[i];
    if (p.m_kind == 2 && p.m_ioInfo.m_file == &file && p.m_requests &&
        p.m_requests->At(0)->m_type == KroRequestType::Write)
      return 2;
  }
  return 0;
}

void StrellKroWin::HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                              uint64_t& index) {
  IoInfo first = ExtractReadInfo(request.GetRef());
  RefPtr<QtVect<QtKroRequest>> requests(new QtVect<QtKroRequest>);
  requests->Add(request);
  uint64_t gathered = first.m_length;
  while (index + 1 < batch.Size()) {
    const RefPtrConst<QtKroRequest> next = batch.ConstPtrAt(index + 1);
    if (next->m_type != KroRequestType::Read || next->m_internal != request->m_internal) break;
    if (FileOfTransfer(next.GetRef()) != first.m_file) break;
    IoInfo info = ExtractReadInfo(next.GetRef());
    if (info.m_offset != SatAdd(first.m_offset, gathered) || gathered + info.m_length > kMaxMerge) break;
    if (OverlapsPending(m_pendingIos, info)) break;
    requests->Add(next);
    gathered += info.m_length;
    ++index;
  }
  IoInfo all = first;
  all.m_length = gathered;
  const size_t at = NewAsyncIo(RefPtrConst<QtVect<QtKroRequest>>(requests), all);
  PendingIo& io = *m_pendingIos[at];
  io.m_kind = TransferKind(*first.m_file, 1, gathered);
  if (!request->m_internal && !m_readHold) m_readHold = std::make_shared<ReadHold>();
  io.m_readData = RefPtr<QtBytes>(new IoBytes(gathered, request->m_internal ? nullptr : m_readHold));
  io.Async_IfText_OnStart();
  ContinueAsyncIo(at);
}

void StrellKroWin::HandleWrite(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                               uint64_t& index) {
  RefPtrConst<QtBytes> firstData;
  IoInfo first = ExtractWriteInfo(request.GetRef(), firstData);
  if (first.m_offset != kAll && first.m_length > kAll - first.m_offset) {
    const uint32_t status = S(KroStatusCode::InvalidParameter);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::WriteFailure), 8);
    log.AddParameters();
    log.AddPath(first.m_file->m_winPath->AsSeq());
    log.AddOffset(first.m_offset);
    log.AddLength(first.m_length);
    log.AddStatusCode(status);
    log.AddResultText(u"Invalid offset and write length.");
    SendLog(request.GetRef(), log);
    SendStatusWithText(request.GetRef(), status, u"Invalid offset and write length.");
    return;
  }
  RefPtr<QtVect<QtKroRequest>> requests(new QtVect<QtKroRequest>);
  requests->Add(request);
  std::vector<RefPtrConst<QtBytes>> datas;
  datas.push_back(firstData);
  uint64_t gathered = first.m_length;
  while (index + 1 < batch.Size()) {
    const RefPtrConst<QtKroRequest> next = batch.ConstPtrAt(index + 1);
    if (next->m_type != KroRequestType::Write || next->m_internal != request->m_internal) break;
    if (FileOfTransfer(next.GetRef()) != first.m_file) break;
    RefPtrConst<QtBytes> data;
    IoInfo info = ExtractWriteInfo(next.GetRef(), data);
    if ((first.m_offset == kAll) != (info.m_offset == kAll)) break;
    if (first.m_offset != kAll && info.m_offset != SatAdd(first.m_offset, gathered)) break;
    if (gathered + info.m_length > kMaxMerge) break;
    if (first.m_offset != kAll && OverlapsPending(m_pendingIos, info)) break;
    requests->Add(next);
    datas.push_back(data);
    gathered += info.m_length;
    ++index;
  }
  IoInfo all = first;
  all.m_length = gathered;
  const size_t at = NewAsyncIo(RefPtrConst<QtVect<QtKroRequest>>(requests), all);
  PendingIo& io = *m_pendingIos[at];
  io.m_kind = TransferKind(*first.m_file, 2, gathered);
  if (requests->Size() == 1) {
    io.m_writeData = firstData ? firstData : RefPtrConst<QtBytes>(new QtBytes);
  } else {
    // The bridge copies the requests' own buffers into its window; where
    // the write finishes in the thread that issues it, it goes out from
    // them in one gathered transfer; elsewhere (a transfer the device
    // waits for) from one copy.
    io.m_writeParts = std::move(datas);
    if (io.m_kind != 1 &&
        (io.m_writeParts.size() > plat::kMaxFileSegments || !plat::WriteFinishesAtOnce(io.m_handle, gathered)))
      FlattenWrite(io);
  }
  io.Async_IfText_OnStart();
  ContinueAsyncIo(at);
}

namespace {

void AddBridgeItems(KroLog& log, const AsyncBlock& b) {
  if (b.bridgeFlags) {
    char16_t names[256];
    BufIoBridge::FlagNames(b.bridgeFlags, names, 256);
    log.AddBridgeFlags(names);
  }
  if (b.seqNr) log.AddNum(u"bridgeSeqNr", b.seqNr, 0);
}

}  // namespace

void StrellKroWin::ContinueAsyncIo_Read(PendingIo& io, bool& finished) {
  DWORD error = 0;
  SeqPtr<WCHAR> text;
  if (!StepIoToEnd(io, error, text)) return;
  FsFile* file = io.m_ioInfo.m_file;
  const QtVect<QtKroRequest>& reqs = io.m_requests.GetRef();
  const QtKroRequest& firstReq = *reqs.At(0);
  const uint64_t nrReqs = reqs.Size();
  if (error != 0 && error != ERROR_HANDLE_EOF) {
    WinApiError e(text.empty() ? W(u"GetOverlappedResult") : text, error);
    const uint32_t status = MapError(e);
    io.Async_IfText_OnEnd(false);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadFailure), 10);
    log.AddParameters();
    log.AddPath(file->m_winPath->AsSeq());
    log.AddOffset(io.m_ioInfo.m_offset);
    log.AddLength(io.m_ioInfo.m_length);
    log.AddNum(u"nrReqs", nrReqs, 0);
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(firstReq, log);
    finished = true;
    for (uint64_t i = 0; i < nrReqs; ++i) SendStatus(*reqs.At(i), status);
    return;
  }
  const bool eof = error == ERROR_HANDLE_EOF;
  datavect<unsigned char>& data = io.m_readData->GetWritable();
  KRO_ENSURE_TEXT(data.size() >= io.m_bytesTransferred, "data.size() >= io.m_bytesTransferred",
                  "StrellKroWin::ContinueAsyncIo_Read");
  // The part beyond what was read holds nothing: the read did not write it
  // and the pool's blocks come back wiped where their last transfer wrote.
  // The count is lowered without zeroing it, which for a small file's read
  // of 32 KiB or more would cost more than the read itself.
  if (data.size() > io.m_bytesTransferred && !data.af_) {
    uint64_t capacity = 0;
    unsigned char* block = data.detach(nullptr, &capacity);
    data.Attach(block, io.m_bytesTransferred, capacity);
  }
  const bool internal = firstReq.m_internal;
  TransferStats& ts = file->m_transferFile;
  finished = true;
  // The read's record; end of file with no data also has its status.
  auto sendReadLog = [&](bool eofStatus) {
    if (!LogWanted(firstReq, static_cast<uint32_t>(KroLogCode::ReadSuccess))) return;
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadSuccess), 12);
    log.AddParameters();
    log.AddPath(file->m_winPath->AsSeq());
    log.AddOffset(io.m_ioInfo.m_offset);
    log.AddLength(io.m_ioInfo.m_length);
    log.AddNum(u"nrReqs", nrReqs, 0);
    log.AddNum(u"bytesRead", io.m_bytesTransferred, 0);
    log.AddReachedEof(eof);
    if (eofStatus) log.AddStatusCode(S(KroStatusCode::Eof));
    if (io.m_kind == 1) AddBridgeItems(log, io.m_async);
    SendLog(firstReq, log);
  };
  if (eof && io.m_bytesTransferred == 0) {
    io.Async_IfText_OnEnd(false);
    if (!internal) SaturatingIncrement(ts.m_read.count);
    sendReadLog(true);
    for (uint64_t i = 0; i < nrReqs; ++i) SendStatus(*reqs.At(i), S(KroStatusCode::Eof));
    return;
  }
  io.Async_IfText_OnEnd(true);
  sendReadLog(false);
  if (!internal && nrReqs > 1 && io.m_bytesTransferred > ts.m_maxReadMerged) ts.m_maxReadMerged = io.m_bytesTransferred;
  if (nrReqs == 1) {
    if (!internal) TransferStats::AddRange(ts.m_read, io.m_ioInfo.m_offset, io.m_bytesTransferred);
    RefPtr<QtBytes> bytes = io.m_readData;
    SendDataResponse(firstReq, RefPtrConst<QtKroData>(new QtKroData(bytes, eof)));
    return;
  }
  // Merged reads: each request takes its own slice of the data.
  RefPtr<QtBytes> whole = io.m_readData;
  const SeqPtr<unsigned char> all = whole->GetData();
  uint64_t cursor = 0;
  uint64_t offset = io.m_ioInfo.m_offset;
  for (uint64_t i = 0; i < nrReqs; ++i) {
    const QtKroRequest& r = *reqs.At(i);
    const QtKroRead* rd = KroCast<QtKroRead>(r);
    const uint64_t want = rd ? rd->m_length : 0;
    const uint64_t take = cursor >= all.size() ? 0 : (all.size() - cursor < want ? all.size() - cursor : want);
    // Each answer shows its part of the one buffer: no copy.
    RefPtr<QtBytes> slice(new QtBytes(whole, SeqPtr<unsigned char>(all.data() + cursor, take)));
    if (!internal && take) TransferStats::AddRange(ts.m_read, offset, take);
    cursor += take;
    offset += take;
    const bool sliceEof = (eof && cursor >= all.size()) || take == 0;
    SendDataResponse(r, RefPtrConst<QtKroData>(new QtKroData(slice, sliceEof)));
  }
}

void StrellKroWin::ContinueAsyncIo_Write(PendingIo& io, bool& finished) {
  DWORD error = 0;
  SeqPtr<WCHAR> text;
  if (!StepIoToEnd(io, error, text)) return;
  FsFile* file = io.m_ioInfo.m_file;
  const QtVect<QtKroRequest>& reqs = io.m_requests.GetRef();
  const QtKroRequest& firstReq = *reqs.At(0);
  const uint64_t nrReqs = reqs.Size();
  const bool append = io.m_ioInfo.m_offset == kAll;
  auto addOffset = [&](KroLog& log) {
    if (append)
      log.AddStr(u"offset", u"Eof", 0);
    else
      log.AddOffset(io.m_ioInfo.m_offset);
  };
  finished = true;
  if (error != 0) {
    WinApiError e(text.empty() ? W(u"GetOverlappedResult") : text, error);
    const uint32_t status = MapError(e);
    io.Async_IfText_OnEnd(false);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::WriteFailure), 10);
    log.AddParameters();
    log.AddPath(file->m_winPath->AsSeq());
    addOffset(log);
    log.AddLength(io.m_ioInfo.m_length);
    log.AddNum(u"nrReqs", nrReqs, 0);
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(firstReq, log);
    for (uint64_t i = 0; i < nrReqs; ++i) SendStatus(*reqs.At(i), status);
    return;
  }
  ArmFileTimers(*file, io.m_kind == 1);
  io.Async_IfText_OnEnd(true);
  const bool complete = io.m_bytesTransferred == io.m_ioInfo.m_length;
  const uint32_t code = static_cast<uint32_t>(complete ? KroLogCode::WriteSuccess : KroLogCode::WriteFailure);
  if (LogWanted(firstReq, code)) {
    KroLog log(*this, code, 12);
    log.AddParameters();
    log.AddPath(file->m_winPath->AsSeq());
    addOffset(log);
    log.AddLength(io.m_ioInfo.m_length);
    log.AddNum(u"nrReqs", nrReqs, 0);
    if (!complete) {
      log.AddNum(u"bytesWritten", io.m_bytesTransferred, 0);
      log.AddResultText(
          u"The write completed partially and cannot be completed because the filesystem provider is closing.");
    } else if (io.m_kind == 1) {
      AddBridgeItems(log, io.m_async);
    }
    SendLog(firstReq, log);
  }
  const bool internal = firstReq.m_internal;
  TransferStats& ts = file->m_transferFile;
  if (!internal && nrReqs > 1 && io.m_bytesTransferred > ts.m_maxWriteMerged)
    ts.m_maxWriteMerged = io.m_bytesTransferred;
  uint64_t left = io.m_bytesTransferred;
  uint64_t offset = io.m_ioInfo.m_offset;
  for (uint64_t i = 0; i < nrReqs; ++i) {
    const QtKroRequest& r = *reqs.At(i);
    const QtKroWrite* w = KroCast<QtKroWrite>(r);
    const uint64_t len = w && w->m_data ? w->m_data->GetData().size() : 0;
    const uint64_t take = left < len ? left : len;
    left -= take;
    if (!internal) {
      if (take || len == 0) TransferStats::AddRange(ts.m_write, offset, take);
    }
    if (offset != kAll) offset += take;
    SendStatus(r, take == len ? S(KroStatusCode::Ok) : S(KroStatusCode::OpUnsuccessful));
  }
}

// --- timers ---------------------------------------------------------------------------------------

void StrellKroWin::ArmFileTimers(FsFile& file, bool bridged) {
  const uint64_t now = GetTickCount64Compat();
  if (m_sizeUpdateDelayMs != 0xFFFFFFFFu && file.m_sizeUpdateDue == kAll) {
    file.m_sizeUpdateDue = now + m_sizeUpdateDelayMs;
    if (file.m_sizeUpdateDue < m_nextTimerDue) m_nextTimerDue = file.m_sizeUpdateDue;
  }
  if (m_bufIoBridgeFlushMs != 0xFFFFFFFFu && bridged) {
    file.m_bridgeFlushDue = now + m_bufIoBridgeFlushMs;
    if (file.m_bridgeFlushDue < m_nextTimerDue) m_nextTimerDue = file.m_bridgeFlushDue;
  }
  if (m_nextTimerDue != kAll) GetController()->AddTimer(m_nextTimerDue, TimerType::Soft);
}

void StrellKroWin::HandleFileTimers() {
  if (m_nextTimerDue == kAll) return;
  const uint64_t now = GetTickCount64Compat();
  if (now < m_nextTimerDue) {
    GetController()->AddTimer(m_nextTimerDue, TimerType::Soft);
    return;
  }
  m_nextTimerDue = kAll;
  for (auto& [key, obj] : m_fsObjs) {
    FsFile* f = obj->AsFile();
    if (!f) continue;
    if (f->m_sizeUpdateDue <= now) {
      // Sizes are always current here: the update is a second handle
      // opened and closed, as other openers would see it.
      HANDLE h = TryReOpenHandle(1, f->m_hFile.Get(), f->ReOpenFlags(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      f->m_sizeUpdateDue = kAll;
    } else if (f->m_sizeUpdateDue != kAll && f->m_sizeUpdateDue < m_nextTimerDue) {
      m_nextTimerDue = f->m_sizeUpdateDue;
    }
    if (f->m_bridgeFlushDue <= now) {
      if (f->m_bridgeFile.Valid()) {
        uint32_t flags = 0;
        const AsyncResult r = BufIoBridge::Instance().Bridge_FlushFile(f->m_bridgeFile, flags);
        if (!r.Ok() || flags) {
          KroLog log(*this, static_cast<uint32_t>(r.Ok() ? KroLogCode::TimedFlushSuccess : KroLogCode::TimedFlushFailure),
                     6);
          log.AddParameters();
          log.AddPath(f->m_winPath->AsSeq());
          log.AddStr(u"type", u"File", 0);
          if (!r.Ok()) log.AddResultError(WinApiError(r.text ? W(r.text) : W(u"BufIoBridge::Bridge_FlushFile"), r.code));
          SendLog(f->m_logPort, f->m_internal, log);
        }
      }
      f->m_bridgeFlushDue = kAll;
    } else if (f->m_bridgeFlushDue != kAll && f->m_bridgeFlushDue < m_nextTimerDue) {
      m_nextTimerDue = f->m_bridgeFlushDue;
    }
  }
  if (m_nextTimerDue != kAll) GetController()->AddTimer(m_nextTimerDue, TimerType::Soft);
}
