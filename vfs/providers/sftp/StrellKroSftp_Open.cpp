// StrellKroSftp: opening and closing remote files, and the provider's end
// (every handle closed on the server, incomplete uploads removed where the
// mount asks for it, pending closes awaited).
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "sftp/messages/QtSftpFSetStat.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpLStat.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "platform/Time.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroRootPath.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

using namespace SshClient::Sftp;
using namespace KroSftpOpen;

namespace {

constexpr uint32_t kTextModeFlag = 0x20;
constexpr uint32_t kBlockBits = 0x3C0;
constexpr uint32_t kBlockAdvisory = 0x200;
constexpr uint32_t kTransferEndCode = 90000;
// An exclusive create the server does not make ("unsupported").
constexpr uint32_t kNewUnsupported = 8;
// The access rights that only read: data, extended attributes, attributes,
// the security descriptor, synchronize, and generic read.
constexpr uint32_t kReadOnlyAccess = 0x1 | 0x8 | 0x80 | 0x20000 | 0x100000 | 0x80000000u;

template <class T>
RefPtr<DoneEvent<T>> NewOp() {
  return RefPtr<DoneEvent<T>>(new DoneEvent<T>);
}

// A file handle that changed the file: its last write and close must
// succeed for the upload to be whole, so the close waits for them.
bool ChangedFile(const StrellKroSftp::FileHandle& f) {
  return f.m_stats.m_write.count != 0 || f.m_stats.m_createdNewFile || f.m_stats.m_resizedFile;
}

}  // namespace

uint32_t StrellKroSftp::ChooseBlockFlags(uint32_t flags, const Supported2* supported) {
  if (!(flags & kBlockAdvisory)) return flags;
  uint32_t chosen = 0;
  if (supported) {
    const uint32_t wanted = flags & kBlockBits & supported->supportedOpenFlags;
    // Fewer locks before none: the server's vector says which combinations
    // (block bits >> 6) it takes. Block write is never given up.
    static const uint32_t kDrop[] = {0, 0x100, 0x40, 0x140, 0x200, 0x300, 0x240, 0x340};
    for (uint32_t drop : kDrop) {
      const uint32_t candidate = wanted & ~drop;
      if (supported->supportedOpenBlockVector & (1u << ((candidate >> 6) & 0xF))) {
        chosen = candidate;
        break;
      }
    }
  }
  return (flags & ~kBlockBits) | chosen;
}

uint32_t StrellKroSftp::StepFlags(uint32_t flags, OpenWay way, bool confined) {
  const uint32_t others = flags & ~7u;
  switch (way) {
    case OpenWay::New: return others | kCreateNew;
    case OpenWay::Existing: return others | kOpenExisting;
    case OpenWay::AsAsked: break;
  }
  return confined ? others | kOpenOrCreate : flags;
}

namespace {

// The fallbacks of a confined open that may create: a step that failed
// for the reason named goes on as the next one, each way once; a way tried
// already gives the last step (open or create, as asked but without
// truncating).
struct Fallback {
  StrellKroSftp::OpenWay failed;
  bool (*because)(uint32_t code);
  StrellKroSftp::OpenWay next;
};
// Another writer made the name since it was found missing, or removed it
// since it was found.
constexpr Fallback kFallbacks[] = {
    {StrellKroSftp::OpenWay::New, KroSftpCode::RefusesNew, StrellKroSftp::OpenWay::Existing},
    {StrellKroSftp::OpenWay::Existing, KroSftpCode::IsMissing, StrellKroSftp::OpenWay::New},
};

const Fallback* FallbackAfter(StrellKroSftp::OpenWay way, uint32_t code) {
  for (const Fallback& f : kFallbacks)
    if (f.failed == way && f.because(code)) return &f;
  return nullptr;
}

// A disposition sent that keeps what the file holds (neither makes it
// anew nor truncates it).
bool KeepsData(uint32_t disposition) { return disposition == kOpenExisting || disposition == kOpenOrCreate; }

// A name that ends in "/" or "/." names a folder: no file is made there.
bool NamesFolder(const RefPtrConst<QtStr>& name) {
  const SeqPtr<WCHAR> n = name ? name->AsSeq() : SeqPtr<WCHAR>();
  const uint64_t size = n.size();
  return (size > 1 && n[size - 1] == u'/') || (size > 2 && n[size - 1] == u'.' && n[size - 2] == u'/');
}

}  // namespace

