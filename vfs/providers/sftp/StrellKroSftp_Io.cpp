// StrellKroSftp: reading and writing remote files.
//
// Binary files: a read (or write) goes out at once and joins the I/O in
// flight; the handler returns, so the reads (or writes) of the same file
// that arrive meanwhile, in the same batch or in later ones, go out behind
// it, bounded by m_maxBatchOps operations and m_maxBatchBytes bytes in
// flight. A client that keeps many requests in flight thus keeps as many
// at the server. Each request is answered from its own replies, in the
// order the requests came: by HandleTriggers after every wake-up, or by the
// drain that any other request waits for first. A write longer than the
// session's largest WRITE goes out in pieces the same way and is answered
// once every piece is; a read longer than that is served by the read
// pipeline (several READs in flight, replies handed back in order). Text
// files take one request at a time at the handle's own position.
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroWrite.h"
#include "platform/Time.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

using namespace SshClient::Sftp;

namespace {

constexpr uint32_t kReadCode = 22000;
constexpr uint32_t kWriteCode = 23000;
constexpr uint32_t kEof = 1;

// The size of one READ or WRITE: the session's, or the smallest size every
// server takes while none is known.
uint32_t IoSize(uint32_t maxIoSize) { return maxIoSize ? maxIoSize : 32768; }

bool ConvertsText(const StrellKroSftp::FileHandle& file, const basic_ncstring<char>& newline) {
  return file.m_mode != StrellKroSftp::FileHandle::Binary && !(newline.size() == 2 && newline[0] == '\r' && newline[1] == '\n');
}

// The offset sent to the server and the one the records and statistics
// use: the request's for a binary file, the handle's position for text
// (the server appends to a file it converts itself).
struct Offsets {
  uint64_t sent;
  uint64_t logical;
};

Offsets OffsetsFor(const StrellKroSftp::FileHandle& file, uint64_t requested) {
  if (file.m_mode == StrellKroSftp::FileHandle::Binary) return {requested, requested};
  return {file.m_mode == StrellKroSftp::FileHandle::TextNative ? StrellKroSftp::kAppendOffset : file.m_position,
          file.m_position};
}

// An operation counts as done once its event is set: the SFTP client sets
// it after storing the reply and touches the operation no more, so the
// operation can then go out again. (Its reply alone does not tell: the
// event may still be set after a reuse reset it.)
bool Done(const SshClient::Sftp::Op&, HANDLE event) { return IsSignaledT(event); }

template <class T>
bool Done(const RefPtr<SshClient::Sftp::DoneEvent<T>>& op) {
  return Done(op.GetRef(), op->GetEventHandle());
}

}  // namespace

// --- reads ------------------------------------------------------------------------------------

void StrellKroSftp::HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                               uint64_t& index) {
  FileHandle& file = static_cast<FileHandle&>(*FindRequestHandle(request.GetRef(), kFindFile | kFindNotLost));
  if (ConvertsText(file, m_serverNewline)) return HandleRead_TextConvert(request.GetRef(), file);
  const QtKroRead& read = *KroCast<QtKroRead>(request.GetRef());
  if (read.m_length > IoSize(m_maxIoSize)) return ReadPipelined(request.GetRef(), file);
  StartRead(request.GetRef(), file);
  // Text keeps its position: one request at a time.
  if (file.m_mode != FileHandle::Binary) DrainPendingIo();
}

void StrellKroSftp::LogRead(const QtKroRequest& r, const FileHandle& file, uint64_t offset, uint64_t length,
                            uint64_t bytesRead, bool eof, const QtSftpStatus* failure, uint32_t kroCode) {
  DrainClientLogsFor(r);
  // The record is only made when the log keeps it: this runs per request.
  if (!LogWanted(r, failure ? kReadCode + 200 : kReadCode)) return;
  KroLog log(*this, failure ? kReadCode + 200 : kReadCode, 10);
  log.AddParameters();
  log.AddPath(file.m_remotePath->AsSeq());
  log.AddOffset(offset);
  log.AddLength(length);
  if (failure) {
    log.AddStatusCode(kroCode);
    log.AddSftpStatus(*failure);
  } else {
    log.AddNum(u"bytesRead", bytesRead, 0);
    log.AddReachedEof(eof);
    if (eof && bytesRead == 0) log.AddStatusCode(kEof);
  }
  SendLog(r, log);
}

