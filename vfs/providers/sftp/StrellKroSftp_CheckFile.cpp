// StrellKroSftp: file hashes. The server hashes through "check-file-handle"
// (or "check-file-name" where it offers only that) when it announced
// check-file, and the provider hashes locally (reading the range through a
// read pipeline) when the EmulateCheckFile setting says so: always, as a
// fall-back, or never. A file named by path is opened as a read opens it
// (its check just ahead of the OPEN and again right behind it, the handle
// closed where either does not say inside) and hashed through that handle:
// a folder swapped for a link after a check cannot have the file at the
// link's end hashed.
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "vfs/KroCheckFile.h"
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpExt.h"

using namespace SshClient::Sftp;

namespace {

constexpr uint8_t kAlways = 0, kAsFallback = 1;
constexpr uint32_t kFallbackCode = 38612;
constexpr const WCHAR* kNotAvailable = u"File hashing is not available on destination SFTP server.";

SeqPtr<char> Chars(const QtBytes* h) {
  return h ? SeqPtr<char>(reinterpret_cast<const char*>(h->GetData().data()), h->GetData().size()) : SeqPtr<char>();
}

}  // namespace

// What one check-file request asks for and of which file.
struct StrellKroSftp::CheckFileJob {
  explicit CheckFileJob(const RefPtrConst<QtKroRequest>& r) : request(r.GetRef()), requestRef(r) {}
  const QtKroRequest& request;
  RefPtrConst<QtKroRequest> requestRef;
  RefPtr<QtStr> path;
  RefPtr<QtBytes> serverHandle;  // by handle: the open file's
  RefPtrConst<QtStr> algs;
  uint64_t start = 0;
  uint64_t length = 0;
  uint32_t blockSize = 0;
  bool wholeFile() const { return start == 0 && length == 0 && blockSize == 0; }
};

void StrellKroSftp::HandleCheckFile(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  CheckFileJob job(requestPtr);
  if (const auto* byHandle = KroCast<QtKroCheckFileHandle>(request)) {
    Handle* h = FindRequestHandle(request, kFindFile | kFindNotLost);
    job.path = h->m_remotePath;
    job.serverHandle = h->m_sftpHandle;
    job.algs = byHandle->m_hashAlgList;
    job.start = byHandle->m_startOffset;
    job.length = byHandle->m_length;
    job.blockSize = byHandle->m_blockSize;
    return CheckFileOf(job);
  }
  const auto* byName = KroCast<QtKroCheckFileName>(request);
  job.path = MapPath(byName->m_fileName);
  job.algs = byName->m_hashAlgList;
  job.start = byName->m_startOffset;
  job.length = byName->m_length;
  job.blockSize = byName->m_blockSize;
  const bool byHandleOffered = m_sftpSession->HasExtension("check-file") ||
                               m_sftpSession->HasExtension("check-file-handle");
  if (m_emulateCheckFileMode != kAlways && !byHandleOffered) {
    if (m_sftpSession->HasExtension("check-file-name")) return CheckFileByPath(job);
    if (m_emulateCheckFileMode != kAsFallback) return CheckFileUnavailable(job, 8, kNotAvailable);
  }
  CheckFileOpened(job, false);
}

void StrellKroSftp::CheckFileOpened(const CheckFileJob& named, bool local) {
  CheckFileJob job(named);
  for (uint32_t tries = 2;; --tries) {
    const OpenTry opened = OpenToChange(job.request, job.path, KroSftpOpen::kReadData);
    if (opened.handle) {
      job.serverHandle = opened.handle->m_handle;
      break;
    }
    if (tries > 1 && IsConnectionLost(opened.status.GetRef()) && SftpStartFor(job.request)) continue;
    return FailRequest(job.request, job.path, opened.status.GetRef());
  }
  // The handle opened here is closed however the hashing ends.
  try {
    if (local)
      CheckFileLocal(job);
    else
      CheckFileOf(job);
  } catch (...) {
    m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(job.serverHandle)));
    throw;
  }
  m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(job.serverHandle)));
}