void StrellKroSftp::HandleOpen(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroOpen& open = *KroCast<QtKroOpen>(r);
  const uint32_t disposition = open.m_flags & 7;
  const bool mayCreate = disposition == kOpenOrCreate || disposition == kCreateTruncate;
  const bool truncates = disposition == kCreateTruncate || disposition == kTruncateExisting;
  const RefPtr<QtStr> remotePath = MapPath(open.m_fileName);
  // As the local mount answers a file's open of a folder: "is a directory".
  auto failIsADirectory = [&]() {
    DrainClientLogsFor(r);
    const uint32_t code = static_cast<uint32_t>(KroStatusCode::FileIsADirectory);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(remotePath)), r, code, 4);
    log->AddResult(code);
    SendLog(r, *log.Get());
    SendStatus(r, code);
  };
  // The mount's root ("/", also as "f/.." or "new/..") is a folder; so is
  // a name that ends in "/" or "/." wherever one is made (a server would
  // answer a missing one as "no such file"). Neither goes to the server.
  const bool mountRoot = !open.m_fileName || KroRootPath::IsMountRoot(open.m_fileName->AsSeq());
  if (mountRoot || ((mayCreate || disposition == kCreateNew) && NamesFolder(open.m_fileName)))
    return failIsADirectory();
  for (int attempt = 0;; ++attempt) {
    FileHandle::Mode mode = FileHandle::Binary;
    uint32_t flags = open.m_flags;
    if (flags & kTextModeFlag) {
      if (m_emulateText) {
        mode = FileHandle::TextEmulated;
        flags &= ~kTextModeFlag;
      } else {
        mode = FileHandle::TextNative;
      }
    }
    flags = ChooseBlockFlags(flags, m_sftpSession->GetSupported2().Get());

    const RefPtr<QtSftpAttrs> attrs =
        open.m_attrs ? ToSftpAttrs(open.m_attrs.GetRef()) : RefPtr<QtSftpAttrs>(new QtSftpAttrs);
    // Where the root path has an outside, no open that may create or
    // truncate goes out as asked: a name swapped for a link between its
    // check and the open would have the server truncate (or make) the file
    // at the link's end. Each request decides for itself: a name found
    // missing is made as a new file (which follows no link of its own), an
    // existing file is opened without truncating it and truncated through
    // its handle once the checks ahead of and behind the open found it
    // inside.
    const bool confined = (mayCreate || disposition == kTruncateExisting) && ConfineActive(r);
    OpenWay way = OpenWay::AsAsked;
    bool checked = false;
    if (disposition == kCreateNew) {
      way = OpenWay::New;
    } else if (disposition == kOpenExisting || (confined && disposition == kTruncateExisting)) {
      way = OpenWay::Existing;
    } else if (confined) {
      way = NameMissing(r, remotePath) ? OpenWay::New : OpenWay::Existing;
      checked = true;
    }
    // The file's write access lets the handle truncate it.
    const uint32_t access = confined && truncates ? open.m_desiredAccess | kWriteData : open.m_desiredAccess;
    OpenTry opened;
    uint32_t tried = 0;  // the ways tried, one bit each
    OpenStep step;
    step.path = remotePath;
    step.access = access;
    step.attrs = attrs;
    step.onlyReads = disposition == kOpenExisting && !(access & ~kReadOnlyAccess);
    step.wantsStartSize = KeepsData(disposition);
    for (;;) {
      step.flags = StepFlags(flags, way, confined);
      step.way = way;
      step.checked = checked;
      opened = OpenOnce(r, step);
      if (opened.handle || !confined || !mayCreate || IsConnectionLost(opened.status.GetRef())) break;
      const Fallback* next = FallbackAfter(way, opened.status->m_statusCode);
      if (!next) break;
      tried |= 1u << static_cast<uint32_t>(way);
      way = tried & (1u << static_cast<uint32_t>(next->next)) ? OpenWay::AsAsked : next->next;
      checked = false;
    }
    // A truncating open that went out without truncation (of an existing
    // file, or open or create) truncates through the handle, after both
    // its checks: whether the file was there is never taken from a STAT
    // sent ahead of the open, since another writer may have made it in
    // between.
    if (opened.handle && truncates && KeepsData(opened.flagsSent & 7)) {
      opened.status = TruncateOpened(r, opened.handle->m_handle);
      if (opened.status) {
        if (!IsConnectionLost(opened.status.GetRef()))
          m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(opened.handle->m_handle)));
        opened.handle.Reset();
      }
    }
    if (!opened.handle) {
      if (attempt == 0 && IsConnectionLost(opened.status.GetRef()) && SftpStartFor(r)) continue;
      FailOpen(r, remotePath, opened.flagsSent, opened.status.GetRef());
      return;
    }

    const RefPtr<QtSftpAttrs>& existing = opened.existing;
    // A server may open a folder for reading ("dir/" among others): the
    // STAT that went along tells.
    if (existing && existing->m_type == kSftpTypeDirectory) {
      m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(opened.handle->m_handle)));
      return failIsADirectory();
    }
    const bool created = opened.created;
    FileHandle* file = new FileHandle;
    file->m_internal = r.m_internal;
    file->m_kroPath = open.m_fileName;
    file->m_remotePath = remotePath;
    file->m_sftpHandle = opened.handle->m_handle;
    file->m_logTarget = r.m_outLog;
    file->m_desiredAccess = open.m_desiredAccess;
    file->m_openFlags = opened.flagsSent;
    file->m_mode = mode;
    if (created) {
      file->m_stats.m_createdNewFile = true;
      file->m_stats.m_startSize = 0;
    } else if (truncates) {
      file->m_stats.m_resizedFile = true;
      file->m_stats.m_startSize = 0;
    } else if (existing && (existing->m_validAttrFlags & kSftpAttrSize)) {
      file->m_stats.m_startSize = existing->m_size;
      file->m_readAheadAllowed = existing->m_type == kSftpTypeRegular;
    }
    InsertHandle(file, false);

    DrainClientLogsFor(r);
    if (LogWanted(r, LogCodeOf(r))) {
      KroRequestPaths paths;
      paths.Add(RefPtrConst<QtStr>(remotePath));
      OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, paths, r, 1);
      log->AddBln(u"createdNewFile", created, 0);
      SendLog(r, *log.Get());
    }
    SendHandleResponse(r, RefPtrConst<QtKroHandle>(new QtKroHandle(file->m_kroHandle, created)));
    return;
  }
}

