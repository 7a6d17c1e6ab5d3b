// StrellKroSftp: file hashes. The server hashes through "check-file-name"
// or "check-file-handle" when it announced check-file, and the provider
// hashes locally (reading the range through a read pipeline) when the
// EmulateCheckFile setting says so: always, as a fall-back, or never.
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
  } else {
    const auto* byName = KroCast<QtKroCheckFileName>(request);
    job.path = MapPath(byName->m_fileName);
    Confine(request, job.path);
    job.algs = byName->m_hashAlgList;
    job.start = byName->m_startOffset;
    job.length = byName->m_length;
    job.blockSize = byName->m_blockSize;
  }
  if (m_emulateCheckFileMode == kAlways) return CheckFileLocal(job);
  const bool announced =
      m_sftpSession->HasExtension("check-file") ||
      m_sftpSession->HasExtension(job.serverHandle ? SeqPtr<char>("check-file-handle") : SeqPtr<char>("check-file-name"));
  if (!announced) return CheckFileUnavailable(job, 8, kNotAvailable);

  const SeqPtr<WCHAR> algs = job.algs ? job.algs->AsSeq() : SeqPtr<WCHAR>();
  for (uint32_t tries = job.serverHandle ? 1 : 2;; --tries) {
    // The size travels with the hash request: it tells how many bytes the
    // server's hash covers.
    RefPtr<DoneEvent<FStat>> fstat;
    RefPtr<DoneEvent<Stat>> stat;
    RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
    if (job.serverHandle) {
      fstat = RefPtr<DoneEvent<FStat>>(new DoneEvent<FStat>);
      fstat->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(job.serverHandle, 1)));
      Send(RefPtr<Op>(fstat));
      op->SetRequest(Extended::CheckFileHandle(Chars(job.serverHandle.Get()), algs, job.start, job.length,
                                               job.blockSize));
    } else {
      stat = RefPtr<DoneEvent<Stat>>(new DoneEvent<Stat>);
      stat->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(job.path, 1)));
      Send(RefPtr<Op>(stat));
      op->SetRequest(Extended::CheckFileName(job.path->AsSeq(), algs, job.start, job.length, job.blockSize));
    }
    SendAndWait(request, op, true);
    if (op->HasExtendedReply()) {
      RefPtr<QtSftpAttrs> attrs;
      if (fstat) {
        WaitForOp(request, fstat.GetRef(), true);
        attrs = fstat->GetAttrs();
      } else {
        WaitForOp(request, stat.GetRef(), true);
        attrs = stat->GetAttrs();
      }
      return CheckFileRemoteReply(job, op.GetRef(), attrs.Get());
    }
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
    return CheckFileLocal(job);
  }
  FailRequest(job.request, job.path, status);
}

void StrellKroSftp::CheckFileUnavailable(const CheckFileJob& job, uint32_t code, SeqPtr<WCHAR> reason) {
  if (m_emulateCheckFileMode == kAsFallback) {
    LogCheckFileFallback(job, nullptr, reason);
    return CheckFileLocal(job);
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
  ReadPipeline pipeline;
  // A file named by path is opened for reading; its handle closes itself
  // when the hashing is over, however it ends.
  RefPtr<DoneEvent<AutoOpenTemplate<Open>>> open;
  if (job.serverHandle) {
    pipeline.m_handle = job.serverHandle;
  } else {
    for (uint32_t tries = 2;; --tries) {
      open = RefPtr<DoneEvent<AutoOpenTemplate<Open>>>(new DoneEvent<AutoOpenTemplate<Open>>(m_sftpSession));
      open->SetRequest(RefPtr<QtSftpOpen>(new QtSftpOpen(job.path, 1, 2, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
      SendAndWait(job.request, open, true);
      if (RefPtr<QtSftpHandle> h = open->GetHandle()) {
        pipeline.m_handle = h->m_handle;
        break;
      }
      RefPtr<QtSftpStatus> status = ReplyStatus(open.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      if (tries > 1 && IsConnectionLost(status.GetRef()) && SftpStartFor(job.request)) continue;
      return FailRequest(job.request, job.path, status.GetRef());
    }
  }
  KroCheckFile::Handle(CheckFileParam(job, &pipeline));
}
