// StrellKroSftp: reading and writing remote files.
//
// Binary files: the reads (or writes) of one file that follow each other in
// a batch go out back to back, bounded by m_maxBatchOps requests and
// m_maxBatchBytes bytes in flight, and each is answered from its own reply
// in order, so a client that keeps many requests in flight keeps as many
// at the server. A write longer than the session's largest WRITE goes out
// in pieces the same way. A read longer than that is served by the read
// pipeline (several READs in flight, replies handed back in order). Text
// files take one request at a time at the handle's own position.
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroWrite.h"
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

// The request after index in the batch when it is of the same type, on the
// same file and with the same internal flag.
const QtKroRequest* NextOnFile(const std::map<SeqPtr<unsigned char>, StrellKroSftp::Handle*, KroHandleLess>& handles,
                               const StrellKroSftp::FileHandle& file, const QtKroRequest& first,
                               const QtVect<QtKroRequest>& batch, uint64_t index) {
  if (index + 1 >= batch.Size()) return nullptr;
  const QtKroRequest* next = batch.At(index + 1);
  if (next->m_type != first.m_type || next->m_internal != first.m_internal) return nullptr;
  const KroRequestHandles h = ExtractRequestHandles(*next);
  if (h.count != 1 || !h.At(0)) return nullptr;
  const auto it = handles.find(h.At(0)->GetData());
  return it != handles.end() && it->second == &file ? next : nullptr;
}

}  // namespace

// --- reads ------------------------------------------------------------------------------------

void StrellKroSftp::HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                               uint64_t& index) {
  FileHandle& file = static_cast<FileHandle&>(*FindRequestHandle(request.GetRef(), kFindFile | kFindNotLost));
  if (ConvertsText(file, m_serverNewline)) return HandleRead_TextConvert(request.GetRef(), file);
  const QtKroRead& read = *KroCast<QtKroRead>(request.GetRef());
  if (read.m_length > IoSize(m_maxIoSize)) return ReadPipelined(request.GetRef(), file);
  ReadRun(request, file, batch, index);
}

void StrellKroSftp::LogRead(const QtKroRequest& r, const FileHandle& file, uint64_t offset, uint64_t length,
                            uint64_t bytesRead, bool eof, const QtSftpStatus* failure, uint32_t kroCode) {
  DrainClientLogsFor(r);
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

void StrellKroSftp::ReadRun(const RefPtrConst<QtKroRequest>& request, FileHandle& file,
                            const QtVect<QtKroRequest>& batch, uint64_t& index) {
  const uint32_t ioSize = IoSize(m_maxIoSize);
  std::vector<const QtKroRequest*> run{request.Get()};
  if (file.m_mode == FileHandle::Binary) {
    while (run.size() < m_maxBatchOps) {
      const QtKroRequest* next = NextOnFile(m_handles, file, request.GetRef(), batch, index);
      if (!next || KroCast<QtKroRead>(*next)->m_length > ioSize) break;
      run.push_back(next);
      ++index;
    }
  }
  struct InFlight {
    RefPtr<DoneEvent<Read>> op;
    size_t at;
    Offsets offsets;
    uint32_t length;
  };
  std::deque<InFlight> flight;
  std::vector<RefPtr<DoneEvent<Read>>> pool;
  uint64_t bytesInFlight = 0;
  size_t sent = 0;
  for (size_t done = 0; done < run.size(); ++done) {
    while (sent < run.size() && flight.size() < m_maxBatchOps) {
      const QtKroRead& read = *KroCast<QtKroRead>(*run[sent]);
      const uint32_t length = read.m_length < kMaxReadLength ? read.m_length : kMaxReadLength;
      if (!flight.empty() && bytesInFlight + length > m_maxBatchBytes) break;
      RefPtr<DoneEvent<Read>> op;
      if (pool.empty()) {
        op = RefPtr<DoneEvent<Read>>(new DoneEvent<Read>);
      } else {
        op = pool.back();
        pool.pop_back();
      }
      const Offsets offsets = OffsetsFor(file, read.m_offset);
      op->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(file.m_sftpHandle, offsets.sent, length)));
      Send(RefPtr<Op>(op));
      flight.push_back(InFlight{op, sent, offsets, length});
      bytesInFlight += length;
      ++sent;
    }
    InFlight front = flight.front();
    flight.pop_front();
    bytesInFlight -= front.length;
    const QtKroRequest& r = *run[front.at];
    WaitForOp(r, front.op.GetRef(), true);
    if (const RefPtr<QtSftpData> data = front.op->GetData()) {
      // A server that sends more than was asked for is cut to the request.
      RefPtr<QtBytes> bytes = data->m_data;
      if (bytes && bytes->GetData().size() > front.length) {
        RefPtr<QtBytes> cut(new QtBytes);
        cut->GetWritable().assign(bytes->GetData().data(), front.length);
        bytes = cut;
      }
      AnswerRead(r, file, front.offsets.logical, front.length, bytes, data->m_endOfFile, nullptr);
    } else {
      RefPtr<QtSftpStatus> status = front.op->GetStatus();
      AnswerRead(r, file, front.offsets.logical, front.length, RefPtr<QtBytes>(), false,
                 status ? status.Get() : UnexpectedReplyStatus().Get());
    }
    pool.push_back(front.op);
  }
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
  WriteRun(request, file, batch, index);
}