bool StrellKroSftp::NameMissing(const QtKroRequest& r, const RefPtr<QtStr>& path) {
  // A name that does not resolve for a missing name, or that the LSTAT
  // does not find, is missing; anything else (found, or a reply that
  // cannot tell) is taken as there.
  return Confine(r, path, Scope::Name).missing;
}

StrellKroSftp::OpenTry StrellKroSftp::OpenOnce(const QtKroRequest& r, const OpenStep& step) {
  OpenTry t;
  t.flagsSent = step.flags;
  const RefPtr<QtStr>& path = step.path;
  const uint32_t sent = step.flags & 7;
  // Its check: a step that may make its name waits for the name's check
  // (its folder inside, and the name missing or inside: a link to nothing
  // there is refused, since a server may make a new file at a link's end),
  // an existing file opened for writing for its own.
  if (!step.checked && step.way != OpenWay::Existing) Confine(r, path, Scope::Name);
  if (!step.checked && step.way == OpenWay::Existing && !step.onlyReads) Confine(r, path);
  // An existing file's check goes just ahead of the OPEN as well (the only
  // one of an open that only reads), and so does that of an open as asked
  // that may find its file there: a name swapped for a link around the
  // open must turn back twice between the two checks and the open to pass
  // unseen.
  const bool mayFindFile = sent == kCreateTruncate || sent == kOpenExisting || sent == kOpenOrCreate;
  PathCheck confine;
  // (An open as asked that may make its name has it checked as such: a
  // name not there counts only by its folder, resolved in that flight.)
  const bool mayMake = sent == kCreateNew || sent == kCreateTruncate || sent == kOpenOrCreate;
  if (step.way == OpenWay::Existing || (step.way == OpenWay::AsAsked && mayFindFile))
    confine = SendCheck(r, path, step.way == OpenWay::AsAsked && mayMake ? Scope::Name : Scope::Path);
  // The STAT travels with the OPEN where its answer is used: an open as
  // asked that may find its file there learns whether it made the file;
  // an existing file opened where the caller wants its start size learns
  // it.
  const bool statAlong =
      step.way == OpenWay::AsAsked ? mayFindFile : step.way == OpenWay::Existing && step.wantsStartSize;
  RefPtr<DoneEvent<Stat>> stat;
  if (statAlong) {
    stat = NewOp<Stat>();
    stat->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(path, kSftpAttrSize)));
    Send(RefPtr<Op>(stat));
  }
  RefPtr<DoneEvent<Open>> op = NewOp<Open>();
  op->SetRequest(RefPtr<QtSftpOpen>(new QtSftpOpen(path, step.access, t.flagsSent, step.attrs)));
  Send(RefPtr<Op>(op));
  // Right behind the open goes where the name now leads: a name swapped
  // for a link just around the open is caught more often by two checks
  // than by one, and a file opened that either does not see inside is
  // closed before any data (or truncation) moves. What may have made its
  // file waits for it whatever comes: a file made outside is closed and
  // logged, no close order cuts that short.
  const PathCheck behind = SendCheck(r, path);
  WaitForOp(r, op.GetRef(), !(mayMake && behind));
  if (stat) WaitForOp(r, stat.GetRef(), !(mayMake && behind));
  t.handle = op->GetHandle();
  if (stat) t.existing = stat->GetAttrs();
  t.created = sent == kCreateNew || ((sent == kCreateTruncate || sent == kOpenOrCreate) && !t.existing);
  const RefPtr<QtBytes> serverHandle = t.handle ? t.handle->m_handle : RefPtr<QtBytes>();
  if (t.created) {
    FinishMadeConfine(r, path, behind, static_cast<bool>(t.handle), serverHandle, nullptr);
    // A create that failed where the check behind saw outside found its
    // name there, not inside: refused, never tried again as an existing
    // file; so is one refused because its name is there (another writer's
    // link) where that name does not resolve.
    // A create the server refused because its name is there (not one that
    // makes no file exclusively) whose check behind finds the name missing
    // is a link to nothing seen through an LSTAT that follows links (or
    // another writer removing the name just then): no later step may open
    // or create there, since that would follow the link and make its end.
    if (!t.handle) {
      const CheckOutcome o = AwaitCheck(r, behind);
      const RefPtr<QtSftpStatus> failed = op->GetStatus();
      const bool refusedAsThere = failed && KroSftpCode::RefusesNew(failed->m_statusCode) &&
                                  failed->m_statusCode != kNewUnsupported;
      if (o.verdict == Verdict::Outside ||
          (o.verdict == Verdict::Unresolved && failed && KroSftpCode::RefusesNew(failed->m_statusCode)))
        Refuse(r, path, o);
      if (behind && refusedAsThere && o.missing) RefuseLinkToNothing(r, path);
    }
    // The STAT ahead found no file, yet another writer may have put one
    // (or a link) there before the OPEN: what the check ahead does not see
    // inside is refused as well, before any truncation (the check behind
    // said inside; a name swapped back between the OPEN and it would
    // otherwise pass).
    if (t.handle) {
      const CheckOutcome o = AwaitCheck(r, confine);
      if (o.verdict != Verdict::Inside) {
        m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
        Refuse(r, path, o);
      }
    }
  } else {
    FinishConfine(r, path, confine, static_cast<bool>(t.handle), serverHandle, behind);
  }
  if (!t.handle) {
    t.status = op->GetStatus();
    if (!t.status) t.status = UnexpectedReplyStatus();
  }
  return t;
}

