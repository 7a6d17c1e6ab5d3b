/*
 * Receives from a socket with one overlapped operation at a time and passes the data on in blocks
 * until the peer ends the stream. The run begins with one start quantum, which may bring bytes
 * received earlier; these go out first. After that each pass takes up a new rate limit, then
 * either checks the outstanding receive or starts another. Receives that finish at once and those
 * that finish later go through the same completion step, which counts, throttles and forwards the
 * block.
 */
#include "net/StrellSocketReader.h"

#include <algorithm>

#include "framework/StrellCtlST.h"
#include "framework/StrellTrace.h"
#include "framework/QuantaStore.h"
#include "framework/ReadBlocks.h"
#include "net/SocketIo.h"
#include "platform/Event.h"

namespace {

[[noreturn]] void ReaderExit(SeqPtr<WCHAR> text, uint64_t code) { throw StrellComponent::Exit(ErrCls::WinApi, code, text); }

}  // namespace

StrellSocketReader::StrellSocketReader() : StrellSocketReader(0x4000) {}

// The size is held between 1 and 0xFFFFFFFF because WSABUF carries a 32-bit length and a receive
// of 0 bytes would look like the end of the stream.
StrellSocketReader::StrellSocketReader(uint64_t recvSize)
    : m_socketIn(this),
      m_socketReaderIn(this),
      m_bandwidthIn(this, QuantaStore::kKeepNewest),
      m_dataOut(this),
      m_eofOut(this),
      m_countOut(this),
      m_recvSize(std::min<uint64_t>(std::max<uint64_t>(recvSize, 1), 0xFFFFFFFFu)) {}

void StrellSocketReader::Forward(const RefPtr<QtBytes>& data) { PutQuantum(m_dataOut, data); }

