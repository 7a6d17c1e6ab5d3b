// StrellKroSftp: file status and directories (Stat, FStat, SetStat,
// FSetStat, OpenDir, ReadDir, RealPath). Requests by path are tried twice
// (a lost connection restarts the session once), requests by the server's
// handle once: a handle of a replaced session is lost.
//
// Listings read ahead: up to ListPipelineLevel + 1 READDIRs are in flight
// per directory; an answer carries at most 50 entries, the rest waits for
// the next ReadDir; "." and ".." always come first.
#include "base/WaitForManyObjects.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "sftp/messages/QtSftpFSetStat.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpOpenDir.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpSetStat.h"
#include "sftp/messages/QtSftpStat.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

using namespace SshClient::Sftp;
using KroSftpCode::IsLost;

namespace {

// This is also the read-ahead mark: HandleReadDir stops collecting once this many names wait, and
// cuts longer queues into answers of this size.
constexpr uint64_t kNamesPerAnswer = 50;
constexpr uint32_t kQuirkWingFtp = 3;
constexpr uint32_t kQuirkGxSshd = 5;

// A reply without a status counts as 4, the protocol's general failure, so callers can test the
// code without testing for null first.
uint32_t CodeOf(const QtSftpStatus* s) { return s ? static_cast<uint32_t>(s->m_statusCode) : 4; }

// The attributes of "." and "..": a directory of size 0.
RefPtrConst<QtKroAttrs> DotAttrs() {
  // Built once, on first use, and shared by the dot entries of all listings, which is why it is
  // handed out as const.
  static const RefPtrConst<QtKroAttrs> attrs = [] {
    RefPtr<QtKroAttrs> a(new QtKroAttrs);
    // Only the size is flagged as valid; times, permissions and owner stay unclaimed. The type has
    // no flag of its own and is set regardless.
    a->m_validAttrFlags = KroAttrFlag::Size;
    a->m_type = KroType::Directory;
    a->m_size = 0;
    return RefPtrConst<QtKroAttrs>(a);
  }();
  return attrs;
}

RefPtrConst<QtStr> Text(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

template <class Op, class Req>
RefPtr<DoneEvent<Op>> MakeOp(Req* request) {
  // The request may be passed as a bare new expression, because it goes straight into a RefPtr
  // here. The event that comes with the operation is what HandleReadDir polls to see whether a
  // reply is in.
  RefPtr<DoneEvent<Op>> op(new DoneEvent<Op>);
  op->SetRequest(RefPtr<Req>(request));
  return op;
}

}  // namespace

// HandleStat and HandleSetStat carry out the setting: 0 asks the lookup for a file handle, 1 sends
// a directory's server handle as it is, and any other value leaves their serverHandle null, so
// that the request goes by the directory's path instead.
uint32_t StrellKroSftp::DirHandleMisuseFlags() const {
  // FailImmediately: only file handles; otherwise any handle not lost.
  return m_dirHandleMisuse == 0 ? kFindFile | kFindNotLost : kFindNotLost;
}

// Returns only if the type is acceptable or none was required; otherwise it logs and leaves by
// ThrowKroStatus. The caller's tries is taken by reference, so a restart made here uses up the
// caller's second attempt as well.
void StrellKroSftp::CheckRequiredType(const QtKroRequest& request, const RefPtr<QtStr>& path, uint32_t reqPathType,
                                      const RefPtr<QtStr>& newPath, SeqPtr<WCHAR> noTypeText, uint32_t& tries) {
  if (reqPathType == 0) return;
  for (;;) {
    RefPtr<DoneEvent<Stat>> stat = MakeOp<Stat>(new QtSftpStat(path, 0));
    SendAndWait(request, stat, true);
    if (RefPtr<QtSftpAttrs> attrs = stat->GetAttrs()) {
      const RefPtr<QtKroAttrs> kro = ToKroAttrs(attrs.GetRef());
      const uint32_t type = static_cast<uint32_t>(kro->m_type);
      DrainClientLogsFor(request);
      KroLog found(*this, LogCodeOf(request) + 610, KroLastingText{u"File status retrieved for file type check."}, 4);
      found.AddParameters().AddPath(path->AsSeq()).AddFileType(type);
      SendLog(request, found);
      // 1 refuses a directory (type 2); 2 refuses whatever is neither a directory nor of unknown
      // type (5). A server type out of range, say 12, has become 5 in ToKroAttrs and so passes
      // both: only a type known to be wrong is refused.
      const bool refused = (reqPathType == 1 && type == 2) || (reqPathType == 2 && type != 2 && type != 5);
      if (!refused) return;
      LogRequestFailure(request, path, 100, nullptr);
      ThrowKroStatus(100);
    }
    const RefPtr<QtSftpStatus> status = ReplyStatus(stat.GetRef());
    const uint32_t code = CodeOf(status.Get());
    // With tries at 2 a lost session is restarted once and the STAT repeated, and the caller then
    // goes on with 1. If the caller has already restarted, tries is 1 on arrival and the loss is
    // reported. A restart that fails also falls through to the report below.
    if (IsLost(code) && tries > 1) {
      --tries;
      if (SftpStartFor(request)) continue;
    }
    const RefPtr<QtKroStatus> kro = status ? ToKroStatus(status.GetRef()) : ToKroStatus(UnexpectedReplyStatus().GetRef());
    // A failure other than a lost connection gives two records: what the server said about the
    // type, then the request's own failure with the caller's noTypeText. A lost connection gives
    // only the ordinary failure record.
    if (!IsLost(code)) {
      DrainClientLogsFor(request);
      KroLog notFound(*this, LogCodeOf(request) + 611,
                      KroLastingText{u"File status could not be retrieved for file type check."}, 8);
      notFound.AddParameters();
      if (newPath) {
        notFound.AddOldPath(path->AsSeq()).AddNewPath(newPath->AsSeq());
      } else {
        notFound.AddPath(path->AsSeq());
      }
      if (status) notFound.AddSftpStatus(status.GetRef());
      SendLog(request, notFound);
      DrainClientLogsFor(request);
      OwnPtr<KroLog> failed = KroLog::ForRequestFailure(*this, ExtractRequestPaths(request), request,
                                                        static_cast<uint32_t>(kro->m_statusCode), 2);
      failed->AddResultText(noTypeText);
      SendLog(request, *failed);
    } else {
      LogRequestFailure(request, path, static_cast<uint32_t>(kro->m_statusCode), status.Get());
    }
    ThrowKroStatus(RefPtrConst<QtKroStatus>(kro));
  }
}

// Answers both FStat and Stat. The operation is FSTAT when there is a server handle to use,
// otherwise STAT or LSTAT depending on whether links are followed; all three end in the same attrs
// or status, which the rest of the loop handles alike.
void StrellKroSftp::HandleStat(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  RefPtr<QtStr> path;
  uint32_t requested = 0;
  SeqPtr<WCHAR> how;
  bool follow = true;
  RefPtr<QtBytes> serverHandle;
  uint32_t tries = 2;
  if (const auto* byHandle = KroCast<QtKroFStat>(request)) {
    Handle* h = FindRequestHandle(request, DirHandleMisuseFlags());
    path = h->m_remotePath;
    requested = byHandle->m_flags;
    how = u"ByHandle";
    tries = 1;
    // A directory's handle whose server handle is not used leaves this null. The request then goes
    // as a STAT by path, following links, but keeps its single try.
    if (h->IsFile() || m_dirHandleMisuse == 1) serverHandle = h->m_sftpHandle;
  } else {
    const auto* byPath = KroCast<QtKroStat>(request);
    path = MapPath(byPath->m_path);
    requested = byPath->m_flags;
    follow = byPath->m_followSymlink;
    if (!follow) how = u"NoFollow";
  }
  auto parameters = [&](KroLog& log, uint32_t ignored) {
    log.AddParameters().AddPath(path->AsSeq());
    if (!how.empty()) log.AddHow(how);
    log.AddAttrs(requested);
    if (ignored) log.AddAttrsIgnored(ignored);
  };
  for (;;) {
    uint32_t ignored = 0;
    // Filtered again on each round, since a restart may have put another session in place, with
    // other flags supported. What is dropped is only logged; the request goes on with the rest.
    const uint32_t flags = m_sftpSession->FilterAttrFlags(requested, &ignored);
    RefPtr<Op> op;
    RefPtr<QtSftpAttrs> attrs;
    RefPtr<QtSftpStatus> status;
    // A status by path: the link it follows (or the folder of one it does
    // not) must stay inside the root path; the checks travel with the STAT,
    // one ahead of it and one behind.
    CheckedFlight confine;
    if (serverHandle) {
      RefPtr<DoneEvent<FStat>> fstat = MakeOp<FStat>(new QtSftpFStat(serverHandle, flags));
      SendAndWait(request, fstat, true);
      attrs = fstat->GetAttrs();
      status = ReplyStatus(fstat.GetRef());
    } else if (follow) {
      RefPtr<DoneEvent<Stat>> stat = MakeOp<Stat>(new QtSftpStat(path, flags));
      confine = SendChecked(request, path, false, stat);
      attrs = stat->GetAttrs();
      status = ReplyStatus(stat.GetRef());
    } else {
      RefPtr<DoneEvent<LStat>> lstat = MakeOp<LStat>(new QtSftpLStat(path, flags));
      confine = SendChecked(request, path, true, lstat);
      attrs = lstat->GetAttrs();
      confine.Answered(attrs.Get());
      status = ReplyStatus(lstat.GetRef());
    }
    // Comes before attrs is looked at, so that the outcome of the checks is settled before
    // anything about the file is logged or sent. For FSTAT no check was sent and confine is still
    // as constructed.
    FinishConfine(request, path, confine.ahead, static_cast<bool>(attrs), RefPtr<QtBytes>(), confine.behind);
    if (attrs) {
      const RefPtr<QtKroAttrs> a = ToKroAttrs(attrs.GetRef());
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request), 10);
      parameters(log, ignored);
      log.AddAttrsReturned(a->m_validAttrFlags);
      log.AddStr(u"type", KroTypeName(static_cast<uint32_t>(a->m_type)).AsSeq(), 0);
      SendLog(request, log);
      SendAttrsResponse(request, RefPtrConst<QtKroAttrs>(a));
      return;
    }
    if (!status) status = UnexpectedReplyStatus();
    // The order of the tests matters: tries is counted down only for a lost connection, and the
    // restart is attempted only if a try is left. By path 2 becomes 1 and the loop repeats; a
    // second loss gives 0 and fails. By handle 1 becomes 0 at once, without a restart.
    if (IsLost(CodeOf(status.Get())) && --tries > 0 && SftpStartFor(request)) continue;
    const uint32_t code = CodeOf(status.Get());
    if (KroSftpCode::IsMissing(code)) {
      // A name that is not there: what a client asks before it creates a
      // file, and an answer like any other, not a failure of the server.
      const RefPtr<QtKroStatus> kro = ToKroStatus(status.GetRef());
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request) + 612, KroLastingText{u"File status retrieved: no such file."}, 16);
      parameters(log, ignored);
      log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
      log.AddSftpStatus(status.GetRef());
      SendLog(request, log);
      SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
      return;
    }
    FailWithRecord(request, [&](KroLog& log) { parameters(log, ignored); }, status.GetRef());
    return;
  }
}

