// One FTP data transfer of a bridge session: the data connection, the file
// copy both ways (pipelined READs, one WRITE at a time) with newline
// conversion in ASCII mode, the directory listings, and the end that closes
// the SFTP handle.
#include <vector>

#include "base/TextConv.h"
#include "base/TextPattern.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "platform/Time.h"
#include "platform/Winsock.h"
#include "sftp/codec/SftpLongName.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpData.h"
#include "sftp/messages/QtSftpName.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRead.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpWrite.h"
#include "ssh/client/ConvertNewlines.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"

using namespace FtpBridgeText;
using namespace SshClient::FtpBridge;
using FtpTransfer = StrellFtpBridge::FtpTransfer;
using FtpReply = StrellFtpBridge::FtpReply;

namespace {

// Goes out as the offset of each text mode READ and WRITE. Retr and Stor still advance their own
// offset in that mode, but do not send it.
constexpr uint64_t kTextOffset = 0x7FFFFFFFFFFFFFFFULL;

const SeqPtr<unsigned char> kCrLf(reinterpret_cast<const unsigned char*>("\r\n"), 2);

SeqPtr<unsigned char> Bytes(const NText& t) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(t.data()), t.size());
}

// Works on a copy, as the source block is const and belongs to the quantum that brought it. carry
// holds what one block leaves undecided for the next, such as a CR whose LF opens the following
// block, so one carry must serve a whole transfer, in order, and be flushed by the caller at the
// end.
RefPtr<QtBytes> Converted(const QtBytes& data, datavect<unsigned char>& carry, SeqPtr<unsigned char> from,
                          SeqPtr<unsigned char> to) {
  RefPtr<QtBytes> out(new QtBytes);
  const SeqPtr<unsigned char> d = data.GetData();
  datavect<unsigned char>& w = out->GetWritable();
  w.resize(d.size());
  if (d.size()) memcpy(w.p_, d.data(), d.size());
  ConvertNewlines(w, carry, from, to);
  return out;
}

// The client connected from the control connection's client address.
bool SameHost(const NetAddress& a, const NetAddress& b) { return a.Equals(b, 1); }

}  // namespace

FtpTransfer::FtpTransfer(const StrellFtpBridgeCommon& common, const RefPtr<Instr>& instr)
    : StrellFtpBridgeCommon(common),
      m_readerError(this),
      m_writerError(this),
      m_dataIn(this),
      m_dataInEof(this),
      m_abort(this),
      m_sftpReplies(this),
      m_accepted(this),
      m_socket(this),
      m_openError(this),
      m_dataOut(this),
      m_dataOutEof(this),
      m_ctrlOut(this),
      m_sftpRequests(this),
      m_replyPorts(this),
      m_instr(instr) {
  m_orphanMode = OrphanMode::ExitImmediately;
}

FtpTransfer::~FtpTransfer() {
  m_remoteAddress.Clear();
  m_localAddress.Clear();
}

// --- run -----------------------------------------------------------------------------------------

void FtpTransfer::Run() {
  StrellCtlST& ctl = *GetController();
  // The helpers end a transfer from any depth by throwing the final FtpReply, which is put on the
  // control side below. Successful transfers put their own 226 and return, so both ways meet at
  // the common end.
  try {
    const RefPtr<QtSocket> socket = OpenDataConnection();
    SetUpDataPath(socket);
    {
      // Hands out a port linked to m_sftpReplies, over which the SFTP replies come back to this
      // transfer. It must go out before the first request is sent, or a reply would have no way
      // here.
      RefPtr<QtOutPort<QtSftpPacket>> port(new QtOutPort<QtSftpPacket>);
      StrellLinks l;
      l.Add(port.Get(), &m_sftpReplies);
      ctl.AddLinks(l);
      PutQuantum(m_replyPorts, port);
    }
    switch (m_instr->m_cmd) {
      case Instr::Nlst:
      case Instr::List:
        List();
        break;
      case Instr::Retr:
        Retr();
        break;
      default:
        Stor();
        break;
    }
  } catch (const FtpReply& reply) {
    PutQuantum(m_ctrlOut, reply.m_reply);
  }

  // The end, after the final reply however the transfer went: close the
  // handle without awaiting the reply, take nothing more in, let the writer
  // finish. An unexpected exception skips it: it ends the control connection
  // and with it the SFTP session, whose handles the server then closes.
  Send(kSftpClose, RefPtr<QuantumS>(new QtSftpClose(m_instr->m_handle)));
  for (InPort* in : datavect<InPort*>(GetInPorts()))
    if (in != &m_writerError) ctl.UnlinkAndClear(in);
  // List and Stor depend on this EOF, as they return without having sent one.
  PutQuantum(m_dataOutEof, RefPtr<QtEof>(new QtEof));
  // Fixed once before the loop, so that wake-ups do not lengthen the grace period.
  const uint64_t deadline = GetTickCount64() + kWriterGraceMs;
  try {
    while (GetTickCount64() < deadline) {
      // An error from the writer just ends the wait. It is not reported, because the final reply
      // has already been put.
      if (ctl.HasInput(&m_writerError)) break;
      ctl.AddTimer(deadline, TimerType::Soft);
      InPort* w = &m_writerError;
      ctl.WaitInPort(&w, 1);
    }
  } catch (const WaitAbandoned&) {
  }
}