void StrellKroSftp::AnswerRead(const QtKroRequest& r, FileHandle& file, uint64_t offset, uint64_t length,
                               const RefPtr<QtBytes>& bytes, bool eof, const QtSftpStatus* failure) {
  if (failure && failure->m_statusCode == kEof) {
    // The server's end of file is the end of every download, not a failure.
    AnswerRead(r, file, offset, length, RefPtr<QtBytes>(), true, nullptr);
    return;
  }
  if (failure) {
    const RefPtr<QtKroStatus> kro = ToKroStatus(*failure);
    LogRead(r, file, offset, length, 0, false, failure, static_cast<uint32_t>(kro->m_statusCode));
    SendStatusResponse(r, RefPtrConst<QtKroStatus>(kro));
    return;
  }
  const uint64_t n = bytes ? bytes->GetData().size() : 0;
  if (n == 0 && eof) {
    if (!r.m_internal) SaturatingIncrement(file.m_stats.m_read.count);
    LogRead(r, file, offset, length, 0, true, nullptr, 0);
    SendStatus(r, kEof);
    return;
  }
  if (file.m_mode != FileHandle::Binary) file.m_position += n;
  if (!r.m_internal) TransferStats::AddRange(file.m_stats.m_read, offset, n);
  LogRead(r, file, offset, length, n, eof, nullptr, 0);
  SendDataResponse(r, RefPtrConst<QtKroData>(new QtKroData(bytes ? bytes : RefPtr<QtBytes>(new QtBytes), eof)));
}

void StrellKroSftp::ReadPipelined(const QtKroRequest& r, FileHandle& file) {
  const QtKroRead& read = *KroCast<QtKroRead>(r);
  const uint32_t length = read.m_length < kMaxReadLength ? read.m_length : kMaxReadLength;
  const Offsets offsets = OffsetsFor(file, read.m_offset);
  ReadPipeline pipeline;
  pipeline.m_handle = file.m_sftpHandle;
  pipeline.m_baseOffset = offsets.sent;
  pipeline.m_remaining = length;
  pipeline.m_fixedOffset = file.m_mode == FileHandle::TextNative;
  pipeline.m_level = m_readPipelineLevel;
  RefPtr<QtBytes> out(new QtBytes);
  datavect<unsigned char>& buf = out->GetWritable();
  buf.reserve(length);
  bool eof = false;
  for (;;) {
    RefPtr<QtSftpData> data;
    RefPtr<QtSftpStatus> status;
    pipeline.Next(*this, LogCodeOf(r), r.m_outLog, data, status);
    if (data) {
      if (data->m_data) buf.append(data->m_data->GetData().data(), data->m_data->GetData().size());
      eof = data->m_endOfFile;
    } else if (!status) {
      break;  // the range is read
    } else if (status->m_statusCode == kEof) {
      eof = true;
    } else {
      // Bytes already gathered are dropped: the answer is the failure.
      AnswerRead(r, file, offsets.logical, length, RefPtr<QtBytes>(), false, status.Get());
      return;
    }
    if (eof) break;
  }
  // A short answer does not keep the whole reservation while it travels.
  if (buf.size() < buf.capacity() / 4 * 3) {
    RefPtr<QtBytes> trimmed(new QtBytes);
    trimmed->GetWritable().assign(buf.data(), buf.size());
    out = trimmed;
  }
  AnswerRead(r, file, offsets.logical, length, out, eof, nullptr);
}

// --- the read pipeline ------------------------------------------------------------------------------

StrellKroSftp::ReadPipeline::ReadPipeline() = default;

StrellKroSftp::ReadPipeline::~ReadPipeline() = default;

RefPtr<DoneEvent<Read>> StrellKroSftp::ReadPipeline::TakeReadOp() {
  if (m_pool.empty()) return RefPtr<DoneEvent<Read>>(new DoneEvent<Read>);
  RefPtr<DoneEvent<Read>> op = m_pool.back();
  m_pool.pop_back();
  return op;
}