// Answers both FSetStat and SetStat. The change goes by server handle, through a file opened for
// it, or by path; each way leaves a status that the common end of the loop judges. A changed file
// size is reported as a transfer too.
void StrellKroSftp::HandleSetStat(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  RefPtr<QtStr> path;
  RefPtrConst<QtKroAttrs> attrs;
  uint32_t reqPathType = 0;
  SeqPtr<WCHAR> how;
  RefPtr<QtBytes> serverHandle;
  FileHandle* file = nullptr;
  uint32_t tries = 2;
  if (const auto* byHandle = KroCast<QtKroFSetStat>(request)) {
    Handle* h = FindRequestHandle(request, DirHandleMisuseFlags());
    path = h->m_remotePath;
    attrs = byHandle->m_attrs;
    how = u"ByHandle";
    tries = 1;
    // Set only for a file's handle. A size changed through it is noted in that handle's own
    // statistics, whereas a change by path has no handle to note it in and reports its transfer
    // end right here.
    if (h->IsFile()) file = static_cast<FileHandle*>(h);
    if (h->IsFile() || m_dirHandleMisuse == 1) serverHandle = h->m_sftpHandle;
  } else {
    const auto* byPath = KroCast<QtKroSetStat>(request);
    path = MapPath(byPath->m_path);
    attrs = byPath->m_attrs;
    reqPathType = static_cast<uint32_t>(byPath->m_reqPathType);
  }
  // By path (also the path of a folder's handle, which the server cannot
  // change by handle): the change waits for the path's check.
  if (!serverHandle) Confine(request, path);
  const uint32_t wanted = attrs ? attrs->m_validAttrFlags : 0;
  const bool resize = (wanted & KroAttrFlag::Size) != 0;
  auto parameters = [&](KroLog& log, uint32_t ignored) {
    log.AddParameters().AddPath(path->AsSeq());
    if (!how.empty()) log.AddHow(how);
    log.AddAttrs(wanted);
    if (ignored) log.AddAttrsIgnored(ignored);
  };
  for (;;) {
    CheckRequiredType(request, path, reqPathType, nullptr,
                      u"Could not retrieve file type to check if path is blocked.", tries);
    uint32_t ignored = 0;
    // Missing attributes are converted as an empty set, so a request that changes nothing still
    // goes to the server and gets its answer.
    const RefPtr<QtSftpAttrs> sftpAttrs = ToSftpAttrs(attrs ? attrs.GetRef() : QtKroAttrs(), &ignored);
    // Refused only if nothing is left to set. Size together with link count sets the size and logs
    // the link count as ignored; link count alone leaves no flags and is answered with 4. A flag
    // cleared because its data is missing is not in ignored and does not lead here.
    if (ignored && sftpAttrs->m_validAttrFlags == 0) {
      ncwstring message(SeqPtr<WCHAR>(u"The following attributes are not supported: "));
      message += DescribeAttrFlags(ignored);
      message.append(u".");
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request) + 200, 12);
      parameters(log, 0);
      log.AddStatusCode(4);
      log.AddResultText(message.AsSeq());
      SendLog(request, log);
      ThrowKroStatusWithText(4, message.AsSeq());
    }
    RefPtr<DoneEvent<Stat>> sizeCheck;
    RefPtr<QtSftpStatus> status;
    bool resizedFile = false;
    if (serverHandle) {
      RefPtr<DoneEvent<FSetStat>> op = MakeOp<FSetStat>(new QtSftpFSetStat(serverHandle, sftpAttrs));
      SendAndWait(request, op, true);
      status = ReplyStatus(op.GetRef());
    } else if (resize && KroCast<QtKroSetStat>(request) && ConfineActive(request)) {
      // A size by path would reach the file at the end of a link another
      // writer swapped in after the check: the file is opened with the
      // checks around the open and changed through its handle.
      status = SetStatThroughHandle(request, path, sftpAttrs);
      // Null must not get as far as the test after these branches, which would take it for an
      // unexpected reply; a fresh status stands in for it.
      if (!status) status = RefPtr<QtSftpStatus>(new QtSftpStatus);
      resizedFile = status->m_statusCode == 0;
    } else {
      // The STAT travels with the SETSTAT: it tells afterwards whether a
      // file (not a directory) changed its size.
      if (resize && KroCast<QtKroSetStat>(request)) {
        sizeCheck = MakeOp<Stat>(new QtSftpStat(path, 0));
        // Sent without waiting, so the answer costs no extra round trip. It is waited for only
        // after the SETSTAT has succeeded.
        Send(RefPtr<Op>(sizeCheck));
      }
      RefPtr<DoneEvent<SetStat>> op = MakeOp<SetStat>(new QtSftpSetStat(path, sftpAttrs));
      SendAndWait(request, op, true);
      status = ReplyStatus(op.GetRef());
    }
    if (!status) status = UnexpectedReplyStatus();
    const uint32_t code = CodeOf(status.Get());
    if (code == 0) {
      if (resize && file) file->m_stats.m_resizedFile = true;
      if (sizeCheck) {
        WaitForOp(request, sizeCheck.GetRef(), true);
        RefPtr<QtSftpAttrs> a = sizeCheck->GetAttrs();
        // If the STAT failed, no transfer is reported, though the request itself still succeeds. A
        // type the server did not make clear is Unknown, not Directory, and so counts as a file.
        resizedFile = a && ToKroAttrs(a.GetRef())->m_type != KroType::Directory;
      }
      if (resizedFile) {
        TransferStats stats;
        stats.m_resizedFile = true;
        if (!request.m_internal) NotifyTransfer(RefPtrConst<QtStr>(path), stats, KroEndedBy::Client);
        DrainClientLogsFor(request);
        SendLog(request, *KroLog::ForTransferEnd(*this, path->AsSeq(), stats, 1));
      }
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request), 8);
      parameters(log, ignored);
      SendLog(request, log);
      SendStatus(request, 0);
      return;
    }
    // CheckRequiredType may have used the second try already; then tries is 1 here, drops to 0,
    // and the loss is reported without another restart.
    if (IsLost(code) && --tries > 0 && SftpStartFor(request)) continue;
    FailWithRecord(request, [&](KroLog& log) { parameters(log, ignored); }, status.GetRef());
    return;
  }
}

