#include "framework/StrellHandleWriter.h"

#include <algorithm>
#include <cstring>

#include "base/datavect.h"
#include "framework/BytesQueue.h"
#include "framework/DataRateMeter.h"
#include "framework/StrellHandleIo.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/FileEnd.h"

namespace {

// Blocks of at least this size are written from their own memory.
constexpr uint64_t kGatherBelow = 0x10000;
// At most this many blocks in one gathered write.
constexpr uint64_t kMaxParts = 64;

[[noreturn]] void WriterExit(SeqPtr<WCHAR> text, DWORD code) {
  throw StrellComponent::Exit(ErrCls::WinApi, code, text);
}

}  // namespace

StrellHandleWriter::StrellHandleWriter(uint64_t writeSize) : StrellHandleWriter(writeSize, writeSize) {}

StrellHandleWriter::StrellHandleWriter(uint64_t writeSize, uint64_t maxWriteSize)
    : m_handleIn(this),
      m_bytesIn(this),
      m_eofIn(this),
      m_abortIn(this),
      m_errorIn(this, QuantaStore::kDropAll),
      m_rateOut(this),
      m_countOut(this),
      m_writeSize(std::max<uint64_t>(writeSize, 1)),
      m_maxWriteSize(std::max<uint64_t>(std::max<uint64_t>(writeSize, maxWriteSize), 1)) {}