void StrellKroSftp::ReadPipeline::Next(StrellKroSftp& provider, uint32_t logCode, const LogTarget& logTarget,
                                       RefPtr<QtSftpData>& data, RefPtr<QtSftpStatus>& status) {
  data.Reset();
  status.Reset();
  if (m_failure) {
    status = m_failure;
    return;
  }
  if (m_remaining == 0) return;
  const uint32_t ioSize = IoSize(provider.m_sftpSession->GetIoBlockSize());
  while (m_requestedAhead < m_remaining && m_inFlight.size() <= m_level) {
    RefPtr<DoneEvent<Read>> op = TakeReadOp();
    const uint64_t left = m_remaining - m_requestedAhead;
    const uint32_t length = static_cast<uint32_t>(left < ioSize ? left : ioSize);
    const uint64_t offset = m_fixedOffset ? m_baseOffset : m_baseOffset + m_requestedAhead;
    op->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(m_handle, offset, length)));
    provider.Send(RefPtr<Op>(op));
    m_inFlight.push_back(op);
    m_requestedAhead += length;
  }
  RefPtr<DoneEvent<Read>> op = m_inFlight.front();
  m_inFlight.pop_front();
  provider.WaitForOp(logCode, logTarget, op.GetRef(), true);
  m_pool.push_back(op);
  const RefPtr<QtSftpData> reply = op->GetData();
  if (!reply) {
    RefPtr<QtSftpStatus> s = op->GetStatus();
    m_failure = s ? s : UnexpectedReplyStatus();
    status = m_failure;
    return;
  }
  const uint64_t asked = op->GetRequest()->m_length;
  const uint64_t got = reply->m_data ? reply->m_data->GetData().size() : 0;
  if (reply->m_endOfFile) m_level = 0;
  if (got > m_remaining) {
    // More than the range holds: hand back what is left of it.
    RefPtr<QtBytes> cut(new QtBytes);
    cut->GetWritable().assign(reply->m_data->GetData().data(), m_remaining);
    data = RefPtr<QtSftpData>(new QtSftpData(cut, false));
    m_remaining = 0;
    m_inFlight.clear();
    return;
  }
  m_requestedAhead -= asked;
  m_remaining -= got;
  if (got == asked) {
    if (!m_fixedOffset) m_baseOffset += got;
    if (m_remaining == 0) m_inFlight.clear();
  } else {
    // A short read: the READs behind it asked for offsets that are now
    // wrong; the rest goes one READ at a time from the new base.
    if (!m_fixedOffset) m_baseOffset += got;
    m_requestedAhead = 0;
    m_level = 0;
    m_inFlight.clear();
  }
  data = reply;
}

// --- writes ---------------------------------------------------------------------------------------

void StrellKroSftp::HandleWrite(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                                uint64_t& index) {
  FileHandle& file = static_cast<FileHandle&>(*FindRequestHandle(request.GetRef(), kFindFile | kFindNotLost));
  if (ConvertsText(file, m_serverNewline)) return HandleWrite_TextConvert(request.GetRef(), file);
  StartWrite(request.GetRef(), file);
  if (file.m_mode != FileHandle::Binary) DrainPendingIo();
}

// --- reads and writes in flight ---------------------------------------------------------------

bool StrellKroSftp::ContinuesPendingIo(const QtKroRequest& request) const {
  const PendingIo& last = m_pendingIo.back();
  if (request.m_type != last.request->m_type || request.m_internal != last.request->m_internal) return false;
  if (last.file->m_mode != FileHandle::Binary) return false;
  const KroRequestHandles h = ExtractRequestHandles(request);
  if (h.count != 1 || !h.At(0)) return false;
  const auto it = m_handles.find(h.At(0)->GetData());
  if (it == m_handles.end() || it->second != last.file || last.file->m_handleLost) return false;
  if (request.m_type == KroRequestType::Read) return KroCast<QtKroRead>(request)->m_length <= IoSize(m_maxIoSize);
  return true;
}