RefPtr<QtSftpStatus> StrellKroSftp::ChangeOpened(const QtKroRequest& r, const RefPtr<QtBytes>& handle,
                                                 const RefPtr<QtSftpAttrs>& attrs) {
  RefPtr<DoneEvent<FSetStat>> op = NewOp<FSetStat>();
  op->SetRequest(RefPtr<QtSftpFSetStat>(new QtSftpFSetStat(handle, attrs)));
  Send(RefPtr<Op>(op));
  // A server that acknowledges a size without setting it would leave the
  // old tail behind what is written next: the size is read back in the
  // same flight (requests on one handle are served in order).
  const bool resizes = (attrs->m_validAttrFlags & kSftpAttrSize) != 0;
  RefPtr<DoneEvent<FStat>> fstat;
  if (resizes) {
    fstat = NewOp<FStat>();
    fstat->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(handle, kSftpAttrSize)));
    Send(RefPtr<Op>(fstat));
  }
  WaitForOp(r, op.GetRef(), true);
  if (fstat) WaitForOp(r, fstat.GetRef(), true);
  RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
  if (!status) return UnexpectedReplyStatus();
  if (status->m_statusCode != 0) return status;
  // Only a size the server shows fails the change; a lost connection
  // fails it as well. A server that cannot tell leaves it as acknowledged.
  const RefPtr<QtSftpAttrs> now = fstat ? fstat->GetAttrs() : RefPtr<QtSftpAttrs>();
  if (fstat && !now) {
    const RefPtr<QtSftpStatus> failed = ReplyStatus(fstat.GetRef());
    if (failed && IsConnectionLost(failed.GetRef())) return failed;
  }
  if (!now || !(now->m_validAttrFlags & kSftpAttrSize) || now->m_size == attrs->m_size) return {};
  return StatusWith(4, u"The server acknowledged the file's new size but the file does not have it.");
}