void StrellKroSftp::WriteRun(const RefPtrConst<QtKroRequest>& request, FileHandle& file,
                             const QtVect<QtKroRequest>& batch, uint64_t& index) {
  const uint32_t ioSize = IoSize(m_maxIoSize);
  std::vector<const QtKroRequest*> run{request.Get()};
  if (file.m_mode == FileHandle::Binary) {
    uint64_t bytes = KroCast<QtKroWrite>(request.GetRef())->m_data->GetData().size();
    while (run.size() < m_maxBatchOps && bytes < m_maxBatchBytes) {
      const QtKroRequest* next = NextOnFile(m_handles, file, request.GetRef(), batch, index);
      if (!next) break;
      run.push_back(next);
      bytes += KroCast<QtKroWrite>(*next)->m_data->GetData().size();
      ++index;
    }
  }
  // Per request: where it starts, its size, the bytes acknowledged before
  // its first failure, that failure, and its pieces still out.
  struct Progress {
    Offsets offsets{0, 0};
    uint64_t size = 0;
    uint64_t written = 0;
    RefPtr<QtSftpStatus> failure;
    uint64_t piecesLeft = 0;
  };
  std::vector<Progress> progress(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    const QtKroWrite& w = *KroCast<QtKroWrite>(*run[i]);
    progress[i].size = w.m_data->GetData().size();
    progress[i].piecesLeft = progress[i].size == 0 ? 1 : (progress[i].size + ioSize - 1) / ioSize;
  }
  struct InFlight {
    RefPtr<DoneEvent<Write>> op;
    size_t at;
    uint64_t length;
  };
  std::deque<InFlight> flight;
  uint64_t bytesInFlight = 0;
  size_t nextRequest = 0;
  uint64_t nextPieceAt = 0;  // offset inside the request being sent
  size_t answered = 0;
  while (answered < run.size()) {
    while (nextRequest < run.size() && flight.size() < m_maxBatchOps) {
      Progress& p = progress[nextRequest];
      if (nextPieceAt == 0) p.offsets = OffsetsFor(file, KroCast<QtKroWrite>(*run[nextRequest])->m_offset);
      const uint64_t left = p.size - nextPieceAt;
      const uint64_t length = left < ioSize ? left : ioSize;
      if (!flight.empty() && bytesInFlight + length > m_maxBatchBytes) break;
      const QtBytes& data = KroCast<QtKroWrite>(*run[nextRequest])->m_data.GetRef();
      RefPtr<QtBytes> piece;
      if (length == p.size) {
        piece = RefPtr<QtBytes>(const_cast<QtBytes*>(&data));
      } else {
        piece = RefPtr<QtBytes>(new QtBytes);
        piece->GetWritable().assign(data.GetData().data() + nextPieceAt, length);
      }
      const uint64_t at = p.offsets.sent == kAppendOffset ? kAppendOffset : p.offsets.sent + nextPieceAt;
      RefPtr<DoneEvent<Write>> op(new DoneEvent<Write>);
      op->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite(file.m_sftpHandle, at, piece)));
      Send(RefPtr<Op>(op));
      flight.push_back(InFlight{op, nextRequest, length});
      bytesInFlight += length;
      nextPieceAt += length;
      if (nextPieceAt >= p.size) {
        ++nextRequest;
        nextPieceAt = 0;
      }
    }
    InFlight front = flight.front();
    flight.pop_front();
    bytesInFlight -= front.length;
    Progress& p = progress[front.at];
    WaitForOp(*run[front.at], front.op.GetRef(), true);
    RefPtr<QtSftpStatus> status = front.op->GetStatus();
    if (!p.failure) {
      if (status && status->m_statusCode == 0)
        p.written += front.length;
      else
        p.failure = status ? status : UnexpectedReplyStatus();
    }
    if (--p.piecesLeft == 0) {
      AnswerWrite(*run[front.at], file, p.offsets.logical, p.size, p.written, p.failure.Get());
      ++answered;
    }
  }
}

void StrellKroSftp::AnswerWrite(const QtKroRequest& r, FileHandle& file, uint64_t offset, uint64_t size,
                                uint64_t written, const QtSftpStatus* failure) {
  if (written > 0) {
    if (file.m_mode != FileHandle::Binary) file.m_position += written;
    if (!r.m_internal) TransferStats::AddRange(file.m_stats.m_write, offset, written);
  }
  DrainClientLogsFor(r);
  KroLog log(*this, failure ? kWriteCode + 200 : kWriteCode, 10);
  log.AddParameters();
  log.AddPath(file.m_remotePath->AsSeq());
  log.AddOffset(offset);
  if (!failure) {
    log.AddLength(written);
    SendLog(r, log);
    SendStatus(r, 0);
    return;
  }
  const RefPtr<QtKroStatus> kro = ToKroStatus(*failure);
  log.AddLength(size);
  if (written > 0) log.AddNum(u"bytesWritten", written, 0);
  log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
  log.AddSftpStatus(*failure);
  SendLog(r, log);
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(kro));
}