void StrellKroSftp::ReserveIo(uint64_t length, PendingIo* building) {
  while (m_ioOps >= m_maxBatchOps || (m_ioOps != 0 && m_ioBytes + length > m_maxBatchBytes)) {
    if (!m_pendingIo.empty()) {
      WaitOldestIo();
      continue;
    }
    // Only the pieces of the write being sent are out: wait for the oldest
    // of them; it is answered with the rest.
    PendingIo& io = *building;
    const uint64_t ioSize = IoSize(m_maxIoSize);
    SshClient::Sftp::DoneEvent<Write>& piece = io.pieces[io.released].GetRef();
    WaitForOp(LogCodeOf(io.request.GetRef()), io.request->m_outLog, piece, piece.GetEventHandle(), true, io.sentTick);
    const uint64_t at = io.released * ioSize;
    m_ioOps -= 1;
    m_ioBytes -= io.length - at < ioSize ? io.length - at : ioSize;
    ++io.released;
  }
}

RefPtr<DoneEvent<Read>> StrellKroSftp::TakeFreeRead() {
  if (m_freeReads.empty()) return RefPtr<DoneEvent<Read>>(new DoneEvent<Read>);
  RefPtr<DoneEvent<Read>> op = std::move(m_freeReads.back());
  m_freeReads.pop_back();
  return op;
}

void StrellKroSftp::StartRead(const QtKroRequest& request, FileHandle& file) {
  const QtKroRead& read = *KroCast<QtKroRead>(request);
  const uint32_t length = read.m_length < kMaxReadLength ? read.m_length : kMaxReadLength;
  ReserveIo(length, nullptr);
  PendingIo io;
  io.request = RefPtrConst<QtKroRequest>(&request);
  io.file = &file;
  io.length = length;
  io.sentTick = GetTickCount64();
  const Offsets offsets = OffsetsFor(file, read.m_offset);
  io.logicalOffset = offsets.logical;
  RefPtr<DoneEvent<Read>> ahead = std::move(file.m_readAhead);
  if (ahead && file.m_mode == FileHandle::Binary && offsets.sent == file.m_readAheadOffset &&
      file.m_readAheadSends == m_otherSends) {
    // The READ of this offset went out with the read before: its reply
    // answers this request (cut to its length, like any reply).
    io.read = std::move(ahead);
  } else {
    // A READ sent ahead that nobody asked for is left to the client; its
    // reply goes unused.
    ahead.Reset();
    io.read = TakeFreeRead();
    io.read->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(file.m_sftpHandle, offsets.sent, length)));
    Send(RefPtr<Op>(io.read));
    // The first read that reaches past the size the open saw is answered
    // short; a client then asks for the rest, which the server would
    // answer with the end of the file (or what has grown since). That READ
    // goes out now, behind this one, so its reply is in when it is asked.
    const uint64_t size = file.m_stats.m_startSize;
    if (file.m_readAheadAllowed && file.m_mode == FileHandle::Binary && size != TransferStats::kNotSet &&
        offsets.sent < size && offsets.sent + length > size) {
      file.m_readAheadAllowed = false;
      file.m_readAhead = TakeFreeRead();
      file.m_readAheadOffset = size;
      file.m_readAhead->SetRequest(RefPtr<QtSftpRead>(
          new QtSftpRead(file.m_sftpHandle, size, static_cast<uint32_t>(offsets.sent + length - size))));
      Send(RefPtr<Op>(file.m_readAhead));
      file.m_readAheadSends = m_otherSends;
    }
  }
  m_ioOps += 1;
  m_ioBytes += length;
  m_pendingIo.push_back(std::move(io));
}