RefPtr<QtSftpStatus> StrellKroSftp::TruncateOpened(const QtKroRequest& r, const RefPtr<QtBytes>& handle) {
  RefPtr<QtSftpAttrs> empty(new QtSftpAttrs);
  empty->m_validAttrFlags = kSftpAttrSize;
  empty->m_size = 0;
  return ChangeOpened(r, handle, empty);
}

StrellKroSftp::OpenTry StrellKroSftp::OpenToChange(const QtKroRequest& r, const RefPtr<QtStr>& path,
                                                   uint32_t access) {
  // An existing file only, never truncated by the OPEN; the caller has
  // checked the path, the checks ahead and behind go with the OPEN.
  OpenStep step;
  step.path = path;
  step.access = access;
  step.flags = StepFlags(0, OpenWay::Existing, true);
  step.attrs = RefPtr<QtSftpAttrs>(new QtSftpAttrs);
  step.way = OpenWay::Existing;
  step.checked = true;
  return OpenOnce(r, step);
}

RefPtr<QtSftpStatus> StrellKroSftp::CloseChanged(const QtKroRequest& r, const RefPtr<QtBytes>& handle) {
  RefPtr<DoneEvent<Close>> close(new DoneEvent<Close>(RefPtr<QtSftpClose>(new QtSftpClose(handle))));
  Send(RefPtr<Op>(close));
  WaitForOp(r, close.GetRef(), true);
  RefPtr<QtSftpStatus> status = close->GetStatus();
  if (!status) return UnexpectedReplyStatus();
  return status->m_statusCode == 0 ? RefPtr<QtSftpStatus>() : status;
}

RefPtr<QtSftpStatus> StrellKroSftp::SetStatThroughHandle(const QtKroRequest& r, const RefPtr<QtStr>& path,
                                                         const RefPtr<QtSftpAttrs>& attrs) {
  const OpenTry opened = OpenToChange(r, path, kWriteData | kWriteAttributes);
  if (!opened.handle) return opened.status;
  RefPtr<QtSftpStatus> status = ChangeOpened(r, opened.handle->m_handle, attrs);
  if (status && IsConnectionLost(status.GetRef())) return status;
  RefPtr<QtSftpStatus> closed = CloseChanged(r, opened.handle->m_handle);
  return status ? status : closed;
}

void StrellKroSftp::FailOpen(const QtKroRequest& r, const RefPtr<QtStr>& remotePath, uint32_t flagsSent,
                             const QtSftpStatus& status) {
  const RefPtr<QtKroStatus> kro = ToKroStatus(status);
  DrainClientLogsFor(r);
  KroRequestPaths paths;
  paths.Add(RefPtrConst<QtStr>(remotePath));
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, static_cast<uint32_t>(kro->m_statusCode), 4);
  log->AddSftpStatus(status);
  const uint32_t code = status.m_statusCode;
  if ((flagsSent & kBlockBits) && (code == 4 || code == 5 || code == 8 || code == 23)) {
    ncwstring help(u"We sent the request with block flags");
    static const struct {
      uint32_t bit;
      const WCHAR* name;
    } kNames[] = {{0x40, u" Read,"}, {0x80, u" Write,"}, {0x100, u" Delete,"}, {0x200, u" Advisory,"}};
    for (const auto& n : kNames)
      if (flagsSent & n.bit) help.append(n.name);
    if (!help.empty() && help[help.size() - 1] == u',') help.resize(help.size() - 1);
    help.append(u". If the other server does not support file locking, configure mount point settings: File sharing "
                u"behavior = Force; File sharing for uploads, downloads = Read, Write, Delete.");
    log->AddHelp(help.AsSeq(), 0);
  }
  SendLog(r, *log.Get());
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(kro));
}