// Waits for the data socket, which comes in on m_socket or, from a listener, on m_accepted, and
// records the peer in m_remoteAddress. An error, a passive timeout or an abort leaves by throwing
// an FtpReply.
RefPtr<QtSocket> FtpTransfer::OpenDataConnection() {
  StrellCtlST& ctl = *GetController();
  // One deadline for all turns of the loop, so connections from refused hosts cannot extend it.
  const uint64_t deadline = GetTickCount64() + kOpenTimeoutMs;
  const Instr& in = m_instr.GetRef();
  for (;;) {
    if (in.m_passive) ctl.AddTimer(deadline, TimerType::Hard);
    InPort* w[4] = {&m_openError, &m_socket, &m_accepted, &m_abort};
    if (!ctl.HasInput(w, 4)) ctl.WaitInPort(w, 4);
    InPort* sockets = &m_socket;
    InPort* accepted = &m_accepted;
    InPort* errors = &m_openError;
    // A ready socket is looked at before errors and aborts. An abort that arrived with it stays in
    // the port and is found by the transfer's first CheckAbort(true).
    if (RefPtr<Quantum> q = ctl.GetQuantum(&sockets, 1)) {
      m_remoteAddress = in.m_address;
      return RefPtr<QtSocket>(q.DynCast<QtSocket>());
    }
    if (RefPtr<Quantum> q = ctl.GetQuantum(&accepted, 1)) {
      auto* a = q.DynCast<QtAccepted>();
      NetAddress peer;
      peer.FromText(a->m_remoteHost ? a->m_remoteHost->AsSeq() : SeqPtr<WCHAR>(), a->m_remotePort);
      // Only the control connection's client may connect; another host's
      // connection is closed and the listener waits on.
      if (!SameHost(peer, m_setup->m_ctrl->m_clientAddress)) {
        RefPtr<FtpDataRefusedLog> e(new FtpDataRefusedLog);
        e->m_pasvAddress = in.m_address;
        e->m_remoteAddress = peer;
        Emit(e);
        continue;
      }
      m_remoteAddress = peer;
      return RefPtr<QtSocket>(a->m_s.Get());
    }
    RefPtr<Quantum> error = ctl.GetQuantum(&errors, 1);
    // On a timeout there is no quantum and e stays null, so the log gets an error made here and
    // the client the second 425 text. Active mode enters this branch only with a quantum from
    // m_openError.
    if (error || (in.m_passive && GetTickCount64() >= deadline)) {
      RefPtr<QtError> e(error.DynCast<QtError>());
      if (in.m_passive) {
        LogPasvExited(3);
        RefPtr<FtpDataAcceptFailedLog> log(new FtpDataAcceptFailedLog);
        log->m_pasvAddress = in.m_address;
        log->m_errorInfo.SetQtError(
            e ? e : MakeError(ErrCls::Strell, 0, u"StrellFtpBridge.FtpTransfer: Data connection failed to open in time"));
        Emit(log);
      } else {
        RefPtr<FtpDataConnectFailedLog> log(new FtpDataConnectFailedLog);
        log->m_remoteAddress = in.m_address;
        if (e) log->m_errorInfo.SetQtError(e);
        Emit(log);
      }
      if (e) throw FtpReply(425, "Error opening data connection");
      throw FtpReply(425, "Data connection failed to open in time");
    }
    // False because no data connection exists yet: an abort is logged as the end of passive
    // listening, or not at all in active mode, rather than as a closed connection.
    CheckAbort(false);
  }
}

