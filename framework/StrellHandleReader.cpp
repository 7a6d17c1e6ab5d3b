/*
 * Turns a handle into a stream of quanta: it waits for one QtHandle, then repeats overlapped
 * reads, putting each block on m_dataOut and one QtEof last. A read that does not finish at once
 * is waited for through the controller. The end of data shows as a zero-byte success,
 * ERROR_HANDLE_EOF or ERROR_BROKEN_PIPE, and each of these leaves the loop the same way. Other
 * Win32 errors leave Run as an Exit exception, and then no QtEof is put.
 */
#include "framework/StrellHandleReader.h"

#include <algorithm>

#include "framework/QtOutPort.h"
#include "framework/ReadBlocks.h"
#include "framework/StrellHandleIo.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "framework/quanta/QtWithheldBytes.h"
#include "platform/Event.h"
#include "platform/File.h"

namespace {

[[noreturn]] void ReaderExit(SeqPtr<WCHAR> text, DWORD code) {
  throw StrellComponent::Exit(ErrCls::WinApi, code, text);
}

}  // namespace

StrellHandleReader::StrellHandleReader(uint64_t bufferSize)
    : m_handleIn(this),
      m_dataOut(this),
      m_ackOut(this),
      m_eofOut(this),
      m_countOut(this),
      m_bufferSize(std::max<uint64_t>(bufferSize, 1)) {}

void StrellHandleReader::Run() {
  StrellCtlST* ctl = GetController();
  if (m_idleIo) ctl->SetIdleIo(true);
  RefPtr<QtHandle> handle = WaitForHandle(ctl, m_handleIn);
  // The buffer of a read is declared before the operation: however the run
  // ends, a pending read is cancelled and waited for before its buffer goes.
  RefPtr<QtBytes> bytes;
  StrellOverlappedOp op;
  op.handle = handle->Get();
  // FILE_TYPE_UNKNOWN is a valid answer as well as the failure value. Only the last error tells
  // them apart, so a stale one is cleared first.
  SetLastError(0);
  const DWORD type = GetFileType(op.handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != 0)
    ReaderExit(u"StrellHandleReader: Error getting file type", GetLastError());
  const bool disk = type == FILE_TYPE_DISK;
  op.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!op.event.Valid()) ReaderExit(u"StrellHandleReader: Error creating read event", GetLastError());
  op.ov.hEvent = op.event.Get();
  IoTraceReporter trace(this, ctl->GetDebugger(), IoObjectKind::Handle);
  // ReadFile takes a 32-bit count, so a bufferSize of 5 GiB asks for 4294967295 bytes.
  const DWORD ask = static_cast<DWORD>(std::min<uint64_t>(m_bufferSize, 0xFFFFFFFFu));

  uint64_t total = 0;
  SpareReadBlock spare;
  for (;;) {
    bytes = RefPtr<QtBytes>(m_withheld ? new QtWithheldBytes : new QtBytes);
    datavect<unsigned char>& v = bytes->GetWritable();
    // The block is read into as it comes from the allocator (or wiped from
    // the last small read): zeroing up to 256 KiB per read would cost more
    // than a small read itself.
    unsigned char* block = spare.Take(ask);
    v.Attach(block, 0, ask);
    if (trace.IsActive()) trace.Report(IoAction::DataRecv, IoPhase::Started, ask);
    // An overlapped disk read takes its position from the operation, not the file pointer: after
    // two reads of 4096 bytes the third starts at 8192.
    if (disk) op.SetOffset(total);
    DWORD n = 0;
    bool ended = false;
    if (ReadFile(op.handle, block, ask, &n, &op.ov)) {
      ended = n == 0;
    } else {
      const DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        op.pending = true;
        op.Wait(ctl, nullptr);
        op.pending = false;
        if (!GetOverlappedResult(op.handle, &op.ov, &n, FALSE)) {
          const DWORD e2 = GetLastError();
          if (e2 != ERROR_HANDLE_EOF && e2 != ERROR_BROKEN_PIPE) ReaderExit(u"StrellHandleReader: Error reading data", e2);
          ended = true;
        } else if (n == 0) {
          continue;  // nothing read; not the end
        }
      } else if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) {
        ended = true;
      } else if (err == 0) {
        ended = n == 0;
      } else {
        ReaderExit(u"StrellHandleReader: Error reading data", err);
      }
    }
    if (ended) break;
    if (trace.IsActive()) trace.Report(IoAction::DataRecv, IoPhase::Done, n);
    total += n;
    if (ctl->IsLinked(static_cast<const OutPort*>(&m_countOut)))
      PutQuantum(m_countOut, RefPtr<QtBytesCount>(new QtBytesCount(total)));
    v.detach();
    v.Attach(block, n, ask);  // the count becomes n, nothing is zeroed
    spare.Compact(v);
    PutQuantum(m_dataOut, bytes);
    if (m_waitForAck) WaitForAck(bytes);
    // The reader's own reference goes before the wait below, so it does not keep the block alive
    // meanwhile.
    bytes.Reset();
    if (m_readWhenIdle && !disk) {
      ctl->SetNeedFlush();
      ctl->WaitInPort(nullptr, 0);
    }
  }
  if (trace.IsActive()) trace.Report(IoAction::EofRecv, IoPhase::Done, 0);
  PutQuantum(m_eofOut, RefPtr<QtEof>(new QtEof));
}

// Uses a port pair made for this one block, which goes away on return, so a late trigger cannot
// acknowledge a later block.
void StrellHandleReader::WaitForAck(const RefPtr<QtBytes>& data) {
  StrellCtlST* ctl = GetController();
  AutoInPort<QtTrigger> ackIn(this);
  RefPtr<QtOutPort<QtTrigger>> ackOut(new QtOutPort<QtTrigger>);
  StrellLinks links;
  links.Add(ackOut.Get(), &ackIn);
  // The link must stand before the QtDataAck goes out, since the receiver may answer as soon as it
  // has it.
  ctl->AddLinks(links);
  PutQuantum(m_ackOut, RefPtr<QtDataAck>(new QtDataAck(data, ackOut)));
  InPort* p = &ackIn;
  for (;;) {
    RefPtr<Quantum> q = ctl->WaitQuantum(&p, 1);
    if (q.DynCast<QtTrigger>()) break;
  }
}