void StrellKroSftp::HandleClose(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  Handle* record = FindRequestHandle(r, 0);
  const RefPtr<QtStr> remotePath = record->m_remotePath;
  RefPtr<QtSftpStatus> failure;
  if (record->IsDir()) {
    DirHandle& dir = static_cast<DirHandle&>(*record);
    if (dir.m_logTarget && dir.m_listingStats.readDirCount != 0)
      SendLog(dir.m_logTarget, dir.m_internal,
              *KroLog::ForListingEnd(*this, remotePath->AsSeq(), dir.m_listingStats).Get());
    if (!record->m_handleLost) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(record->m_sftpHandle)));
  } else {
    FileHandle& file = static_cast<FileHandle&>(*record);
    if (AnswersCloseAtOnce(file)) {
      CloseAtOnce(request, file);
      return;
    }
    failure = FinishFile(r, file);
  }
  // The record goes even when the server refused the last write or the
  // close: the server's handle is gone either way.
  EraseHandle(KroCast<QtKroClose>(r)->m_handle.GetRef());
  if (failure) {
    FailRequest(r, RefPtrConst<QtStr>(remotePath), failure.GetRef());
    return;
  }
  SucceedRequest(r, RefPtrConst<QtStr>(remotePath));
}

bool StrellKroSftp::AnswersCloseAtOnce(const FileHandle& file) const {
  // A file that was changed waits for its close (its failure is the
  // client's answer); one without records has nothing to wait for anyway.
  if (file.m_handleLost || ChangedFile(file)) return false;
  if (file.m_mode != FileHandle::Binary && file.m_textState && !file.m_textState->m_writeCarry.empty()) return false;
  // Without a kept transfer record nothing waits for the FSTAT either:
  // FinishFile then sends the CLOSE alone and answers at once.
  return file.m_logTarget && file.m_stats.GetEventCount() != 0 && WantsTransferEnd(file);
}

bool StrellKroSftp::WantsTransferEnd(const FileHandle& file) const {
  return KroLogWanted(file.m_logTarget.Get(), file.m_internal, kTransferEndCode);
}

void StrellKroSftp::CloseAtOnce(const RefPtrConst<QtKroRequest>& request, FileHandle& file) {
  ClosedFile closed;
  closed.request = request;
  closed.remotePath = file.m_remotePath;
  closed.stats = file.m_stats;
  closed.logTarget = file.m_logTarget;
  closed.internal = file.m_internal;
  closed.fstat = NewOp<FStat>();
  closed.fstat->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(file.m_sftpHandle, kSftpAttrSize)));
  // The FSTAT goes before the CLOSE; neither is waited for here.
  Send(RefPtr<Op>(closed.fstat));
  closed.sentTick = GetTickCount64();
  m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(file.m_sftpHandle)));
  EraseHandle(KroCast<QtKroClose>(request.GetRef())->m_handle.GetRef());
  m_closedFiles.push_back(std::move(closed));
  SendStatus(request.GetRef(), 0);
}

void StrellKroSftp::FinishClosedFiles(bool wait) {
  if (m_finishingClosedFiles) return;
  m_finishingClosedFiles = true;
  try {
    while (!m_closedFiles.empty()) {
      ClosedFile& front = m_closedFiles.front();
      if (!IsSignaledT(front.fstat->GetEventHandle())) {
        if (!wait) break;
        // The request stays referenced: the wait may finish this record.
        const RefPtrConst<QtKroRequest> r = front.request;
        const RefPtr<DoneEvent<FStat>> fstat = front.fstat;
        WaitForOp(LogCodeOf(r.GetRef()), r->m_outLog, fstat.GetRef(), fstat->GetEventHandle(), true, front.sentTick);
        continue;
      }
      ClosedFile done = std::move(front);
      m_closedFiles.pop_front();
      FinishClosedFile(done);
    }
  } catch (...) {
    m_finishingClosedFiles = false;
    throw;
  }
  m_finishingClosedFiles = false;
}

void StrellKroSftp::FinishClosedFile(ClosedFile& file) {
  const QtKroRequest& r = file.request.GetRef();
  if (IsSignaledT(file.fstat->GetEventHandle()))
    if (RefPtr<QtSftpAttrs> a = file.fstat->GetAttrs())
      if (a->m_validAttrFlags & kSftpAttrSize) file.stats.m_finalSize = a->m_size;
  if (!file.internal) NotifyTransfer(RefPtrConst<QtStr>(file.remotePath), file.stats, KroEndedBy::Client);
  DrainClientLogsFor(r);
  if (KroLogWanted(file.logTarget.Get(), file.internal, kTransferEndCode))
    StrellKro::SendLog(file.logTarget, file.internal,
                       *KroLog::ForTransferEnd(*this, file.remotePath->AsSeq(), file.stats, 1).Get());
  DrainClientLogsFor(r);
  if (LogWanted(r, LogCodeOf(r)))
    StrellKro::SendLog(r, *KroLog::ForRequestSuccess(*this, PathsOf(RefPtrConst<QtStr>(file.remotePath)), r).Get());
}