void FtpTransfer::SetUpDataPath(const RefPtr<QtSocket>& socket) {
  StrellCtlST& ctl = *GetController();
  if (m_instr->m_passive) LogPasvExited(2);
  // Reader and writer are both set up whatever the direction. Stor takes its data from the
  // reader's ports, while Retr and the listings feed m_dataOut.
  StrellFtpBridge::AddSocketPair(ctl, socket, m_readerError, m_dataIn, m_dataInEof, m_writerError, m_dataOut,
                                 m_dataOutEof);
  SOCKADDR_STORAGE local;
  int length = sizeof local;
  if (getsockname(socket->m_s, reinterpret_cast<SOCKADDR*>(&local), &length) == 0)
    m_localAddress.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&local));
  m_connected = true;
  if (m_instr->m_passive) {
    RefPtr<FtpDataAcceptedLog> e(new FtpDataAcceptedLog);
    e->m_pasvAddress = m_instr->m_address;
    e->m_remoteAddress = m_remoteAddress;
    e->m_localAddress = m_localAddress;
    Emit(e);
  } else {
    RefPtr<FtpDataConnectedLog> e(new FtpDataConnectedLog);
    e->m_remoteAddress = m_remoteAddress;
    e->m_localAddress = m_localAddress;
    Emit(e);
  }
}

// --- shared operations ---------------------------------------------------------------------------

void FtpTransfer::CheckAbort(bool connected) {
  // Polls without waiting and returns if no abort is there; otherwise it does not return.
  StrellCtlST& ctl = *GetController();
  InPort* a = &m_abort;
  RefPtr<Quantum> q = ctl.GetQuantum(&a, 1);
  if (!q) return;
  if (connected)
    LogDataClosed(0, SshClient::ErrorInfo());
  else if (m_instr->m_passive)
    LogPasvExited(0);
  auto* abort = q.DynCast<QtFtpBridgeAbort>();
  // The one who asked for the abort may have supplied a port for the acknowledgement. It is linked
  // to a temporary output here and answered before the FTP replies go out.
  if (abort && abort->m_outSuccess) {
    AutoOutPort<QtSuccess> ack(this);
    ctl.LinkOutPort(&ack, abort->m_outSuccess.Get());
    PutQuantum(ack, RefPtr<QtSuccess>(new QtSuccess));
  }
  // An abort gives two replies in a fixed order: 426 for the broken-off transfer is put here, and
  // the 226 thrown next is put by Run's catch.
  PutQuantum(m_ctrlOut, MakeFtpReply(426, "Terminating transfer due to abort command"));
  throw FtpReply(226, "Transfer aborted");
}

// Polls for a writer failure and turns it into a 426. Callers check for an abort first, so an
// abort wins when both are present. Stor does not call this, as it sends nothing over the data
// connection.
void FtpTransfer::CheckWriterError() {
  StrellCtlST& ctl = *GetController();
  InPort* w = &m_writerError;
  RefPtr<Quantum> q = ctl.GetQuantum(&w, 1);
  if (!q) return;
  LogDataClosed(1, SshClient::ErrorInfo(RefPtr<QtError>(q.DynCast<QtError>())));
  throw FtpReply(426, "Error writing to data connection, aborting");
}

// Sends the EOF and waits until the writer is gone. The loop's one normal way out is
// WaitAbandoned, so Retr's 226 follows the end of the writer and not merely the queueing of the
// last block. An abort or a writer error still breaks the wait by throwing.
void FtpTransfer::FinishSending() {
  StrellCtlST& ctl = *GetController();
  PutQuantum(m_dataOutEof, RefPtr<QtEof>(new QtEof));
  try {
    for (;;) {
      InPort* keep = &m_writerError;
      InPort* wake = &m_abort;
      ctl.WaitInPort(&keep, 1, &wake, 1, nullptr, 0);
      CheckAbort(true);
      CheckWriterError();
    }
  } catch (const WaitAbandoned&) {
  }
}

// Reasons passed by the callers: 0 for an abort, 2 when a connection was accepted, 3 when
// accepting failed or ran out of time.
void FtpTransfer::LogPasvExited(int32_t reason) {
  RefPtr<FtpPasvExitedLog> e(new FtpPasvExitedLog);
  e->m_pasvAddress = m_instr->m_address;
  e->m_exitReason = reason;
  Emit(e);
}