void StrellKroSftp::StartWrite(const QtKroRequest& request, FileHandle& file) {
  const QtKroWrite& w = *KroCast<QtKroWrite>(request);
  const QtBytes& data = w.m_data.GetRef();
  const uint64_t ioSize = IoSize(m_maxIoSize);
  PendingIo io;
  io.request = RefPtrConst<QtKroRequest>(&request);
  io.file = &file;
  io.length = data.GetData().size();
  io.sentTick = GetTickCount64();
  const Offsets offsets = OffsetsFor(file, w.m_offset);
  io.logicalOffset = offsets.logical;
  uint64_t at = 0;
  do {
    const uint64_t left = io.length - at;
    const uint64_t length = left < ioSize ? left : ioSize;
    ReserveIo(length, &io);
    RefPtr<QtBytes> piece;
    if (length == io.length) {
      piece = RefPtr<QtBytes>(const_cast<QtBytes*>(&data));
    } else {
      piece = RefPtr<QtBytes>(new QtBytes);
      piece->GetWritable().assign(data.GetData().data() + at, length);
    }
    RefPtr<DoneEvent<Write>> op;
    if (m_freeWrites.empty()) {
      op = RefPtr<DoneEvent<Write>>(new DoneEvent<Write>);
    } else {
      op = std::move(m_freeWrites.back());
      m_freeWrites.pop_back();
    }
    const uint64_t sentAt = offsets.sent == kAppendOffset ? kAppendOffset : offsets.sent + at;
    op->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite(file.m_sftpHandle, sentAt, piece)));
    Send(RefPtr<Op>(op));
    io.pieces.push_back(std::move(op));
    m_ioOps += 1;
    m_ioBytes += length;
    at += length;
  } while (at < io.length);
  m_pendingIo.push_back(std::move(io));
}

void StrellKroSftp::AnswerIo(PendingIo& io) {
  const QtKroRequest& r = io.request.GetRef();
  FileHandle& file = *io.file;
  if (io.read) {
    m_ioOps -= 1;
    m_ioBytes -= io.length;
    if (const RefPtr<QtSftpData> data = io.read->GetData()) {
      // A server that sends more than was asked for is cut to the request.
      RefPtr<QtBytes> bytes = data->m_data;
      if (bytes && bytes->GetData().size() > io.length) {
        RefPtr<QtBytes> cut(new QtBytes);
        cut->GetWritable().assign(bytes->GetData().data(), io.length);
        bytes = cut;
      }
      AnswerRead(r, file, io.logicalOffset, io.length, bytes, data->m_endOfFile, nullptr);
    } else {
      RefPtr<QtSftpStatus> status = io.read->GetStatus();
      AnswerRead(r, file, io.logicalOffset, io.length, RefPtr<QtBytes>(), false,
                 status ? status.Get() : UnexpectedReplyStatus().Get());
    }
    return;
  }
  // The bytes acknowledged before the first failure count as written.
  const uint64_t ioSize = IoSize(m_maxIoSize);
  uint64_t written = 0;
  RefPtr<QtSftpStatus> failure;
  for (uint64_t i = 0; i < io.pieces.size(); ++i) {
    const uint64_t at = i * ioSize;
    const uint64_t length = io.length - at < ioSize ? io.length - at : ioSize;
    if (i >= io.released) {
      m_ioOps -= 1;
      m_ioBytes -= length;
    }
    if (failure) continue;
    RefPtr<QtSftpStatus> status = io.pieces[i]->GetStatus();
    if (status && status->m_statusCode == 0)
      written += length;
    else
      failure = status ? status : UnexpectedReplyStatus();
  }
  AnswerWrite(r, file, io.logicalOffset, io.length, written, failure.Get());
}

bool StrellKroSftp::AnswerReadyIo() {
  bool answered = false;
  while (!m_pendingIo.empty()) {
    PendingIo& io = m_pendingIo.front();
    if (io.read ? !Done(io.read) : !Done(io.pieces.back())) break;
    // Pieces complete in the order they went out; the last one in means
    // all are, unless the session refused one early: check them all.
    if (!io.read) {
      bool all = true;
      for (const auto& p : io.pieces) all = all && Done(p);
      if (!all) break;
    }
    PendingIo done = std::move(io);
    m_pendingIo.pop_front();
    AnswerIo(done);
    // Kept for reuse up to what may be in flight at once: a read sent
    // ahead comes back as one more, which would otherwise pile up.
    if (done.read && m_freeReads.size() < m_maxBatchOps) m_freeReads.push_back(std::move(done.read));
    for (auto& p : done.pieces)
      if (m_freeWrites.size() < m_maxBatchOps) m_freeWrites.push_back(std::move(p));
    answered = true;
  }
  return answered;
}