void StrellHandleWriter::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtHandle> handle = WaitForHandle(ctl, m_handleIn);
  BytesQueue queue;
  // Small blocks that one write to a disk carries together are copied
  // here, in memory kept for the writer's whole run (and wiped when freed).
  datavect<unsigned char> gather;
  // A gathered write to a pipe: the blocks' views and their segments.
  SeqPtr<unsigned char> parts[kMaxParts];
  plat::FileSegment segments[kMaxParts];
  StrellOverlappedOp op;  // declared after the queue: a pending write is cancelled before its bytes go
  op.handle = handle->Get();
  SetLastError(0);
  const DWORD type = GetFileType(op.handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != 0)
    WriterExit(u"StrellHandleWriter: Error getting file type", GetLastError());
  const bool disk = type == FILE_TYPE_DISK;
  op.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!op.event.Valid()) WriterExit(u"StrellHandleWriter: Error creating write event", GetLastError());
  op.ov.hEvent = op.event.Get();
  IoTraceReporter trace(this, ctl->GetDebugger(), IoObjectKind::Handle);
  DataRateMeter meter;
  meter.Reset();

  InPort* dataPorts[2] = {&m_bytesIn, &m_eofIn};
  InPort* abortPort = &m_abortIn;
  uint64_t total = 0;
  bool held = false;

  auto completed = [&](DWORD n) {
    meter.AddSample(n);
    if (trace.IsActive()) trace.Report(IoAction::DataSend, IoPhase::Done, n);
    op.pending = false;
    total += n;
    queue.Skip(n);
    if (ctl->IsLinked(static_cast<const OutPort*>(&m_countOut)))
      PutQuantum(m_countOut, RefPtr<QtBytesCount>(new QtBytesCount(total)));
  };

  for (;;) {
    if (m_abortIn.Size()) {
      op.CancelAndWait();
      return;
    }
    if (meter.enabled && !ctl->IsLinked(static_cast<const OutPort*>(&m_rateOut))) meter.enabled = false;
    bool waitForOp = false;
    if (op.pending) {
      if (op.StillPending()) {
        waitForOp = true;
      } else {
        DWORD n = 0;
        if (!GetOverlappedResult(op.handle, &op.ov, &n, FALSE)) {
          op.pending = false;
          WriterExit(u"StrellHandleWriter: Error writing data", GetLastError());
        }
        completed(n);
      }
    }
    if (!waitForOp) {
      // Blocks queued ahead of an end of stream join the queue until it
      // holds a largest write, so the next write can be as large as the
      // sizes allow. No more is taken: while the handle accepts less than
      // arrives (a slow reader), the blocks stay in the in-port, whose
      // putter is then held back, and memory stays bounded.
      while (queue.Size() < m_maxWriteSize) {
        uint64_t index = ~uint64_t(0);
        RefPtr<Quantum> q = ctl->PeekQuantum(dataPorts, 2, &index);
        if (!q || index != 0) break;
        queue.Append(RefPtr<QtBytes>(m_bytesIn.Pop().DynCast<QtBytes>()));
      }
      // A small amount is held for the flush pass while nothing else waits
      // in the in-ports (an end of stream or more bytes would wake the
      // writer at once).
      held = m_gatherUntilIdle && queue.Size() && queue.Size() < m_writeSize && !ctl->IsFlagSet() &&
             !ctl->PeekQuantum(dataPorts, 2);
      if (queue.Size() && !held) {
        uint64_t len = queue.Size();
        if (len > m_writeSize) {
          if (m_writeSize == m_maxWriteSize) {
            len = m_maxWriteSize;
          } else {
            uint64_t covered = 0;
            while (covered < m_writeSize) covered += queue.GetBoundSize(covered);
            len = std::min(covered, m_maxWriteSize);
          }
        }
        len = std::min<uint64_t>(len, 0xFFFFFFFFu);
        // The front block goes out from its own memory when it holds the
        // whole write or is large. To a pipe, several blocks go out from
        // their own memory in one gathered write of what the pipe takes at
        // once; when it takes nothing, the front block waits for room as
        // an overlapped write. To a disk, smaller blocks are copied
        // together, up to the next large block, so that one system call
        // carries them and large data is never copied.
        SeqPtr<unsigned char> view = queue.Peek(0, 0);
        if (!disk && view.size() < len) {
          const uint64_t count = queue.PeekBlocks(len, parts, kMaxParts);
          for (uint64_t i = 0; i < count; ++i) segments[i] = {parts[i].data(), static_cast<DWORD>(parts[i].size())};
          DWORD w = 0;
          if (meter.enabled) meter.Start();
          if (!plat::WriteStreamSegmentsNow(op.handle, segments, static_cast<DWORD>(count), &w)) {
            if (GetLastError() != ERROR_NOT_SUPPORTED) WriterExit(u"StrellHandleWriter: Error writing data", GetLastError());
          } else if (w) {
            if (trace.IsActive()) trace.Report(IoAction::DataSend, IoPhase::Started, w);
            completed(w);
            continue;
          }
        }
        if (view.size() >= len || view.size() >= kGatherBelow || !disk) {
          view = SeqPtr<unsigned char>(view.data(), std::min<uint64_t>(view.size(), len));
        } else {
          if (gather.capacity() < len) {
            gather.reset();
            if (gather.reserve(len)) throw std::bad_alloc();
          }
          uint64_t at = 0;
          while (at < len) {
            const SeqPtr<unsigned char> part = queue.Peek(0, at);
            if (at && part.size() >= kGatherBelow) break;
            const uint64_t take = std::min<uint64_t>(part.size(), len - at);
            std::memcpy(gather.data() + at, part.data(), take);
            at += take;
          }
          // The count covers every byte ever copied, so that freeing the
          // vector wipes them all, once.
          if (at > gather.s_) gather.s_ = at;
          view = SeqPtr<unsigned char>(gather.data(), at);
        }
        if (trace.IsActive()) trace.Report(IoAction::DataSend, IoPhase::Started, view.size());
        if (disk) op.SetOffset(total);
        if (meter.enabled) meter.Start();
        DWORD w = 0;
        if (WriteFile(op.handle, view.data(), static_cast<DWORD>(view.size()), &w, &op.ov)) {
          completed(w);
        } else {
          const DWORD err = GetLastError();
          if (err != ERROR_IO_PENDING) WriterExit(u"StrellHandleWriter: Error writing data", err);
          op.pending = true;
        }
        waitForOp = op.pending;
      }
      if (!queue.Size() && !op.pending) {
        uint64_t index = ~uint64_t(0);
        RefPtr<Quantum> q = ctl->PeekQuantum(dataPorts, 2, &index);
        if (q && index == 1) {
          m_eofIn.Pop();
          if (disk) {
            if (trace.IsActive()) trace.Report(IoAction::EofSend, IoPhase::Started, 0);
            LONG high = static_cast<LONG>(total >> 32);
            SetLastError(0);
            if (SetFilePointer(op.handle, static_cast<LONG>(total & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
                    INVALID_SET_FILE_POINTER &&
                GetLastError() != 0)
              WriterExit(u"StrellHandleWriter: Error setting file pointer", GetLastError());
            if (!SetEndOfFile(op.handle)) WriterExit(u"StrellHandleWriter: Error setting EOF", GetLastError());
            if (trace.IsActive()) trace.Report(IoAction::EofSend, IoPhase::Done, 0);
          }
          return;
        }
      }
    }
    if (meter.bytesSum >= DataRateMeter::kMinimum && meter.nsSum >= DataRateMeter::kMinimum && meter.changed) {
      RefPtr<QtDataRate> rate = meter.MakeQtDataRate();
      if (rate) PutQuantum(m_rateOut, rate);
    }
    if (op.pending) {
      op.Wait(ctl, abortPort);
    } else {
      if (held)
        ctl->SetNeedFlush();
      else if (queue.Size())
        ctl->SetHaveWork();
      ctl->WaitInPort(dataPorts, 2, &abortPort, 1, nullptr, 0);
    }
  }
}
