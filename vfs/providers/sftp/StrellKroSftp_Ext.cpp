// StrellKroSftp: requests served by one server request or by none (Block,
// Unblock, FSync, FileCopy, DataCopy, NativePath, SpaceAvail, Statvfs).
// An extension is used only when the current session announced it.
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroUnblock.h"
#include "sftp/messages/QtSftpFStat.h"
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpExt.h"

using namespace SshClient::Sftp;

namespace {

SeqPtr<char> HandleText(const QtBytes* h) {
  return h ? SeqPtr<char>(reinterpret_cast<const char*>(h->GetData().data()), h->GetData().size()) : SeqPtr<char>();
}

RefPtr<DoneEvent<Extended>> ExtendedOp(const RefPtr<QtSftpExtended>& request) {
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  op->SetRequest(request);
  return op;
}

}  // namespace

void StrellKroSftp::FailRequest(const QtKroRequest& request, const KroRequestPaths& paths,
                                const QtSftpStatus& status) {
  const RefPtr<QtKroStatus> kro = ToKroStatus(status);
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, static_cast<uint32_t>(kro->m_statusCode), 4);
  log->AddSftpStatus(status);
  SendLog(request, *log);
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
}

void StrellKroSftp::FailWithRecord(const QtKroRequest& request, const std::function<void(KroLog&)>& parameters,
                                   const QtSftpStatus& status) {
  const RefPtr<QtKroStatus> kro = ToKroStatus(status);
  DrainClientLogsFor(request);
  KroLog log(*this, LogCodeOf(request) + 200, 16);
  parameters(log);
  log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
  log.AddSftpStatus(status);
  SendLog(request, log);
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
}

void StrellKroSftp::AnswerNotAvailable(const QtKroRequest& request, const KroRequestPaths& paths) {
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, 8, 2);
  log->AddResult(8);
  SendLog(request, *log);
  SendStatus(request, 8);
}

void StrellKroSftp::HandleBlock(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroBlock>(request);
  Handle* h = FindRequestHandle(request, kFindFile | kFindNotLost);
  RefPtr<DoneEvent<Block>> op(new DoneEvent<Block>);
  op->SetRequest(RefPtr<QtSftpBlock>(new QtSftpBlock(h->m_sftpHandle, c->m_offset, c->m_length, c->m_flags)));
  DoStatusRequest(request, h->m_remotePath, op, false);
}

void StrellKroSftp::HandleUnblock(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroUnblock>(request);
  Handle* h = FindRequestHandle(request, kFindFile | kFindNotLost);
  RefPtr<DoneEvent<Unblock>> op(new DoneEvent<Unblock>);
  op->SetRequest(RefPtr<QtSftpUnblock>(new QtSftpUnblock(h->m_sftpHandle, c->m_offset, c->m_length)));
  DoStatusRequest(request, h->m_remotePath, op, false);
}

void StrellKroSftp::HandleFSync(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  Handle* h = FindRequestHandle(request, kFindFile | kFindNotLost);
  if (!m_sftpSession->HasExtension("fsync@openssh.com")) return AnswerNotAvailable(request, PathsOf(h->m_remotePath));
  DoStatusRequest(request, h->m_remotePath, ExtendedOp(Extended::FSync_OpenSsh(HandleText(h->m_sftpHandle.Get()))),
                  false);
}