void StrellKroSftp::HandleOpenDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroOpenDir>(request);
  const RefPtr<QtStr> path = MapPath(c->m_path);
  // Here continue does the counting down, so the tests below ask for tries > 1 before it: the
  // first loss is at 2 and repeats with 1, the second fails. The STAT and the OPENDIR share this
  // one count.
  for (uint32_t tries = 2;; --tries) {
    if (m_sftpSession->HasQuirk(kQuirkWingFtp)) {
      RefPtr<DoneEvent<Stat>> stat = MakeOp<Stat>(new QtSftpStat(path, 0));
      SendAndWait(request, stat, true);
      if (RefPtr<QtSftpAttrs> a = stat->GetAttrs()) {
        // Stricter than CheckRequiredType: an unknown type is refused here too, and no OPENDIR is
        // sent.
        if (ToKroAttrs(a.GetRef())->m_type != KroType::Directory) {
          LogRequestFailure(request, path, 19, nullptr);
          SendStatus(request, 19);
          return;
        }
      } else {
        RefPtr<QtSftpStatus> status = ReplyStatus(stat.GetRef());
        if (!status) status = UnexpectedReplyStatus();
        if (IsLost(CodeOf(status.Get())) && tries > 1 && SftpStartFor(request)) continue;
        const RefPtr<QtKroStatus> kro = ToKroStatus(status.GetRef());
        DrainClientLogsFor(request);
        OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(path), request,
                                                       static_cast<uint32_t>(kro->m_statusCode), 6);
        log->AddHow(u"ByStat");
        log->AddSftpStatus(status.GetRef());
        SendLog(request, *log);
        SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
        return;
      }
    }
    // The path's check travels just ahead of the OPENDIR and once more
    // right behind it.
    RefPtr<DoneEvent<OpenDir>> open = MakeOp<OpenDir>(new QtSftpOpenDir(path));
    const CheckedFlight confine = SendChecked(request, path, false, open);
    RefPtr<QtSftpHandle> handle = open->GetHandle();
    // The server's handle goes along because the directory is already open there while no
    // DirHandle holds it yet.
    FinishConfine(request, path, confine.ahead, static_cast<bool>(handle),
                  handle ? handle->m_handle : RefPtr<QtBytes>(), confine.behind);
    if (!handle) {
      RefPtr<QtSftpStatus> status = ReplyStatus(open.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      if (IsLost(CodeOf(status.Get())) && tries > 1 && SftpStartFor(request)) continue;
      FailRequest(request, path, status.GetRef());
      return;
    }
    DirHandle* dir = new DirHandle;
    dir->m_internal = request.m_internal;
    // The client's path is kept beside the mapped one: AddDotEntries needs it to tell whether this
    // is the top of the mount.
    dir->m_kroPath = c->m_path;
    dir->m_remotePath = path;
    dir->m_sftpHandle = handle->m_handle;
    dir->m_logTarget = request.m_outLog;
    // Done once the fields above are filled in; m_kroHandle is read for the response only after
    // this call.
    InsertHandle(dir, true);
    DrainClientLogsFor(request);
    SendLog(request, *KroLog::ForRequestSuccess(*this, PathsOf(path), request));
    SendHandleResponse(request, RefPtrConst<QtKroHandle>(new QtKroHandle(dir->m_kroHandle, false)));
    return;
  }
}