void StrellKroSftp::CheckFileOf(const CheckFileJob& job) {
  // Through an open handle: the client's, or the one opened for its path.
  const QtKroRequest& request = job.request;
  if (m_emulateCheckFileMode == kAlways) return CheckFileLocal(job);
  if (!m_sftpSession->HasExtension("check-file") && !m_sftpSession->HasExtension("check-file-handle"))
    return CheckFileUnavailable(job, 8, kNotAvailable);
  // The size travels with the hash request: it tells how many bytes the
  // server's hash covers.
  RefPtr<DoneEvent<FStat>> fstat(new DoneEvent<FStat>);
  fstat->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(job.serverHandle, 1)));
  Send(RefPtr<Op>(fstat));
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  op->SetRequest(Extended::CheckFileHandle(Chars(job.serverHandle.Get()), job.algs ? job.algs->AsSeq() : SeqPtr<WCHAR>(),
                                           job.start, job.length, job.blockSize));
  SendAndWait(request, op, true);
  WaitForOp(request, fstat.GetRef(), true);
  if (op->HasExtendedReply()) return CheckFileRemoteReply(job, op.GetRef(), fstat->GetAttrs().Get());
  RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
  if (!status) status = UnexpectedReplyStatus();
  CheckFileRemoteStatus(job, status.GetRef());
}

void StrellKroSftp::CheckFileByPath(const CheckFileJob& job) {
  // A server that hashes only by path: the path's check goes just ahead of
  // the request and once more right behind it, and the hash counts only
  // where both say inside.
  const QtKroRequest& request = job.request;
  const SeqPtr<WCHAR> algs = job.algs ? job.algs->AsSeq() : SeqPtr<WCHAR>();
  for (uint32_t tries = 2;; --tries) {
    RefPtr<DoneEvent<Stat>> stat(new DoneEvent<Stat>);
    stat->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(job.path, 1)));
    Send(RefPtr<Op>(stat));
    RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
    op->SetRequest(Extended::CheckFileName(job.path->AsSeq(), algs, job.start, job.length, job.blockSize));
    const CheckedFlight flight = SendChecked(request, job.path, false, op);
    WaitForOp(request, stat.GetRef(), true);
    FinishConfine(request, job.path, flight.ahead, op->HasExtendedReply(), RefPtr<QtBytes>(), flight.behind);
    if (op->HasExtendedReply()) return CheckFileRemoteReply(job, op.GetRef(), stat->GetAttrs().Get());
    RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
    if (!status) status = UnexpectedReplyStatus();
    if (tries > 1 && IsConnectionLost(status.GetRef()) && SftpStartFor(request)) continue;
    return CheckFileRemoteStatus(job, status.GetRef());
  }
}

void StrellKroSftp::CheckFileRemoteReply(const CheckFileJob& job, const Extended& op, const QtSftpAttrs* attrs) {
  CheckFileReply reply;
  if (!KroSftpExt::ReadCheckFileReply(op, reply))
    return CheckFileUnavailable(job, 4, u"Unable to decode extended reply packet from destination SFTP server.");
  bool pastEnd = false;
  const bool haveSize = attrs && (attrs->m_validAttrFlags & 1);
  const uint64_t hashed =
      KroSftpExt::CheckFileBytesHashed(haveSize, haveSize ? attrs->m_size : 0, job.start, job.length, &pastEnd);
  DrainClientLogsFor(job.request);
  OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, PathsOf(job.path), job.request, 3);
  log->AddHashAlged(reply.hashAlgUsed.AsSeq());
  if (pastEnd && !job.wholeFile()) {
    log->AddStatusCode(1);
    SendLog(job.request, *log);
    SendStatus(job.request, 1);
    return;
  }
  SendLog(job.request, *log);
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(reply.hashData.data(), reply.hashData.size());
  SendCheckFileReply(job.request,
                     RefPtrConst<QtKroCheckFileReply>(new QtKroCheckFileReply(
                         RefPtrConst<QtStr>(new QtStr(reply.hashAlgUsed.AsSeq())), RefPtrConst<QtBytes>(data), hashed)));
}