void StrellKroSftp::HandleFileCopy(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroFileCopy>(request);
  const RefPtr<QtStr> src = MapPath(c->m_srcFileName);
  const RefPtr<QtStr> dst = MapPath(c->m_dstFileName);
  Confine(request, src);
  const bool absent = ConfineOrAbsent(request, dst);  // a new target lands in its folder
  KroRequestPaths paths;
  paths.Add(RefPtrConst<QtStr>(src));
  paths.Add(RefPtrConst<QtStr>(dst));
  bool made = false;  // a try made the new target
  for (uint32_t tries = 2;; --tries) {
    if (!m_sftpSession->HasExtension("copy-file")) return AnswerNotAvailable(request, paths);
    // A copy that overwrites by path would write into the file at the end
    // of a link another writer swapped in after the check: on a mount with
    // an outside, a target that is there is copied onto through the
    // handles (where the server copies between handles; else the copy is
    // not offered). A missing target (or one not to be overwritten) is
    // made as a new file through the handles as well where the server
    // copies between them, so that no data moves before the checks around
    // its exclusive create say inside; else by a copy that overwrites
    // nothing, checked right behind it (what it made where that check does
    // not say inside is logged and the copy refused).
    const bool confined = ConfineActive(request);
    // A retry after a lost connection of a copy that overwrites opens the
    // new file the first try made as it stands: its exclusive create would
    // fail on that very file (one that must not overwrite is not retried
    // once it made its target, below).
    const bool makeNew = (absent || !c->m_overwrite) && !made;
    const bool copyData = m_sftpSession->HasExtension("copy-data");
    const bool throughHandles = confined && (copyData || !makeNew);
    if (throughHandles && !copyData) return AnswerNotAvailable(request, paths);
    RefPtr<QtSftpStatus> status;
    if (throughHandles) {
      status = CopyThroughHandles(request, src, dst, makeNew, made);
      if (!status) status = RefPtr<QtSftpStatus>(new QtSftpStatus);
    } else {
      RefPtr<DoneEvent<Extended>> op =
          ExtendedOp(Extended::FileCopy(src->AsSeq(), dst->AsSeq(), (c->m_overwrite || made) && !confined));
      Send(RefPtr<Op>(op));
      const PathCheck behind = confined ? SendCheck(request, dst) : PathCheck();
      WaitForOp(request, op.GetRef(), !behind);
      status = ReplyStatus(op.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      FinishMadeConfine(request, dst, behind, status->m_statusCode == 0, RefPtr<QtBytes>(), nullptr);
    }
    const uint32_t code = static_cast<uint32_t>(status->m_statusCode);
    if (code == 0) {
      DrainClientLogsFor(request);
      SendLog(request, *KroLog::ForRequestSuccess(*this, paths, request));
      SendStatus(request, 0);
      return;
    }
    if (KroSftpCode::IsLost(code) && made && !c->m_overwrite) {
      // The connection went after this copy made its new target. On a new
      // session the name may stand for another writer's file by then, and
      // nothing the server shows proves it is still the one made here: the
      // copy fails, and what it made is left as it stands, never emptied or
      // written through that name.
      FailRequest(request, paths,
                  StatusWith(code, u"The connection was lost after the copy made its target: the target is left "
                                   u"as it stands.")
                      .GetRef());
      return;
    }
    if (KroSftpCode::IsLost(code) && tries > 1 && SftpStartFor(request)) continue;
    FailRequest(request, paths, status.GetRef());
    return;
  }
}

RefPtr<QtSftpStatus> StrellKroSftp::CopyThroughHandles(const QtKroRequest& request, const RefPtr<QtStr>& src,
                                                       const RefPtr<QtStr>& dst, bool makeNew, bool& made) {
  using namespace KroSftpOpen;
  // The source, read only: its size comes through its handle below.
  const OpenTry from = OpenToChange(request, src, kReadData);
  if (!from.handle) return from.status;
  const RefPtr<QtBytes> source = from.handle->m_handle;
  RefPtr<QtBytes> target;
  RefPtr<QtSftpStatus> status;
  try {
    OpenTry to;
    if (makeNew) {
      // Its folder's check and the check behind the exclusive create: a
      // file made where that does not say inside is closed unwritten.
      OpenStep make;
      make.path = dst;
      make.access = kWriteData | kWriteAttributes;
      make.flags = StepFlags(0, OpenWay::New, true);
      make.attrs = RefPtr<QtSftpAttrs>(new QtSftpAttrs);
      make.way = OpenWay::New;
      to = OpenOnce(request, make);
    } else {
      to = OpenToChange(request, dst, kWriteData | kWriteAttributes);
    }
    if (!to.handle) {
      m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(source)));
      return to.status;
    }
    target = to.handle->m_handle;
    const bool remade = made;
    made = made || to.created;
    // The source's size through its handle; an existing target takes that
    // size through its own first (which cuts an old, longer tail, and is
    // read back: a server that acknowledges a size it did not set fails
    // the copy before any byte moves), then the data moves between the
    // handles. A copy onto the source itself keeps its bytes. A new target
    // (one an earlier try made is emptied first, the same way) grows by
    // the bytes copied only, so that a copy that fails on its way never
    // leaves it at the full size (a client resuming by size would take
    // that for a whole file).
    RefPtr<DoneEvent<FStat>> size(new DoneEvent<FStat>);
    size->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(source, kSftpAttrSize)));
    SendAndWait(request, size, true);
    const RefPtr<QtSftpAttrs> a = size->GetAttrs();
    if (!a || !(a->m_validAttrFlags & kSftpAttrSize)) {
      status = ReplyStatus(size.GetRef());
      if (!status || status->m_statusCode == 0) status = UnexpectedReplyStatus();
    }
    if (!status && (!made || remade)) {
      RefPtr<QtSftpAttrs> sized(new QtSftpAttrs);
      sized->m_validAttrFlags = kSftpAttrSize;
      sized->m_size = made ? 0 : a->m_size;
      status = ChangeOpened(request, target, sized);
    }
    if (!status && a->m_size != 0) {
      RefPtr<DoneEvent<Extended>> copy = ExtendedOp(
          Extended::DataCopy(HandleText(source.Get()), 0, a->m_size, HandleText(target.Get()), 0));
      SendAndWait(request, copy, true);
      status = ReplyStatus(copy.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      if (status->m_statusCode == 0) status.Reset();
    }
  } catch (...) {
    // A request given up on its way: both handles opened so far are closed.
    m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(source)));
    if (target) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(target)));
    throw;
  }
  m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(source)));
  if (status && KroSftpCode::IsLost(status->m_statusCode)) return status;
  const RefPtr<QtSftpStatus> closed = CloseChanged(request, target);
  return status ? status : closed;
}