// Must run before the first names of the server are queued, as the queue's order is the listing's
// order. CollectReadDir calls it for each reply with names and at the end of the list; the flag
// makes the repeats harmless.
void StrellKroSftp::AddDotEntries(DirHandle& dir) {
  if (dir.m_dotsAdded) return;
  dir.m_pendingNames.push_back(new QtKroName(Text(u"."), DotAttrs()));
  const RefPtrConst<QtStr> mount = GetMountPath();
  // The root of the whole file system has no parent, so ".." is left out there. With a mount at
  // "/data", the client path "/" still gets it, since a folder lies above the mount.
  const bool topOfAll = mount && mount->AsSeq().Equals(SeqPtr<WCHAR>(u"/")) && dir.m_kroPath &&
                        dir.m_kroPath->AsSeq().Equals(SeqPtr<WCHAR>(u"/"));
  if (!topOfAll) dir.m_pendingNames.push_back(new QtKroName(Text(u".."), DotAttrs()));
  dir.m_dotsAdded = true;
}

// Takes one finished READDIR into dir: names go to the queue, an end sets m_reachedEof, a failure
// is kept in m_status. Nothing is answered here, so names received before a failure still reach
// the client first.
void StrellKroSftp::CollectReadDir(const QtKroRequest& request, DirHandle& dir, DoneEvent<ReadDir>& op) {
  // Drops the READDIRs still in flight together with the spare ones; their replies are not
  // collected. Without this HandleReadDir could go on taking replies after the end or a failure.
  auto stopListing = [&]() {
    dir.m_readDirOps.clear();
    dir.m_freeReadDirOps.clear();
  };
  if (RefPtr<QtSftpNames> names = op.GetNames()) {
    AddDotEntries(dir);
    const QtVectS<QtSftpName>* list = names->m_names.Get();
    const uint64_t n = list ? list->Size() : 0;
    dir.m_pendingNames.reserve(dir.m_pendingNames.size() + n);
    for (uint64_t i = 0; i < n; ++i) {
      const QtSftpName* e = list->At(i);
      const SeqPtr<WCHAR> name = e->m_fileName ? e->m_fileName->AsSeq() : SeqPtr<WCHAR>();
      // The server's own dot entries are dropped, because AddDotEntries has already queued them;
      // otherwise they would appear twice.
      if (name.Equals(SeqPtr<WCHAR>(u".")) || name.Equals(SeqPtr<WCHAR>(u".."))) continue;
      if (!KroIsListableName(name)) {
        // What cannot be a name here ("a/b", "../x", "/abs", U+0000, an
        // empty name, bytes that are no UTF-8) would lead a client to
        // another file or could not reach it: it is left out. One record
        // per listing says so, naming the first; a listing of many such
        // names does not fill the log.
        if (dir.m_leftOutLogged) continue;
        dir.m_leftOutLogged = true;
        DrainClientLogsFor(request);
        KroLog log(*this, LogCodeOf(request) + 250,
                   KroLastingText{u"Entries left out of the listing: the server sent a name that is not a valid file "
                                  u"name. The first is named; others of this listing are left out without a record."},
                   3);
        log.AddParameters().AddPath(dir.m_remotePath->AsSeq());
        log.AddStr(u"name", KroShownName(name).AsSeq(), 0);
        SendLog(request, log);
        continue;
      }
      if (e->m_attrs && e->m_attrs->m_type == kSftpTypeSymlink) LinkListed(request, dir.m_remotePath, name);
      RefPtrConst<QtKroAttrs> attrs = e->m_attrs ? RefPtrConst<QtKroAttrs>(ToKroAttrs(e->m_attrs.GetRef()))
                                                 : RefPtrConst<QtKroAttrs>(new QtKroAttrs);
      dir.m_pendingNames.push_back(new QtKroName(RefPtrConst<QtStr>(e->m_fileName), attrs));
    }
    // Tested after the names are queued, since the last message may carry both names and the end
    // mark. It spares waiting for the status that otherwise ends a listing.
    if (names->m_endOfList) {
      dir.m_reachedEof = true;
      stopListing();
    }
    return;
  }
  RefPtr<QtSftpStatus> status = ReplyStatus(op);
  if (!status) status = UnexpectedReplyStatus();
  // Code 1 is the protocol's end of file. If it is the very first reply, the dot entries are still
  // added, so an empty directory is answered with "." and ".." and the end mark, not with a bare
  // status.
  if (status->m_statusCode == 1) {
    dir.m_reachedEof = true;
    AddDotEntries(dir);
  } else {
    dir.m_sftpStatus = status;
    dir.m_status = RefPtrConst<QtKroStatus>(ToKroStatus(status.GetRef()));
  }
  stopListing();
}