// Reasons passed by the callers: 0 for an abort, 1 for an error on the data connection, 2 for a
// failed SFTP request, 3 for a completed transfer.
void FtpTransfer::LogDataClosed(int32_t reason, const SshClient::ErrorInfo& info) {
  RefPtr<FtpDataClosedLog> e(new FtpDataClosedLog);
  if (m_instr->m_passive) e->m_pasvAddress = m_instr->m_address;
  e->m_remoteAddress = m_remoteAddress;
  e->m_localAddress = m_localAddress;
  e->m_closeReason = reason;
  e->m_errorInfo = info;
  Emit(e);
}

void FtpTransfer::Send(uint8_t type, const RefPtr<QuantumS>& content) {
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  // The transfer leaves the id at 0 and does not look at it in replies. Retr and ListNames match
  // replies to requests purely by the order in which they were sent.
  p->m_id = 0;
  p->m_type = static_cast<SftpPacketType>(type);
  p->m_content = content;
  PutQuantum(m_sftpRequests, p);
}

// Does not wait: the result is null when no reply has arrived, and callers must test it.
RefPtr<QtSftpPacket> FtpTransfer::TakeReply() {
  InPort* r = &m_sftpReplies;
  return RefPtr<QtSftpPacket>(GetController()->GetQuantum(&r, 1).DynCast<QtSftpPacket>());
}

// Waits until one of the watched inputs has something or room can take a quantum, then handles
// aborts and, if asked, writer errors. Input on extra is left for the caller to take. A return
// does not promise that extra has input, so callers poll it and loop.
void FtpTransfer::WaitAndCheck(InPort* extra, bool writer, OutPort* room) {
  StrellCtlST& ctl = *GetController();
  InPort* w[3];
  uint64_t n = 0;
  w[n++] = &m_abort;
  if (writer) w[n++] = &m_writerError;
  if (extra) w[n++] = extra;
  if (!ctl.HasInput(w, n)) {
    OutPort* outs[1] = {room};
    ctl.WaitInPort(w, n, nullptr, 0, room ? outs : nullptr, room ? 1 : 0);
  }
  CheckAbort(true);
  if (writer) CheckWriterError();
}

// Does not return, and the callers rely on that. A reply that carries no status is reported with a
// default QtSftpStatus, so the log entry and the 451 have one to work with.
void FtpTransfer::FailStatus(const QtSftpPacket& reply, SeqPtr<char> prefix) {
  RefPtr<QtSftpStatus> status(QtSftpStatus::Cast(reply.m_content));
  if (!status) status = RefPtr<QtSftpStatus>(new QtSftpStatus);
  LogDataClosed(2, SshClient::ErrorInfo(status));
  throw FtpReply(MakeSftpErrorReply(451, status.GetRef(), prefix));
}

// Offers the bytes to the writer until it takes them.
void FtpTransfer::Offer(const RefPtr<QtBytes>& data) {
  StrellCtlST& ctl = *GetController();
  while (!ctl.TryPutQuantum(&m_dataOut, RefPtr<Quantum>(data.Get()))) WaitAndCheck(nullptr, true, &m_dataOut);
}

// --- file transfers ------------------------------------------------------------------------------

// Text mode: ASCII on a server of version 4 or later, which converts
// itself and takes no file positions. Convert: ASCII to a server whose
// newline is not the wire's CR LF. Chunk: the block size rounded up to the
// server's alignment, at most its largest request.
FtpTransfer::FileMode FtpTransfer::ModeOf() const {
  const Setup& setup = m_setup.GetRef();
  FileMode mode;
  mode.textMode = m_instr->m_ascii && setup.m_sftpVersion >= 4;
  mode.convert = m_instr->m_ascii &&
                 !(setup.m_newline.size() == 2 && setup.m_newline[0] == '\r' && setup.m_newline[1] == '\n');
  const uint64_t a = setup.m_requiredAlignment ? setup.m_requiredAlignment : 4096;
  const uint64_t m = setup.m_ioSize ? setup.m_ioSize : 32768;
  // With a block size of 10000 and the default alignment of 4096 this gives 3 * 4096 = 12288. A
  // block size of 40000 gives 40960, which the default limit then cuts to 32768.
  mode.chunk = (uint64_t(m_settings->m_sftpBlockSize) + a - 1) / a * a;
  if (mode.chunk > m) mode.chunk = m;
  // Stor needs a chunk above 0: with 0 its queue would count as full while empty, and it would
  // loop without taking any data.
  if (mode.chunk == 0) mode.chunk = a;
  return mode;
}