RefPtr<QtSftpStatus> StrellKroSftp::FinishFile(const QtKroRequest& r, FileHandle& file) {
  const bool lost = file.m_handleLost;
  const bool changed = ChangedFile(file);
  RefPtr<DoneEvent<Write>> flush;
  if (!lost && file.m_mode != FileHandle::Binary && file.m_textState && !file.m_textState->m_writeCarry.empty()) {
    RefPtr<QtBytes> held(new QtBytes);
    held->GetWritable().assign(file.m_textState->m_writeCarry.data(), file.m_textState->m_writeCarry.size());
    flush = NewOp<Write>();
    flush->SetRequest(RefPtr<QtSftpWrite>(new QtSftpWrite(
        file.m_sftpHandle, file.m_mode == FileHandle::TextNative ? kAppendOffset : file.m_textState->m_rawPosition,
        held)));
    Send(RefPtr<Op>(flush));
  }
  const bool logged = file.m_logTarget && file.m_stats.GetEventCount() != 0;
  // The FSTAT gives the final size of the transfer record, and nothing
  // else: it goes only when the log keeps that record.
  RefPtr<DoneEvent<FStat>> fstat;
  if (logged && !lost && WantsTransferEnd(file)) {
    fstat = NewOp<FStat>();
    fstat->SetRequest(RefPtr<QtSftpFStat>(new QtSftpFStat(file.m_sftpHandle, kSftpAttrSize)));
    Send(RefPtr<Op>(fstat));
  }
  // A file that was changed waits for its close so that a refused last
  // write or close reaches the client; a file only read is closed without
  // waiting. Either way the CLOSE goes out together with the FSTAT.
  RefPtr<DoneEvent<Close>> close;
  if (!lost) {
    if (changed) {
      close = RefPtr<DoneEvent<Close>>(new DoneEvent<Close>(RefPtr<QtSftpClose>(new QtSftpClose(file.m_sftpHandle))));
      Send(RefPtr<Op>(close));
    } else {
      m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(file.m_sftpHandle)));
    }
  }
  RefPtr<QtSftpStatus> failure;
  if (flush) {
    WaitForOp(r, flush.GetRef(), true);
    if (changed) {
      RefPtr<QtSftpStatus> s = flush->GetStatus();
      if (!s || s->m_statusCode != 0) failure = s ? s : UnexpectedReplyStatus();
    }
  }
  if (fstat) {
    WaitForOp(r, fstat.GetRef(), true);
    if (RefPtr<QtSftpAttrs> a = fstat->GetAttrs())
      if (a->m_validAttrFlags & kSftpAttrSize) file.m_stats.m_finalSize = a->m_size;
  }
  if (close) {
    WaitForOp(r, close.GetRef(), true);
    RefPtr<QtSftpStatus> s = close->GetStatus();
    if (!failure && (!s || s->m_statusCode != 0)) failure = s ? s : UnexpectedReplyStatus();
  }
  if (logged) {
    if (!file.m_internal) NotifyTransfer(RefPtrConst<QtStr>(file.m_remotePath), file.m_stats, KroEndedBy::Client);
    DrainClientLogsFor(r);
    if (KroLogWanted(file.m_logTarget.Get(), file.m_internal, kTransferEndCode))
      SendLog(file.m_logTarget, file.m_internal,
              *KroLog::ForTransferEnd(*this, file.m_remotePath->AsSeq(), file.m_stats, 1).Get());
  }
  return failure;
}

void StrellKroSftp::HandleDestroy() {
  // Reads and writes whose replies are in are answered; the rest are left
  // to the provider's end (answered as failed) and their operations go.
  try {
    AnswerReadyIo();
  } catch (KroCloseException&) {
  }
  m_pendingIo.clear();
  m_ioOps = m_ioBytes = 0;
  // The records of closes already answered come first; a close order ends
  // the wait for their final sizes, which then stay unknown.
  try {
    FinishClosedFiles(true);
  } catch (KroCloseException&) {
  }
  while (!m_closedFiles.empty()) {
    ClosedFile file = std::move(m_closedFiles.front());
    m_closedFiles.pop_front();
    try {
      FinishClosedFile(file);
    } catch (KroCloseException&) {
    }
  }
  // Take the records out first: the table's keys are views of them.
  std::map<SeqPtr<unsigned char>, Handle*, KroHandleLess> records;
  records.swap(m_handles);
  for (auto& [key, record] : records) {
    try {
      CloseAtShutdown(*record);
    } catch (KroCloseException&) {
    }
  }
  for (auto& [key, record] : records) delete record;
  if (m_sftpSession->GetState(false) == 4) WaitPendingCloses();
  // The last connection ends with the provider, its session first.
  NewSftpSession();
  if (m_connection) {
    m_connection->Stop();
    m_connection.Reset();
  }
}