// Gathers until 50 names wait, the end is reached or the server fails, then gives one answer:
// waiting names first, then the end, then the failure. Whatever is left stays in dir for the next
// call.
void StrellKroSftp::HandleReadDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  DirHandle& dir = *static_cast<DirHandle*>(FindRequestHandle(request, kFindDir | kFindNotLost));
  const uint32_t level = m_sftpSession->HasQuirk(kQuirkGxSshd) ? 0 : m_listPipelineLevel;
  for (;;) {
    if (dir.m_pendingNames.size() >= kNamesPerAnswer) break;
    // Replies already in are taken without waiting, oldest first. An
    // operation is done once its event is set (then it may go out again).
    while (!dir.m_readDirOps.empty() && IsSignaledT(dir.m_readDirOps.front()->GetEventHandle())) {
      // This reference keeps the operation alive: CollectReadDir may clear both lists, including
      // the spare list it is put on next, while still reading its reply.
      RefPtr<DoneEvent<ReadDir>> op(dir.m_readDirOps.front());
      dir.m_readDirOps.erase(0, 1);
      dir.m_freeReadDirOps.push_back(op.Get());
      CollectReadDir(request, dir, op.GetRef());
    }
    // Stands before the refill, so that no READDIR is sent after the end or a failure.
    if (dir.m_reachedEof || dir.m_status) break;
    // With a level of 2 this sends at sizes 0, 1 and 2, leaving three in flight; level 0 leaves
    // one. There is therefore at least one to wait for below.
    while (dir.m_readDirOps.size() <= level) {
      RefPtr<DoneEvent<ReadDir>> op;
      if (!dir.m_freeReadDirOps.empty()) {
        op = RefPtr<DoneEvent<ReadDir>>(dir.m_freeReadDirOps.front());
        dir.m_freeReadDirOps.erase(0, 1);
      } else {
        op = MakeOp<ReadDir>(new QtSftpReadDir(dir.m_sftpHandle));
      }
      Send(RefPtr<Op>(op));
      dir.m_readDirOps.push_back(op.Get());
    }
    // Asked again only after the refill: the client gets its 50 names at once while the server is
    // already working on the next ones.
    if (dir.m_pendingNames.size() >= kNamesPerAnswer) break;
    WaitForOp(request, *dir.m_readDirOps.front(), true);
  }

  const RefPtr<QtStr>& path = dir.m_remotePath;
  // With 118 names and the two dot entries the answers hold 50, 50 and 20. The last carries the
  // end mark only if the end is already known; if not, the next call answers with status 1.
  if (!dir.m_pendingNames.empty()) {
    const uint64_t n = std::min<uint64_t>(dir.m_pendingNames.size(), kNamesPerAnswer);
    RefPtr<QtVectS<QtKroName>> list(new QtVectS<QtKroName>);
    list->Reserve(n);
    for (uint64_t i = 0; i < n; ++i) list->Add(dir.m_pendingNames.const_ptr_at(i));
    dir.m_pendingNames.erase(0, n);
    const bool end = dir.m_pendingNames.empty() && dir.m_reachedEof;
    if (!request.m_internal) dir.m_listingStats.AddEntries(static_cast<uint32_t>(n));
    DrainClientLogsFor(request);
    KroLog log(*this, LogCodeOf(request), 5);
    log.AddParameters().AddPath(path->AsSeq()).AddEntriesCount(n).AddReachedEof(end);
    SendLog(request, log);
    SendNamesResponse(request, RefPtrConst<QtKroNames>(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(list), end)));
    return;
  }
  // m_reachedEof stays set, so further calls on this handle get the same answer without asking the
  // server.
  if (dir.m_reachedEof) {
    if (!request.m_internal) dir.m_listingStats.AddEntries(0);
    DrainClientLogsFor(request);
    KroLog log(*this, LogCodeOf(request), 6);
    log.AddParameters().AddPath(path->AsSeq()).AddEntriesCount(0).AddReachedEof(true).AddStatusCode(1);
    SendLog(request, log);
    SendStatus(request, 1);
    return;
  }
  // The loop ends only with names waiting, the end reached or a failure kept, so a failure is all
  // that remains. CollectReadDir sets both statuses together, and as they stay, later calls repeat
  // this answer.
  KRO_ENSURE_TEXT(dir.m_status && dir.m_sftpStatus, "dir->m_status && dir->m_sftpStatus",
                  "StrellKroSftp::HandleReadDir");
  DrainClientLogsFor(request);
  KroLog log(*this, LogCodeOf(request) + 200, 8);
  log.AddParameters().AddPath(path->AsSeq()).AddStatusCode(static_cast<uint32_t>(dir.m_status->m_statusCode));
  log.AddSftpStatus(dir.m_sftpStatus.GetRef());
  SendLog(request, log);
  SendStatusResponse(request, dir.m_status);
}