void StrellKroSftp::CheckFileRemoteStatus(const CheckFileJob& job, const QtSftpStatus& status) {
  const uint32_t code = static_cast<uint32_t>(status.m_statusCode);
  if (code == 1 && job.wholeFile()) {
    // An empty file: the digest of no bytes, made here.
    RefPtr<QtKroCheckFileReply> reply = KroCheckFile::EmptyFileReply(CheckFileParam(job, nullptr));
    DrainClientLogsFor(job.request);
    OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, PathsOf(job.path), job.request, 2);
    log->AddHashAlged(reply->m_hashAlgUsed ? reply->m_hashAlgUsed->AsSeq() : SeqPtr<WCHAR>());
    SendLog(job.request, *log);
    SendCheckFileReply(job.request, RefPtrConst<QtKroCheckFileReply>(reply));
    return;
  }
  if (m_emulateCheckFileMode == kAsFallback && (code == 4 || code == 5 || code == 8 || code == 23)) {
    LogCheckFileFallback(job, &status, SeqPtr<WCHAR>());
    return job.serverHandle ? CheckFileLocal(job) : CheckFileOpened(job, true);
  }
  FailRequest(job.request, job.path, status);
}

void StrellKroSftp::CheckFileUnavailable(const CheckFileJob& job, uint32_t code, SeqPtr<WCHAR> reason) {
  if (m_emulateCheckFileMode == kAsFallback) {
    LogCheckFileFallback(job, nullptr, reason);
    // A file asked by path and hashed by path has no handle yet: it is
    // opened for the local hash as any file named by path is.
    return job.serverHandle ? CheckFileLocal(job) : CheckFileOpened(job, true);
  }
  DrainClientLogsFor(job.request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(job.path), job.request, code, 2);
  log->AddResultText(reason);
  SendLog(job.request, *log);
  SendStatus(job.request, code);
}

void StrellKroSftp::LogCheckFileFallback(const CheckFileJob& job, const QtSftpStatus* status, SeqPtr<WCHAR> reason) {
  DrainClientLogsFor(job.request);
  KroLog log(*this, kFallbackCode,
             KroLastingText{u"Could not hash file remotely. Proceeding with downloading and local hashing."},
             4 + KroLog::CountRequestItems(job.request));
  log.AddParameters().AddRequest(job.request);
  if (status)
    log.AddSftpStatus(*status);
  else
    log.AddResultText(reason);
  SendLog(job.request, log);
}

KroCheckFile::Param StrellKroSftp::CheckFileParam(const CheckFileJob& job, ReadPipeline* pipeline) {
  KroCheckFile::Param p;
  p.m_component = this;
  p.m_path = job.path;
  p.m_request = job.requestRef;
  p.m_log = [this, &job](const KroLog& log) {
    DrainClientLogsFor(job.request);
    SendLog(job.request, log);
  };
  if (!pipeline) return p;
  p.m_setup = [this, pipeline](const KroCheckFile::Setup& s) {
    pipeline->m_baseOffset = s.m_startOffset;
    pipeline->m_remaining = s.m_length;
    pipeline->m_level = m_readPipelineLevel;
  };
  p.m_read = [this, pipeline, &job]() {
    KroCheckFile::Read r;
    RefPtr<QtBytes> block;
    r.m_last = !NextBlock(*pipeline, job.request, job.path, block);
    if (block) {
      r.m_data = block->GetData();
      r.m_holder = RefPtrConst<RefCountable>(block.Get());
    }
    return r;
  };
  return p;
}

bool StrellKroSftp::NextBlock(ReadPipeline& pipeline, const QtKroRequest& request, const RefPtr<QtStr>& path,
                              RefPtr<QtBytes>& block) {
  RefPtr<QtSftpData> data;
  RefPtr<QtSftpStatus> status;
  pipeline.Next(*this, LogCodeOf(request), request.m_outLog, data, status);
  if (data && data->m_data && data->m_data->GetData().size()) {
    block = data->m_data;
    return true;
  }
  if (status && status->m_statusCode != 1) {
    const RefPtr<QtKroStatus> kro = ToKroStatus(status.GetRef());
    LogRequestFailure(request, path, static_cast<uint32_t>(kro->m_statusCode), status.Get());
    ThrowKroStatus(RefPtrConst<QtKroStatus>(kro));
  }
  return false;
}

void StrellKroSftp::CheckFileLocal(const CheckFileJob& job) {
  // Always through a handle: the client's, or the one opened for the
  // path (closed by its opener).
  ReadPipeline pipeline;
  pipeline.m_handle = job.serverHandle;
  KroCheckFile::Handle(CheckFileParam(job, &pipeline));
}