// Keeps several READs in flight but at most one block, pending, waiting for the writer. While
// pending is set no further reply is taken, so a slow client holds back the reading. Replies are
// taken in the order of the READs, which is what makes the running offset valid.
void FtpTransfer::Retr() {
  StrellCtlST& ctl = *GetController();
  const Setup& setup = m_setup.GetRef();
  const FileMode mode = ModeOf();
  const bool textMode = mode.textMode;
  const bool convert = mode.convert;
  const SshClient::Sftp::SftpSessionInfo::TransferPlan plan = setup.PlanTransfer(m_settings->m_sftpBlockSize);
  // Counts the READs beyond the first, since the send loop runs while outstanding <= depth: a
  // depth of 3 keeps four in flight, a depth of 0 keeps one.
  uint32_t depth = plan.count;
  uint32_t size = plan.length;
  const uint64_t chunk = mode.chunk;

  uint64_t offset = m_instr->m_offset;
  uint64_t outstanding = 0, received = 0;
  bool eof = false, resync = false;
  RefPtr<QtBytes> pending;
  datavect<unsigned char> carry;

  for (;;) {
    // READs still outstanding at the end of the file are abandoned here; Run unlinks the reply
    // port afterwards.
    if (eof && !pending) break;
    if (pending)
      WaitAndCheck(nullptr, true, &m_dataOut);
    else if (outstanding > depth || resync)
      WaitAndCheck(&m_sftpReplies, true);
    else {
      CheckAbort(true);
      CheckWriterError();
    }
    if (!eof && !resync)
      while (outstanding <= depth) {
        Send(kSftpRead, RefPtr<QuantumS>(new QtSftpRead(m_instr->m_handle, textMode ? kTextOffset : offset, size)));
        // Assumes that the READ will be answered in full. A short answer is put right below by
        // going back to the bytes actually received.
        offset += size;
        ++outstanding;
      }
    if (!pending) {
      if (RefPtr<QtSftpPacket> reply = TakeReply()) {
        --outstanding;
        const QtSftpData* data = QtSftpData::Cast(reply->m_content);
        if (resync) {
          // Replies to the READs sent before the short read ask for bytes
          // behind a gap: whatever they say (data, an end of file past the
          // gap, a failure) is dropped, and the gap is read again once the
          // last of them is in. Only a READ sent from the gap ends the file.
          if (!outstanding) {
            offset = m_instr->m_offset + received;
            resync = false;
          }
        } else if (!data) {
          // Status 1 is SFTP's end-of-file code and ends the file normally. Other replies without
          // data fail the transfer.
          if (QtSftpStatus::Cast(reply->m_content) && static_cast<uint32_t>(QtSftpStatus::Cast(reply->m_content)->m_statusCode) == 1)
            eof = true;
          else
            FailStatus(reply.GetRef(), "Error retrieving file, SFTP server sent ");
        } else {
          // The last block can carry data together with the end mark, so its bytes are still
          // counted and sent on.
          if (data->m_endOfFile) eof = true;
          const uint64_t n = data->m_data ? data->m_data->GetData().size() : 0;
          // Counts the server's bytes before newline conversion, because the position to resume
          // from is computed from it.
          received += n;
          if (n != size && !eof) {
            // A short read: one READ of the chunk size at a time from here.
            depth = 0;
            size = static_cast<uint32_t>(chunk);
            // Example from offset 0 with READs of 32768 at 0, 32768 and 65536: if the first
            // returns 1000 bytes, two replies are still due. Both are dropped, and reading resumes
            // at 1000. Text mode READs carry no real position, so there is no gap to go back to.
            if (!textMode) {
              if (outstanding)
                resync = true;
              else
                offset = m_instr->m_offset + received;
            }
          }
          // Replies dropped during a resync do not reach the converter, so carry sees the file's
          // bytes without gaps or repeats.
          if (n) pending = convert ? Converted(data->m_data.GetRef(), carry, Bytes(setup.m_newline), kCrLf) : data->m_data;
        }
      }
    }
    if (pending && ctl.TryPutQuantum(&m_dataOut, RefPtr<Quantum>(pending.Get()))) pending.Reset();
    // Bytes the converter held back at the end, such as a lone final CR, would otherwise be lost.
    // Clearing carry keeps them from being sent twice and lets the loop finish once pending is
    // taken.
    if (eof && !pending && carry.size()) {
      RefPtr<QtBytes> rest(new QtBytes);
      rest->GetWritable().resize(carry.size());
      memcpy(rest->GetWritable().p_, carry.p_, carry.size());
      carry.clear();
      pending = rest;
      if (ctl.TryPutQuantum(&m_dataOut, RefPtr<Quantum>(pending.Get()))) pending.Reset();
    }
  }
  FinishSending();
  LogDataClosed(3, SshClient::ErrorInfo());
  PutQuantum(m_ctrlOut, MakeFtpReply(226, "File retrieval complete, closing data connection"));
}