// The server is not asked to resolve the path: the client's own path goes back unchanged, and a
// STAT merely adds attributes. Control 1 skips the STAT, 3 makes its failure the request's
// failure, and with other values a failed STAT is answered without attributes.
void StrellKroSftp::HandleRealPath(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroRealPath>(request);
  const RefPtr<QtStr> path = MapPath(c->m_originalPath);
  const uint32_t control = static_cast<uint32_t>(c->m_controlByte);
  RefPtrConst<QtKroAttrs> attrs;
  if (control != 1) {
    for (uint32_t tries = 2;; --tries) {
      // The checks travel with the STAT.
      RefPtr<DoneEvent<Stat>> stat = MakeOp<Stat>(new QtSftpStat(path, m_realPathStatFlags));
      const CheckedFlight confine = SendChecked(request, path, false, stat);
      FinishConfine(request, path, confine.ahead, static_cast<bool>(stat->GetAttrs()), RefPtr<QtBytes>(),
                    confine.behind);
      if (RefPtr<QtSftpAttrs> a = stat->GetAttrs()) {
        attrs = RefPtrConst<QtKroAttrs>(ToKroAttrs(a.GetRef()));
        break;
      }
      RefPtr<QtSftpStatus> status = ReplyStatus(stat.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      if (IsLost(CodeOf(status.Get())) && tries > 1 && SftpStartFor(request)) continue;
      if (control == 3) {
        FailRequest(request, path, status.GetRef());
        return;
      }
      // The STAT was optional: attrs stays null, and the answer goes out with the placeholder made
      // below.
      break;
    }
  }
  DrainClientLogsFor(request);
  KroLog log(*this, LogCodeOf(request), 5);
  log.AddParameters().AddPath(path->AsSeq()).AddControlByte(control);
  if (attrs) log.AddHow(u"WithStat");
  SendLog(request, log);
  if (!attrs) {
    // The name in the response needs attributes, so an empty set of unknown type tells the client
    // that nothing was learned.
    RefPtr<QtKroAttrs> none(new QtKroAttrs);
    none->m_type = KroType::Unknown;
    attrs = RefPtrConst<QtKroAttrs>(none);
  }
  SendNameResponse(request, RefPtrConst<QtKroName>(new QtKroName(c->m_originalPath, attrs)));
}