void StrellKroSftp::WaitOldestIo() {
  if (AnswerReadyIo() || m_pendingIo.empty()) return;
  // The oldest request's first operation still out.
  PendingIo& io = m_pendingIo.front();
  RefPtr<Op> op;
  HANDLE event = nullptr;
  if (io.read) {
    op = RefPtr<Op>(io.read);
    event = io.read->GetEventHandle();
  } else {
    // The last piece: it is done once all are (the others may be done
    // meanwhile, so none is picked by its state).
    op = RefPtr<Op>(io.pieces.back());
    event = io.pieces.back()->GetEventHandle();
  }
  if (op) {
    // The request stays referenced: the wait may answer it (HandleTriggers).
    const RefPtrConst<QtKroRequest> request = io.request;
    WaitForOp(LogCodeOf(request.GetRef()), request->m_outLog, op.GetRef(), event, true, io.sentTick);
  }
  AnswerReadyIo();
}

void StrellKroSftp::DrainPendingIo() {
  while (!m_pendingIo.empty()) WaitOldestIo();
}

void StrellKroSftp::HandleTriggers() {
  if (!m_closedFiles.empty()) FinishClosedFiles(false);
  AnswerReadyIo();
  if (m_pendingIo.empty() && m_closedFiles.empty()) return;
  // The replies still out are bounded like any wait for the server: once
  // the oldest has waited too long (or the client has gone), the
  // connection is given up and they are answered as failed at once.
  const QtKroRequest& oldest =
      m_pendingIo.empty() ? m_closedFiles.front().request.GetRef() : m_pendingIo.front().request.GetRef();
  uint64_t since = m_pendingIo.empty() ? 0 : m_pendingIo.front().sentTick;
  if (!m_closedFiles.empty() && (!since || m_closedFiles.front().sentTick < since))
    since = m_closedFiles.front().sentTick;
  if (RanOut(since, LogCodeOf(oldest), oldest.m_outLog)) {
    AnswerReadyIo();
    if (!m_closedFiles.empty()) FinishClosedFiles(false);
    return;
  }
  // The request loop waits only when no input is there; the wait objects
  // added meanwhile would pile up until then.
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inRequests, &m_inEof, &m_inClose};
  if (ctl->HasInput(ins, 3)) return;
  // The oldest request is answered once its READ, or its last WRITE piece,
  // is done; that event is waited for whatever state it has by now, so a
  // reply that came in since the check above is not missed. So is the
  // final size of the oldest close still without its records.
  if (!m_pendingIo.empty()) {
    const PendingIo& io = m_pendingIo.front();
    const HANDLE event = io.read ? io.read->GetEventHandle() : io.pieces.back()->GetEventHandle();
    ctl->AddWaitObject(event, u"StrellKroSftp::HandleTriggers", __LINE__);
  }
  if (!m_closedFiles.empty())
    ctl->AddWaitObject(m_closedFiles.front().fstat->GetEventHandle(), u"StrellKroSftp::HandleTriggers", __LINE__);
  WatchOutstanding(since);
}

void StrellKroSftp::AnswerWrite(const QtKroRequest& r, FileHandle& file, uint64_t offset, uint64_t size,
                                uint64_t written, const QtSftpStatus* failure) {
  if (written > 0) {
    if (file.m_mode != FileHandle::Binary) file.m_position += written;
    if (!r.m_internal) TransferStats::AddRange(file.m_stats.m_write, offset, written);
  }
  DrainClientLogsFor(r);
  if (!failure) {
    if (LogWanted(r, kWriteCode)) {
      KroLog log(*this, kWriteCode, 10);
      log.AddParameters();
      log.AddPath(file.m_remotePath->AsSeq());
      log.AddOffset(offset);
      log.AddLength(written);
      SendLog(r, log);
    }
    SendStatus(r, 0);
    return;
  }
  KroLog log(*this, kWriteCode + 200, 10);
  log.AddParameters();
  log.AddPath(file.m_remotePath->AsSeq());
  log.AddOffset(offset);
  const RefPtr<QtKroStatus> kro = ToKroStatus(*failure);
  log.AddLength(size);
  if (written > 0) log.AddNum(u"bytesWritten", written, 0);
  log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
  log.AddSftpStatus(*failure);
  SendLog(r, log);
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(kro));
}