// Gathers data in a queue until a full chunk is there, writes it, and takes nothing more from the
// connection until the reply is in. The client is thus slowed to the server's pace. The loop ends
// when the input has ended and the queue has been written out.
void FtpTransfer::Stor() {
  StrellCtlST& ctl = *GetController();
  const Setup& setup = m_setup.GetRef();
  const FileMode mode = ModeOf();
  const bool textMode = mode.textMode;
  const bool convert = mode.convert;
  const uint64_t w = mode.chunk;

  uint64_t offset = m_instr->m_offset;
  bool outstanding = false, ended = false;
  RefPtr<QtError> readerError;
  BytesQueue queue;
  datavect<unsigned char> carry;
  // The order sets the index values tested below: 0 is an error, 1 is data, 2 is the end.
  InPort* data[3] = {&m_readerError, &m_dataIn, &m_dataInEof};

  for (;;) {
    if (outstanding) {
      WaitAndCheck(&m_sftpReplies, false);
    } else if (ended) {
      break;
    } else if (queue.Size() < w) {
      InPort* waits[4] = {&m_readerError, &m_dataIn, &m_dataInEof, &m_abort};
      if (!ctl.HasInput(waits, 4)) ctl.WaitInPort(waits, 4);
      CheckAbort(true);
    } else {
      CheckAbort(true);
    }
    if (!outstanding && !ended) {
      while (queue.Size() < w) {
        uint64_t index = 0;
        RefPtr<Quantum> q = ctl.GetQuantum(data, 3, &index);
        if (!q) break;
        if (index == 1) {
          RefPtr<QtBytes> bytes(q.DynCast<QtBytes>());
          queue.Append(convert ? Converted(bytes.GetRef(), carry, kCrLf, Bytes(setup.m_newline)) : bytes);
          continue;
        }
        // The error is kept rather than thrown, so that the data already received is written
        // before the transfer fails.
        if (index == 0) readerError = RefPtr<QtError>(q.DynCast<QtError>());
        if (carry.size()) queue.AppendCopy(SeqPtr<unsigned char>(carry.p_, carry.size()));
        carry.clear();
        ended = true;
        break;
      }
    }
    // A part block goes out only once the input has ended. With a chunk of 32768 and 40000 bytes
    // queued, 32768 are written now and the other 7232 wait for more data or the end.
    if (!outstanding && queue.Size() && (ended || queue.Size() >= w)) {
      const uint64_t n = queue.Size() < w ? queue.Size() : w;
      RefPtr<QtBytes> block = queue.GetQtBytes(n);
      Send(kSftpWrite, RefPtr<QuantumS>(new QtSftpWrite(m_instr->m_handle, textMode ? kTextOffset : offset, block)));
      // Stops at the largest offset instead of wrapping, which would send later blocks to the
      // start of the file.
      offset = offset + n < offset ? ~uint64_t(0) : offset + n;
      outstanding = true;
    }
    if (outstanding) {
      if (RefPtr<QtSftpPacket> reply = TakeReply()) {
        outstanding = false;
        const QtSftpStatus* s = QtSftpStatus::Cast(reply->m_content);
        // A WRITE succeeds only with a status reply of code 0; a reply of another kind counts as a
        // failure too.
        if (!s || static_cast<uint32_t>(s->m_statusCode) != 0) FailStatus(reply.GetRef(), "Error storing file, SFTP server sent ");
      }
    }
  }
  // The data ended with an error, a reset included: the client's upload is
  // not known to be complete. What was written stays, so REST or APPE can
  // carry on from there.
  if (readerError) {
    LogDataClosed(1, SshClient::ErrorInfo(readerError));
    throw FtpReply(426, "Error reading from data connection, aborting");
  }
  LogDataClosed(3, SshClient::ErrorInfo());
  PutQuantum(m_ctrlOut, MakeFtpReply(226, "File storing complete, closing data connection"));
}

// --- listings ------------------------------------------------------------------------------------