void StrellKroSftp::CloseAtShutdown(Handle& record) {
  if (!record.m_handleLost) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(record.m_sftpHandle)));
  if (record.IsDir()) {
    DirHandle& dir = static_cast<DirHandle&>(record);
    if (dir.m_logTarget && dir.m_listingStats.readDirCount != 0)
      SendLog(dir.m_logTarget, dir.m_internal,
              *KroLog::ForListingEnd(*this, dir.m_remotePath->AsSeq(), dir.m_listingStats).Get());
  } else {
    FileHandle& file = static_cast<FileHandle&>(record);
    if (file.m_logTarget && file.m_stats.GetEventCount() != 0) {
      if (!file.m_internal) NotifyTransfer(RefPtrConst<QtStr>(file.m_remotePath), file.m_stats, KroEndedBy::Cleanup);
      SendLog(file.m_logTarget, file.m_internal,
              *KroLog::ForTransferEnd(*this, file.m_remotePath->AsSeq(), file.m_stats, 2).Get());
      if (!file.m_internal && m_deleteIncompleteUploads && ChangedFile(file))
        DeleteIncompleteUpload(file.m_logTarget, file.m_remotePath, file.m_internal);
    }
  }
  KroLog log(*this, 21000, 5);
  log.AddParameters();
  log.AddPath(record.m_remotePath->AsSeq());
  log.AddStr(u"type", record.IsDir() ? SeqPtr<WCHAR>(u"Directory") : SeqPtr<WCHAR>(u"File"), 0);
  log.AddHow(u"ByCleanup");
  SendLog(record.m_logTarget, record.m_internal, log);
}

void StrellKroSftp::DeleteIncompleteUpload(const LogTarget& target, const RefPtr<QtStr>& remotePath, bool internal) {
  // The removal goes by path: the folder may have become a link out of the
  // root path since the upload was opened, or may not resolve at all.
  if (!FolderStaysInside(28000, target, remotePath)) {
    KroLog log(*this, 28200, 6);
    log.AddParameters();
    log.AddPath(remotePath->AsSeq());
    log.AddStatusCode(3);
    log.AddHow(u"DeleteIncompleteUpload");
    log.AddResultText(u"The folder of the path does not resolve inside the root path on the server.");
    SendLog(target, internal, log);
    return;
  }
  RefPtr<DoneEvent<Remove>> remove = NewOp<Remove>();
  remove->SetRequest(RefPtr<QtSftpRemove>(new QtSftpRemove(remotePath)));
  const RefPtr<QtSftpStatus> status = SendWithRetry(28000, target, remove, true, false);
  if (!status) return;
  const uint32_t code = status->m_statusCode;
  if (code != 0 && code != 10) return;
  KroLog log(*this, code == 0 ? 28000 : 28200, 6);
  log.AddParameters();
  log.AddPath(remotePath->AsSeq());
  if (code == 10) log.AddStatusCode(static_cast<uint32_t>(ToKroStatus(status.GetRef())->m_statusCode));
  log.AddHow(u"DeleteIncompleteUpload");
  if (code == 10) log.AddSftpStatus(status.GetRef());
  SendLog(target, internal, log);
}

void StrellKroSftp::WaitPendingCloses() {
  RefPtrVect<QtHandle> events;
  m_sftpSession->GetPendingCloseHandles(events);
  try {
    // A server that stopped answering gets the request timeout, as every
    // request does.
    const uint64_t started = GetTickCount64();
    for (uint64_t i = 0; i < events.size(); ++i) {
      const HANDLE event = events[i]->Get();
      while (!IsSignaledT(event)) {
        CheckClosing();
        if (RanOut(started, 21000, m_sessionLog)) return;
        YieldForEvents(event, nullptr, true, ReplyDeadline(started));
      }
    }
  } catch (KroCloseException&) {
    // A close order (or the root gone): the provider ends without the rest.
  }
}