void StrellKroSftp::HandleDataCopy(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroDataCopy>(request);
  // Both handles must be open files of the current session: a handle of a
  // replaced session names nothing on the server any more.
  auto find = [&](const QtBytes* bytes) -> Handle* {
    if (!bytes) return nullptr;
    auto it = m_handles.find(bytes->GetData());
    if (it == m_handles.end() || !it->second->IsFile() || it->second->m_handleLost) return nullptr;
    return it->second;
  };
  Handle* from = find(c->m_readHandle.Get());
  Handle* to = find(c->m_writeHandle.Get());
  if (!from || !to) {
    DrainClientLogsFor(request);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, KroRequestPaths(), request, 9, 2);
    log->AddResult(9);
    SendLog(request, *log);
    SendStatus(request, 9);
    return;
  }
  KroRequestPaths paths;
  paths.Add(RefPtrConst<QtStr>(from->m_remotePath));
  paths.Add(RefPtrConst<QtStr>(to->m_remotePath));
  if (!m_sftpSession->HasExtension("copy-data")) return AnswerNotAvailable(request, paths);
  RefPtr<DoneEvent<Extended>> op =
      ExtendedOp(Extended::DataCopy(HandleText(from->m_sftpHandle.Get()), c->m_readOffset, c->m_readLength,
                                    HandleText(to->m_sftpHandle.Get()), c->m_writeOffset));
  RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, false, true);
  DrainClientLogsFor(request);
  if (status && status->m_statusCode == 0) {
    SendLog(request, *KroLog::ForRequestSuccess(*this, paths, request));
    SendStatus(request, 0);
    return;
  }
  FailRequest(request, paths, status ? status.GetRef() : UnexpectedReplyStatus().GetRef());
}

void StrellKroSftp::HandleNativePath(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroNativePath>(request);
  RefPtr<QtStr> path;
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  if (static_cast<uint32_t>(c->m_mode) == 1) {
    Handle* h = FindRequestHandle(request, 0);
    path = h->m_remotePath;
    attrs->m_type = h->IsDir() ? KroType::Directory : KroType::Regular;
  } else {
    path = MapPath(c->m_path);
  }
  DrainClientLogsFor(request);
  SendLog(request, *KroLog::ForRequestSuccess(*this, PathsOf(path), request));
  SendNameResponse(request, RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(path), RefPtrConst<QtKroAttrs>(attrs))));
}

// SpaceAvail and Statvfs: one extended request by path or handle, replies
// read as free space or statvfs; one retry after a lost connection, never
// for a request by handle (its handle belongs to the ended session).
void StrellKroSftp::HandleSpaceAvail(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const RefPtr<QtStr> path = MapPath(KroCast<QtKroSpaceAvail>(request)->m_path);
  for (uint32_t tries = 2;; --tries) {
    const bool space = m_sftpSession->HasExtension("space-available");
    if (!space && !m_sftpSession->HasExtension("statvfs@openssh.com"))
      return AnswerNotAvailable(request, PathsOf(path));
    RefPtr<DoneEvent<Extended>> op =
        ExtendedOp(space ? Extended::SpaceAvail(path->AsSeq()) : Extended::Statvfs_OpenSsh(path->AsSeq()));
    // The path's checks travel with the request, ahead of it and behind.
    const CheckedFlight confine = SendChecked(request, path, false, op);
    KroSftpExt::SpaceReply read;
    RefPtr<QtKroSpaceAvailReply> reply;
    if (KroSftpExt::ReadSpaceReply(op.GetRef(), !space, read)) reply = read.space;
    FinishConfine(request, path, confine.ahead, static_cast<bool>(reply), RefPtr<QtBytes>(), confine.behind);
    const SeqPtr<WCHAR> sftpOp = space ? SeqPtr<WCHAR>() : SeqPtr<WCHAR>(u"Extended.Statvfs");
    if (reply) {
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request), 8);
      log.AddParameters().AddPath(path->AsSeq());
      log.AddNum(u"bytesOnDevice", reply->m_bytesOnDevice, 0);
      log.AddNum(u"unusedBytesOnDevice", reply->m_unusedBytesOnDevice, 0);
      log.AddNum(u"unusedBytesAvailableToUser", reply->m_unusedBytesAvailableToUser, 0);
      if (!sftpOp.empty()) log.AddStr(u"sftpOp", sftpOp, 0);
      SendLog(request, log);
      SendSpaceAvailReply(request, RefPtrConst<QtKroSpaceAvailReply>(reply));
      return;
    }
    // An extended reply that could not be read has no status.
    RefPtr<QtSftpStatus> status = op->HasExtendedReply() ? RefPtr<QtSftpStatus>() : ReplyStatus(op.GetRef());
    if (status && KroSftpCode::IsLost(static_cast<uint32_t>(status->m_statusCode)) && tries > 1 && SftpStartFor(request))
      continue;
    FailExtensionReply(request, path, status, sftpOp);
    return;
  }
}

