/*
 * Sends queued byte blocks over a socket with one overlapped send at a time, then shuts down the
 * sending side and waits until the peer has taken note. Each pass of the main loop handles an
 * abort, a new rate limit and the state of the running operation before it gathers more data.
 * Bytes stay in the queue until their send completes, since the send may point straight into it.
 * One event serves first the sends and later the close notification, so the shutdown begins only
 * when no send is pending and the queue is empty. During that last phase the system's TCP table is
 * polled as a second sign of success.
 */
#include "net/StrellSocketWriter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "framework/BytesQueue.h"
#include "framework/DataRateMeter.h"
#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellTrace.h"
#include "net/SocketIo.h"
#include "platform/Event.h"

namespace {

[[noreturn]] void WriterExit(SeqPtr<WCHAR> text, uint64_t code, ErrCls cls = ErrCls::WinApi) {
  throw StrellComponent::Exit(cls, code, text);
}

// Fills a table by the size the call asks for, growing while it asks for
// more; the buffer is wiped before it goes.
template <class Table>
bool ReadTable(DWORD (*get)(Table*, PULONG, BOOL), ULONG grow, std::vector<unsigned char>& buffer) {
  ULONG size = 0;
  // The first call passes no buffer just to learn the size, so ERROR_INSUFFICIENT_BUFFER is the
  // expected answer and any other result gives up.
  if (get(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
  for (;;) {
    buffer.assign(size, 0);
    ULONG need = size;
    const DWORD rc = get(reinterpret_cast<Table*>(buffer.data()), &need, FALSE);
    if (rc == 0) return true;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return false;
    // Connections may open between two calls, so the retry adds slack to the size reported: a need
    // of 5000 with grow 1000 allocates 6000 bytes.
    size = need + grow;
  }
}

void Wipe(std::vector<unsigned char>& v) {
  // The volatile pointer keeps the compiler from dropping writes to memory that is about to be
  // freed.
  volatile unsigned char* p = v.data();
  for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
}

}  // namespace

StrellSocketWriter::StrellSocketWriter() : StrellSocketWriter(0x4000, 0x4000) {}

// Both sizes end up between 1 and 0xFFFFFFFF, the range of a WSABUF length, and the largest send
// is never below the normal one: sizes 0x8000 and 0x4000 give 0x8000 for both.
StrellSocketWriter::StrellSocketWriter(uint64_t sendSize, uint64_t largestSend)
    : m_socketIn(this),
      m_dataIn(this),
      m_eofIn(this),
      m_abortIn(this),
      m_bandwidthIn(this, QuantaStore::kNeverFull | QuantaStore::kKeepNewest),
      m_errorIn(this, QuantaStore::kDropAll),
      m_rateOut(this),
      m_countOut(this),
      m_sendSize(std::min<uint64_t>(std::max<uint64_t>(sendSize, 1), 0xFFFFFFFFu)),
      m_largestSend(std::min<uint64_t>(std::max({sendSize, largestSend, uint64_t{1}}), 0xFFFFFFFFu)) {}

// Finds the connection's row in the system's TCP table and returns its state, or 0 if the row or
// the table cannot be had. Real states start at 1, so 0 is free for that. The address pair is read
// from the socket on the first call only and kept in m_identity.
DWORD StrellSocketWriter::CheckTcpState(SOCKET s) {
  Identity& id = m_identity;
  if (id.state == 0) {
    SOCKADDR_STORAGE local{}, remote{};
    int ll = sizeof local, rl = sizeof remote;
    // Assume failure first: state 1 means the addresses could not be determined and is not
    // retried, 2 means IPv4 and 3 means IPv6. Every early way out of this block therefore leaves
    // 1.
    id.state = 1;
    if (getsockname(s, reinterpret_cast<SOCKADDR*>(&local), &ll) == 0 &&
        getpeername(s, reinterpret_cast<SOCKADDR*>(&remote), &rl) == 0 && local.ss_family == remote.ss_family) {
      if (local.ss_family == AF_INET) {
        SOCKADDR_IN a, b;
        std::memcpy(&a, &local, sizeof a);
        std::memcpy(&b, &remote, sizeof b);
        std::memcpy(id.localAddr, a.sin_addr.S_un.Byte, 4);
        std::memcpy(id.remoteAddr, b.sin_addr.S_un.Byte, 4);
        id.localPort = a.sin_port;
        id.remotePort = b.sin_port;
        id.state = 2;
      } else if (local.ss_family == AF_INET6) {
        SOCKADDR_IN6 a, b;
        std::memcpy(&a, &local, sizeof a);
        std::memcpy(&b, &remote, sizeof b);
        std::memcpy(id.localAddr, a.sin6_addr.u.Byte, 16);
        std::memcpy(id.remoteAddr, b.sin6_addr.u.Byte, 16);
        id.localScope = a.sin6_scope_id;
        id.remoteScope = b.sin6_scope_id;
        id.localPort = a.sin6_port;
        id.remotePort = b.sin6_port;
        id.state = 3;
      }
    }
  }
  std::vector<unsigned char> buffer;
  DWORD state = 0;
  if (id.state == 2 && ReadTable<MIB_TCPTABLE>(&GetTcpTable, 1000, buffer)) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries && !state; ++i) {
      const MIB_TCPROW& r = t->table[i];
      if (std::memcmp(&r.dwLocalAddr, id.localAddr, 4) == 0 && r.dwLocalPort == id.localPort &&
          std::memcmp(&r.dwRemoteAddr, id.remoteAddr, 4) == 0 && r.dwRemotePort == id.remotePort)
        state = r.dwState;
    }
  } else if (id.state == 3 && ReadTable<MIB_TCP6TABLE>(&GetTcp6Table, 2600, buffer)) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE*>(buffer.data());
    for (DWORD i = 0; i < t->dwNumEntries && !state; ++i) {
      const MIB_TCP6ROW& r = t->table[i];
      // Scope ids are compared as well, because the same link-local IPv6 address can exist on
      // several interfaces.
      if (std::memcmp(r.LocalAddr.u.Byte, id.localAddr, 16) == 0 && r.dwLocalScopeId == id.localScope &&
          r.dwLocalPort == id.localPort && std::memcmp(r.RemoteAddr.u.Byte, id.remoteAddr, 16) == 0 &&
          r.dwRemoteScopeId == id.remoteScope && r.dwRemotePort == id.remotePort)
        state = r.State;
    }
  }
  Wipe(buffer);
  return state;
}