void FtpTransfer::List() {
  const uint32_t pipeline = m_settings->m_sftpPipelineDepth > 10 ? 10 : m_settings->m_sftpPipelineDepth;
  // For such a server one READDIR is in flight at a time, as the loop below sends depth + 1. Link
  // lookups still use the full pipeline.
  const uint32_t dirDepth = m_setup->m_serverIsGxsSshd ? 0 : pipeline;
  const bool longForm = m_instr->m_cmd == Instr::List;
  RefPtr<QtSftpReadDir> readdir(new QtSftpReadDir(m_instr->m_handle));
  bool dirEnd = false;
  uint64_t outstanding = 0;
  std::vector<RefPtr<QtSftpPacket>> replies;
  while (!dirEnd) {
    CheckAbort(true);
    CheckWriterError();
    while (outstanding <= dirDepth) {
      Send(kSftpReadDir, RefPtr<QuantumS>(readdir.Get()));
      ++outstanding;
    }
    while (outstanding) {
      RefPtr<QtSftpPacket> r = TakeReply();
      if (!r) break;
      replies.push_back(r);
      --outstanding;
    }
    if (replies.size() == 0) {
      WaitAndCheck(&m_sftpReplies, true);
      continue;
    }
    // ListNames may append READDIR replies to this vector while it runs. Hence the index, the size
    // read anew each turn, and r held as its own reference: iterators or a reference into the
    // vector could dangle after a reallocation.
    for (uint64_t i = 0; i < replies.size() && !dirEnd; ++i) {
      const RefPtr<QtSftpPacket> r = replies[i];
      const QtSftpNames* names = QtSftpNames::Cast(r->m_content);
      if (!names) {
        const QtSftpStatus* s = QtSftpStatus::Cast(r->m_content);
        if (s && static_cast<uint32_t>(s->m_statusCode) == 1)
          dirEnd = true;
        else
          FailStatus(r.GetRef(), "Error listing directory, SFTP server sent ");
        continue;
      }
      // Names that arrive together with the end mark are still listed by the call below.
      if (names->m_endOfList) dirEnd = true;
      ListNames(*names, longForm, pipeline, outstanding, replies);
    }
    replies.clear();
  }
  LogDataClosed(3, SshClient::ErrorInfo());
  PutQuantum(m_ctrlOut, MakeFtpReply(226, "Directory listing complete, closing data connection"));
}