void StrellKroSftp::FailExtensionReply(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                       const RefPtr<QtSftpStatus>& status, SeqPtr<WCHAR> sftpOp) {
  DrainClientLogsFor(request);
  KroLog log(*this, LogCodeOf(request) + 200, 10);
  log.AddParameters().AddPath(path->AsSeq());
  if (!status) {
    log.AddStatusCode(4);
    if (!sftpOp.empty()) log.AddStr(u"sftpOp", sftpOp, 0);
    log.AddResultText(u"Unable to decode the extended reply packet from the SFTP server.");
    SendLog(request, log);
    SendStatus(request, 4);
    return;
  }
  const RefPtr<QtKroStatus> kro = ToKroStatus(status.GetRef());
  log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
  if (!sftpOp.empty()) log.AddStr(u"sftpOp", sftpOp, 0);
  log.AddSftpStatus(status.GetRef());
  SendLog(request, log);
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
}

void StrellKroSftp::HandleStatvfs(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  RefPtr<QtStr> path;
  RefPtr<QtBytes> handle;
  if (KroCast<QtKroFStatvfs>(request)) {
    Handle* h = FindRequestHandle(request, kFindNotLost);
    path = h->m_remotePath;
    handle = h->m_sftpHandle;
  } else {
    path = MapPath(KroCast<QtKroStatvfs>(request)->m_path);
  }
  for (uint32_t tries = handle ? 1 : 2;; --tries) {
    uint32_t mode;
    RefPtr<QtSftpExtended> ext;
    if (handle && m_sftpSession->HasExtension("fstatvfs@openssh.com")) {
      mode = 0;
      ext = Extended::FStatvfs_OpenSsh(HandleText(handle.Get()));
    } else if (m_sftpSession->HasExtension("statvfs@openssh.com")) {
      mode = handle ? 1 : 0;
      ext = Extended::Statvfs_OpenSsh(path->AsSeq());
    } else if (m_sftpSession->HasExtension("space-available")) {
      mode = 2;
      ext = Extended::SpaceAvail(path->AsSeq());
    } else {
      return AnswerNotAvailable(request, PathsOf(path));
    }
    RefPtr<DoneEvent<Extended>> op = ExtendedOp(ext);
    // By path (also the path of a handle, where the server has no request
    // by handle), the path's checks travel with the request, ahead of it
    // and behind.
    const bool byHandle = handle && mode == 0;
    CheckedFlight confine;
    if (byHandle)
      SendAndWait(request, op, true);
    else
      confine = SendChecked(request, path, false, op);
    KroSftpExt::SpaceReply read;
    RefPtr<QtKroStatvfsReply> reply;
    if (KroSftpExt::ReadSpaceReply(op.GetRef(), mode != 2, read)) reply = read.statvfs;
    FinishConfine(request, path, confine.ahead, static_cast<bool>(reply), RefPtr<QtBytes>(), confine.behind);
    const SeqPtr<WCHAR> sftpOp = mode == 1   ? SeqPtr<WCHAR>(u"Extended.Statvfs")
                                 : mode == 2 ? SeqPtr<WCHAR>(u"Extended.SpaceAvail")
                                             : SeqPtr<WCHAR>();
    if (reply) {
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request), 8);
      log.AddParameters().AddPath(path->AsSeq());
      log.AddNum(u"blockSize", reply->m_frsize, 0);
      log.AddNum(u"totalBlocks", reply->m_blocks, 0);
      log.AddNum(u"freeBlocks", reply->m_bfree, 0);
      log.AddNum(u"availBlocks", reply->m_bavail, 0);
      if (!sftpOp.empty()) log.AddStr(u"sftpOp", sftpOp, 0);
      SendLog(request, log);
      SendStatvfsReply(request, RefPtrConst<QtKroStatvfsReply>(reply));
      return;
    }
    // An extended reply that could not be read has no status.
    RefPtr<QtSftpStatus> status = op->HasExtendedReply() ? RefPtr<QtSftpStatus>() : ReplyStatus(op.GetRef());
    if (status && KroSftpCode::IsLost(static_cast<uint32_t>(status->m_statusCode)) && tries > 1 && SftpStartFor(request))
      continue;
    FailExtensionReply(request, path, status, sftpOp);
    return;
  }
}