void StrellSocketWriter::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtSocket> socket;
  {
    InPort* p = &m_socketIn;
    while (!socket) socket = ctl->WaitQuantum(&p, 1).DynCast<QtSocket>();
  }
  BytesQueue queue;
  // A send that spans several queued blocks is gathered here: kept from one
  // send to the next, and never zero-filled, since the copy overwrites it.
  datavect<unsigned char> gather;
  SocketOverlappedOp op;  // after the queue and the gather buffer: a pending send is cancelled before its bytes go
  op.socket = socket->Get();
  op.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!op.event.Valid()) WriterExit(u"StrellSocketWriter: Error creating send event", GetLastError());
  op.ov.hEvent = op.event.Get();
  IoTraceReporter trace(this, ctl->GetDebugger(), IoObjectKind::Socket);
  DataRateMeter meter;
  meter.Reset();
  uint64_t sendSize = m_sendSize, largest = m_largestSend;
  uint32_t poll = 250;
  bool limited = false, eofSent = false;
  uint64_t eofDeadline = 0, total = 0;
  InPort* dataPorts[2] = {&m_dataIn, &m_eofIn};
  InPort* abortPort = &m_abortIn;

  auto sent = [&](DWORD n) {
    meter.AddSample(n);
    if (trace.IsActive()) trace.Report(IoAction::DataSend, IoPhase::Done, n);
    // Only the bytes reported as sent leave the queue; after a partial send the rest stays at the
    // front and goes out next.
    queue.Skip(n);
  };
  auto eofDone = [&] {
    if (trace.IsActive()) trace.Report(IoAction::EofSend, IoPhase::Done, 0);
  };

  for (;;) {
    if (m_abortIn.Size()) {
      // The system may still be reading the queue or the gather buffer, so the pending send has to
      // end before the run returns and frees them.
      op.CancelAndWait();
      return;
    }
    if (meter.enabled && !ctl->IsLinked(static_cast<const OutPort*>(&m_rateOut))) meter.enabled = false;
    if (RefPtr<QtBandwidthCtrl> bw = m_bandwidthIn.Pop().DynCast<QtBandwidthCtrl>()) {
      // A rate of 0 lifts the limit. The limiter can shrink the largest send, and the normal size
      // then follows it down; both stay at least 1 so that a send makes progress.
      m_limit.Set(bw->m_sharingId, bw->m_maxBytesPerSecond, m_largestSend);
      limited = bw->m_maxBytesPerSecond != 0;
      largest = m_largestSend;
      if (limited) m_limit.GetChunkSize(&largest);
      largest = std::max<uint64_t>(largest, 1);
      sendSize = std::min(largest, m_sendSize);
    }
    bool waitEvent = false;
    // The two conditions exclude each other: a send starts only before the shutdown, and the
    // shutdown only without a pending send. So the shared event has one meaning at a time.
    if (op.pending || eofSent) {
      // A finished send shows in its OVERLAPPED: no wait call for it.
      const bool signalled = (op.pending && !op.StillPending()) || WaitForSingleObject(op.event.Get(), 0) == WAIT_OBJECT_0;
      if (op.pending) {
        if (signalled) {
          op.pending = false;
          DWORD n = 0, flags = 0;
          if (!WSAGetOverlappedResult(op.socket, &op.ov, &n, FALSE, &flags))
            WriterExit(u"StrellSocketWriter: Error sending bytes", static_cast<uint64_t>(WSAGetLastError()));
          sent(n);
        } else {
          waitEvent = true;
        }
      } else if (signalled) {
        // This call also resets the event and fetches the error code of the close. FD_CLOSE is the
        // only event selected here, so a signal without it is reported as an error.
        WSANETWORKEVENTS events;
        std::memset(&events, 0, sizeof events);
        if (WSAEnumNetworkEvents(op.socket, op.event.Get(), &events) != 0)
          WriterExit(u"StrellSocketWriter: The Windows function WSAEnumNetworkEvents() failed",
                     static_cast<uint64_t>(WSAGetLastError()));
        if (!(events.lNetworkEvents & FD_CLOSE))
          WriterExit(u"StrellSocketWriter: Expected to find FD_CLOSE among network events", 0, ErrCls::Strell);
        if (events.iErrorCode[FD_CLOSE_BIT] != 0)
          WriterExit(u"StrellSocketWriter: Error sending EOF", static_cast<uint64_t>(events.iErrorCode[FD_CLOSE_BIT]));
        eofDone();
        return;
      } else {
        const DWORD state = CheckTcpState(op.socket);
        // FIN_WAIT2 means the peer has acknowledged the end of the stream, and TIME_WAIT that both
        // sides have closed. Either is enough, so a peer that keeps its own sending side open does
        // not hold the writer up.
        if (state == MIB_TCP_STATE_FIN_WAIT2 || state == MIB_TCP_STATE_TIME_WAIT) {
          eofDone();
          return;
        }
        if (Now() >= eofDeadline) {
          if (trace.IsActive()) trace.Report(IoAction::EofSend, IoPhase::TimedOut, 0);
          WriterExit(u"StrellSocketWriter: Sending EOF has timed out", 8, ErrCls::Strell);
        }
        waitEvent = true;
      }
    }
    if (!waitEvent && !eofSent) {
      // Gather up to the send size, in put order; an end of stream stays.
      while (queue.Size() < sendSize) {
        uint64_t index = ~uint64_t(0);
        // The peek names the port whose quantum comes next: index 0 is data, 1 is the end of
        // stream. Stopping at anything but 0 keeps an end of stream behind the data put before it.
        if (!ctl->PeekQuantum(dataPorts, 2, &index) || index != 0) break;
        RefPtr<QtBytes> bytes = m_dataIn.Pop().DynCast<QtBytes>();
        if (!bytes) break;
        // An empty block has already been taken from the port; it is dropped and ends this round
        // of gathering.
        if (bytes->GetData().size() == 0) break;
        queue.Append(bytes);
      }
      if (queue.Size()) {
        uint64_t len = queue.Size();
        if (len > sendSize) {
          // With no room above the send size the length is cut exactly. Otherwise it is rounded up
          // to a block boundary, which avoids splitting a block: with send size 16384, largest
          // 65536 and blocks of 10000, covered goes 10000, 20000 and the send takes 20000. A
          // single block of 100000 is cut to 65536.
          if (sendSize == largest) {
            len = largest;
          } else {
            uint64_t covered = 0;
            while (covered < sendSize) covered += queue.GetBoundSize(covered);
            len = std::min(covered, largest);
          }
        }
        SeqPtr<unsigned char> view;
        // When the first block alone holds enough bytes it is sent in place; copying is needed
        // only for a send that spans blocks.
        if (queue.GetBoundSize(0) >= len) {
          view = queue.Peek(len, 0);
        } else {
          if (gather.capacity() < len && gather.reserve(len)) throw std::bad_alloc();
          view = SeqPtr<unsigned char>(gather.p_, queue.CopyFront(len, gather.p_));
        }
        if (trace.IsActive()) trace.Report(IoAction::DataSend, IoPhase::Started, view.size());
        if (meter.enabled) meter.Start();
        total += view.size();
        if (ctl->IsLinked(static_cast<const OutPort*>(&m_countOut)))
          PutQuantum(m_countOut, RefPtr<QtBytesCount>(new QtBytesCount(total)));
        // The pause comes before the send, and the chunk size from Consume() applies to the next
        // send, as this view is already fixed. The abort port is watched meanwhile; returning
        // there needs no cancel because no send is running.
        if (limited) {
          const uint64_t start = Now();
          uint64_t chunk = largest;
          const uint32_t pause = m_limit.Consume(view.size(), &chunk);
          largest = std::max<uint64_t>(chunk, 1);
          while (pause && Now() < start + pause) {
            ctl->AddTimer(start + pause, TimerType::Hard);
            ctl->WaitInPort(nullptr, 0, &abortPort, 1, nullptr, 0);
            if (m_abortIn.Size()) return;
          }
        }
        sendSize = std::min(largest, m_sendSize);
        WSABUF buf{static_cast<ULONG>(view.size()), const_cast<CHAR*>(reinterpret_cast<const CHAR*>(view.data()))};
        DWORD n = 0;
        // A return of 0 means the send has completed and its bytes can be released at once.
        // WSA_IO_PENDING leaves the view in use until a later pass finds the operation finished.
        if (WSASend(op.socket, &buf, 1, &n, 0, &op.ov, nullptr) == 0) {
          sent(n);
        } else {
          const int err = WSAGetLastError();
          if (err != WSA_IO_PENDING) WriterExit(u"StrellSocketWriter: Error sending bytes", static_cast<uint64_t>(err));
          op.pending = true;
        }
      }
      uint64_t next = ~uint64_t(0);
      // The end of stream is taken only when it is next in order, the queue is empty and no send
      // is running; otherwise shutdown() would come ahead of data still to be sent.
      if (!queue.Size() && !op.pending && ctl->PeekQuantum(dataPorts, 2, &next) && next == 1) {
        m_eofIn.Pop();
        if (trace.IsActive()) trace.Report(IoAction::EofSend, IoPhase::Started, 0);
        // A send that completed at once leaves the event signalled. Without the reset the next
        // pass would take that for a network event and fail for want of FD_CLOSE.
        ResetEvent(op.event.Get());
        if (WSAEventSelect(op.socket, op.event.Get(), FD_CLOSE) != 0)
          WriterExit(u"StrellSocketWriter: The Windows function WSAEventSelect() failed",
                     static_cast<uint64_t>(WSAGetLastError()));
        if (shutdown(op.socket, SD_SEND) != 0)
          WriterExit(u"StrellSocketWriter: The Windows function shutdown() failed", static_cast<uint64_t>(WSAGetLastError()));
        eofSent = true;
        eofDeadline = Now() + m_eofTimeout;
        continue;  // look at the outcome at once
      }
    }
    if (meter.bytesSum >= DataRateMeter::kMinimum && meter.nsSum >= DataRateMeter::kMinimum && meter.changed) {
      if (RefPtr<QtDataRate> rate = meter.MakeQtDataRate()) PutQuantum(m_rateOut, rate);
    }
    if (eofSent) {
      ctl->AddTimer(eofDeadline, TimerType::Soft);
      // State 1 means the table cannot be searched for this connection, so only the event and the
      // deadline remain. Otherwise the polling interval grows from 250 through 500 and 1000 to
      // 2000 and stays there.
      if (m_identity.state != 1) {
        ctl->AddTimerIn(poll, TimerType::Soft);
        if (poll < 2000) poll *= 2;
      }
    }
    // While an operation runs the data ports are not waited on, since nothing is gathered until it
    // ends; new blocks remain in the in-ports.
    if (op.pending || eofSent) {
      ctl->AddWaitObject(op.event.Get(), SeqPtr<WCHAR>(), 0);
      ctl->WaitInPort(nullptr, 0, &abortPort, 1, nullptr, 0);
    } else {
      // Bytes may be left over from a block larger than one send. Announcing work keeps the wait
      // from idling until new data arrives while these could already go out.
      if (queue.Size()) ctl->SetHaveWork();
      ctl->WaitInPort(dataPorts, 2, &abortPort, 1, nullptr, 0);
    }
  }
}