// Filters the names of one READDIR reply, resolves symbolic links for the long form, and offers
// the lines as a single block. Link requests share the reply port with List's READDIRs, so List's
// counter and reply vector come in by reference and are updated here.
void FtpTransfer::ListNames(const QtSftpNames& names, bool longForm, uint32_t linkDepth, uint64_t& readdirOutstanding,
                            std::vector<RefPtr<QtSftpPacket>>& replies) {
  TextPattern pattern;
  if (!m_instr->m_pattern.empty()) pattern.Set(m_instr->m_pattern.AsSeq());
  std::vector<RefPtr<QtSftpName>> selected;
  if (names.m_names)
    for (uint64_t i = 0; i < names.m_names->Size(); ++i) {
      // The cast only allows a RefPtr to be held. Entries are not modified; a changed one is
      // replaced in selected by a new object.
      QtSftpName* n = const_cast<QtSftpName*>(names.m_names->At(i));
      // Later code uses m_fileName without testing it, so entries without a name must be dropped
      // here.
      if (!n || !n->m_fileName) continue;
      if (pattern.HasPattern() && pattern.Apply(n->m_fileName->AsSeq(), SeqCmpOrdinalNoCase).empty()) continue;
      selected.push_back(RefPtr<QtSftpName>(n));
    }

  if (longForm) {
    struct Symlink {
      size_t index;
      bool stat;
    };
    // A work list that grows while it is processed: next counts requests sent, done counts replies
    // handled. A link starts with a READLINK, and if that fails a STAT for it is appended. With
    // two links and one failed READLINK, done runs to 3.
    std::vector<Symlink> links;
    for (size_t i = 0; i < selected.size(); ++i)
      if (selected[i]->m_attrs && static_cast<uint32_t>(selected[i]->m_attrs->m_type) == kSftpTypeSymlink)
        links.push_back({i, false});
    uint64_t next = 0, done = 0, linksOutstanding = 0;
    while (done < links.size()) {
      CheckAbort(true);
      CheckWriterError();
      // READDIRs still in flight count against the same limit as link requests.
      while (next < links.size() && readdirOutstanding + linksOutstanding <= linkDepth) {
        const Symlink& s = links[next++];
        RefPtr<QtStr> path(new QtStr(m_instr->m_dirPath->AsSeq()));
        // Adds the separator only when it is missing, so a directory of / gives /name and /a gives
        // /a/name.
        if (path->empty() || path->AsSeq()[path->size() - 1] != u'/') path->push_back(u'/');
        path->append(selected[s.index]->m_fileName->AsSeq());
        if (s.stat)
          Send(kSftpStat, RefPtr<QuantumS>(new QtSftpStat(path, 0)));
        else
          Send(kSftpReadLink, RefPtr<QuantumS>(new QtSftpReadLink(path)));
        ++linksOutstanding;
      }
      RefPtr<QtSftpPacket> r = TakeReply();
      if (!r) {
        WaitAndCheck(&m_sftpReplies, true);
        continue;
      }
      // The outstanding READDIRs were sent before any link request, so the next replies belong to
      // them. They are kept for List, which handles them after this call.
      if (readdirOutstanding) {
        replies.push_back(r);
        --readdirOutstanding;
        continue;
      }
      if (!linksOutstanding) throw WLitException(u"StrellFtpBridge.FtpTransfer: ensure failed: symlinksOutstd");
      // A copy, because the push_back below may move the vector's elements.
      const Symlink s = links[done++];
      --linksOutstanding;
      const QtSftpName& old = selected[s.index].GetRef();
      if (!s.stat) {
        const QtSftpNames* target = QtSftpNames::Cast(r->m_content);
        if (target && target->m_names && target->m_names->Size() == 1 && target->m_names->At(0)->m_fileName) {
          RefPtr<QtStr> name(new QtStr(old.m_fileName->AsSeq()));
          name->append(u" -> ");
          name->append(target->m_names->At(0)->m_fileName->AsSeq());
          selected[s.index] = RefPtr<QtSftpName>(new QtSftpName(name, old.m_attrs));
        } else {
          links.push_back({s.index, true});
        }
        continue;
      }
      // Copied because the attributes belong to the received entry. Only the type is taken from
      // the STAT reply; the other attributes stay those of the link.
      RefPtr<QtSftpAttrs> attrs(old.m_attrs ? new QtSftpAttrs(old.m_attrs.GetRef()) : new QtSftpAttrs);
      if (const QtSftpAttrs* got = QtSftpAttrs::Cast(r->m_content); got && r->m_type == kSftpAttrs)
        attrs->m_type = got->m_type;
      // Reached when the STAT failed or still reports a link. The type becomes unknown, so the
      // line does not show a link without a target.
      if (static_cast<uint32_t>(attrs->m_type) == kSftpTypeSymlink) attrs->m_type = static_cast<decltype(attrs->m_type)>(kSftpTypeUnknown);
      selected[s.index] = RefPtr<QtSftpName>(new QtSftpName(RefPtr<QtStr>(new QtStr(old.m_fileName->AsSeq())), attrs));
    }
  }

  RefPtr<QtBytes> output;
  ncwstring line;
  for (const RefPtr<QtSftpName>& n : selected) {
    if (longForm) {
      static const QtSftpAttrs kNoAttrs;
      FormatSftpLongName(n->m_fileName.GetRef(), n->m_attrs ? n->m_attrs.GetRef() : kNoAttrs, line,
                         kSftpLongNameAlwaysDate | kSftpLongNameZeroSize | kSftpLongNameLocalTime);
    } else {
      line = ncwstring(n->m_fileName->AsSeq());
    }
    line.append(u"\r\n");
    NText utf8;
    // This is not an FtpReply, so Run does not catch it and no final transfer reply is put.
    if (!Utf16ToUtf8(line.AsSeq(), utf8)) throw WLitException(u"StrellFtpBridge.FtpTransfer: Error converting a name to UTF-8");
    if (!output) {
      output = RefPtr<QtBytes>(new QtBytes);
      output->GetWritable().reserve(4096);
    }
    datavect<unsigned char>& w = output->GetWritable();
    const uint64_t at = w.size();
    w.resize(at + utf8.size());
    memcpy(w.p_ + at, utf8.data(), utf8.size());
  }
  // output stays null when no name was selected, and then nothing is sent. Otherwise this waits
  // for the writer, which holds back List's next round while the client is slow.
  if (output) Offer(output);
}