void StrellSocketReader::Run() {
  StrellCtlST* ctl = GetController();
  InPort* startPorts[2] = {&m_socketIn, &m_socketReaderIn};
  RefPtr<Quantum> first = ctl->WaitQuantum(startPorts, 2);
  // Only one start quantum is used; both start ports are closed, whichever of them delivered it.
  ctl->UnlinkAndClear(startPorts, 2);
  RefPtr<QtSocket> socket = first.DynCast<QtSocket>();
  // Handed-over bytes count towards the total and precede anything read here, which keeps the
  // stream in order. If the end of stream was handed over too, the socket is not read at all.
  if (RefPtr<QtSocketReader> handOver = first.DynCast<QtSocketReader>()) {
    socket = handOver->m_socket;
    if (handOver->m_socketData && handOver->m_socketData->GetData().size()) {
      m_total += handOver->m_socketData->GetData().size();
      if (ctl->IsLinked(static_cast<const OutPort*>(&m_countOut)))
        PutQuantum(m_countOut, RefPtr<QtBytesCount>(new QtBytesCount(m_total)));
      Forward(handOver->m_socketData);
    }
    if (handOver->m_socketEof) {
      PutQuantum(m_eofOut, handOver->m_socketEof);
      return;
    }
  }
  if (!socket) return;

  // Declared before the operation: freed after it ends.
  SpareReadBlock spare;
  RefPtr<QtBytes> block;
  SocketOverlappedOp op;
  op.socket = socket->Get();
  op.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!op.event.Valid()) ReaderExit(u"StrellSocketReader: Error creating receive event", GetLastError());
  op.ov.hEvent = op.event.Get();
  IoTraceReporter trace(this, ctl->GetDebugger(), IoObjectKind::Socket);
  uint64_t nextSize = m_recvSize;
  bool limited = false;

  // A finished receive: 0 bytes is the end of the stream.
  auto received = [&](DWORD n) -> bool {
    if (n == 0) {
      if (trace.IsActive()) trace.Report(IoAction::EofRecv, IoPhase::Done, 0);
      PutQuantum(m_eofOut, RefPtr<QtEof>(new QtEof));
      return false;
    }
    if (trace.IsActive()) trace.Report(IoAction::DataRecv, IoPhase::Done, n);
    datavect<unsigned char>& v = block->GetWritable();
    // The receive wrote the first n bytes; the rest of the block was never
    // written, so the count is cut without wiping it.
    v.s_ = n;
    spare.Compact(v);
    m_total += n;
    if (ctl->IsLinked(static_cast<const OutPort*>(&m_countOut)))
      PutQuantum(m_countOut, RefPtr<QtBytesCount>(new QtBytesCount(m_total)));
    if (limited) {
      // The time is taken before the limiter is asked, so the pause runs from the completion.
      // Consume() also sets the size of the next receive. The loop checks the clock again because
      // a wait may return early, and the block is forwarded only after the pause.
      const uint64_t done = Now();
      uint64_t chunk = nextSize;
      const uint32_t pause = m_limit.Consume(n, &chunk);
      nextSize = std::max<uint64_t>(std::min<uint64_t>(chunk, 0xFFFFFFFFu), 1);
      while (pause && Now() < done + pause) {
        ctl->AddTimer(done + pause, TimerType::Hard);
        ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
      }
    }
    RefPtr<QtBytes> out = block;
    block.Reset();
    Forward(out);
    return true;
  };

  for (;;) {
    // A new limit governs the next receive; one already under way keeps its buffer and length. A
    // rate of 0 switches the limit off and restores the full receive size.
    if (RefPtr<QtBandwidthCtrl> bw = m_bandwidthIn.Pop().DynCast<QtBandwidthCtrl>()) {
      m_limit.Set(bw->m_sharingId, bw->m_maxBytesPerSecond, m_recvSize);
      limited = bw->m_maxBytesPerSecond != 0;
      nextSize = m_recvSize;
      if (limited) m_limit.GetChunkSize(&nextSize);
      nextSize = std::max<uint64_t>(std::min<uint64_t>(nextSize, 0xFFFFFFFFu), 1);
    }
    if (op.pending) {
      if (op.StillPending()) {
        ctl->AddWaitObject(op.event.Get(), SeqPtr<WCHAR>(), 0);
        ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
        // Returning to the top of the loop lets a changed bandwidth limit be seen before the
        // receive is checked again.
        continue;
      }
      op.pending = false;
      DWORD n = 0, flags = 0;
      // The wait flag is FALSE because the operation is already known to be finished. An
      // incomplete status here contradicts that check and gets its own error text.
      if (!WSAGetOverlappedResult(op.socket, &op.ov, &n, FALSE, &flags)) {
        const int err = WSAGetLastError();
        if (err == WSA_IO_INCOMPLETE || err == WSA_IO_PENDING)
          ReaderExit(u"StrellSocketReader: Unexpected error from WSAGetOverlappedResult()", static_cast<uint64_t>(err));
        ReaderExit(u"StrellSocketReader: Error receiving bytes", static_cast<uint64_t>(err));
      }
      if (!received(n)) return;
      continue;
    }
    block = RefPtr<QtBytes>(new QtBytes);
    {
      // The receive overwrites the block: it is not zero-filled first.
      block->GetWritable().Attach(spare.Take(nextSize), nextSize, nextSize);
    }
    if (trace.IsActive()) trace.Report(IoAction::DataRecv, IoPhase::Started, nextSize);
    WSABUF buf{static_cast<ULONG>(nextSize), reinterpret_cast<CHAR*>(block->GetWritable().p_)};
    DWORD n = 0, flags = 0;
    // A return of 0 means the receive is already complete and n is valid, so the block is handled
    // without waiting for the event.
    if (WSARecv(op.socket, &buf, 1, &n, &flags, &op.ov, nullptr) == 0) {
      if (!received(n)) return;
      continue;
    }
    const int err = WSAGetLastError();
    if (err != WSA_IO_PENDING) ReaderExit(u"StrellSocketReader: Error receiving bytes", static_cast<uint64_t>(err));
    // From here the system owns the buffer and the OVERLAPPED until completion; the flag keeps the
    // loop from starting a second receive or replacing the block.
    op.pending = true;
  }
}
