// StrellKroSftp: the name space (Remove, MkDir with its missing parents,
// RmDir, Rename, ReadLink, Link). Every request is by path: a lost
// connection restarts the session and the request is tried once more.
#include "base/PathSyntax.h"
#include "fsproto/KroEnums.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "sftp/messages/QtSftpLink.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpSymlink.h"
#include "sftp/messages/SftpEnums.h"
#include "vfs/KroLinkText.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroRootPath.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"
#include "vfs/providers/sftp/StrellKroSftpPath.h"


using namespace SshClient::Sftp;
using KroSftpCode::IsLost;

namespace {

constexpr int32_t kQuirkOldModSftp = 1;

uint32_t CodeOf(const QtSftpStatus* s) { return s ? static_cast<uint32_t>(s->m_statusCode) : 4; }

template <class Op, class Req>
RefPtr<DoneEvent<Op>> MakeOp(Req* request) {
  RefPtr<DoneEvent<Op>> op(new DoneEvent<Op>);
  op->SetRequest(RefPtr<Req>(request));
  return op;
}

RefPtrConst<QtStr> Text(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

}  // namespace

void StrellKroSftp::HandleRemove(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const RefPtr<QtStr> path = MapPath(KroCast<QtKroRemove>(request)->m_fileName);
  ConfineLastName(request, path);
  if (DoStatusRequest(request, path, MakeOp<Remove>(new QtSftpRemove(path)), true) && !request.m_internal)
    PutQuantum(m_outNotifyRemove, RefPtr<QtKroNotifyRemove>(new QtKroNotifyRemove(GetHandlerIdx(), path)));
}

void StrellKroSftp::HandleRmDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const RefPtr<QtStr> path = MapPath(KroCast<QtKroRmDir>(request)->m_path);
  ConfineLastName(request, path);
  DoStatusRequest(request, path, MakeOp<RmDir>(new QtSftpRmDir(path)), true);
}

void StrellKroSftp::HandleMkDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroMkDir>(request);
  const RefPtr<QtStr> path = MapPath(c->m_path);
  const uint32_t logCode = LogCodeOf(request);
  const RefPtrConst<QtStr> root = GetRootPath();
  const SeqPtr<WCHAR> rootPath = root ? root->AsSeq() : SeqPtr<WCHAR>();
  RefPtr<QtSftpStatus> ended;
  for (uint32_t tries = 2; tries > 0; --tries) {
    ended.Reset();
    std::vector<RefPtr<QtStr>> list{path};
    const RefPtr<QtSftpAttrs> attrs = ToSftpAttrs(c->m_attrs ? c->m_attrs.GetRef() : QtKroAttrs());
    // The parent walk: one STAT at a time, up to the first parent that exists.
    for (;;) {
      const WStrPair split = WStrPair::SplitSlashPath(list.back()->AsSeq());
      if (split.first.empty()) break;
      const RefPtr<QtStr> parent(new QtStr(split.first.AsSeq()));
      RefPtr<DoneEvent<Stat>> stat = MakeOp<Stat>(new QtSftpStat(parent, 0));
      SendAndWait(request, stat, true);
      if (RefPtr<QtSftpAttrs> a = stat->GetAttrs()) {
        uint32_t type = static_cast<uint32_t>(ToKroAttrs(a.GetRef())->m_type);
        if (type < 1 || type > 9) type = 5;
        DrainClientLogsFor(request);
        KroLog log(*this, logCode + 608, KroLastingText{u"File status retrieved for parent directory check."}, 4);
        log.AddParameters().AddPath(parent->AsSeq()).AddFileType(type);
        SendLog(request, log);
        break;
      }
      RefPtr<QtSftpStatus> status = ReplyStatus(stat.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      const uint32_t code = CodeOf(status.Get());
      if (IsLost(code)) {
        ended = status;
        break;
      }
      DrainClientLogsFor(request);
      KroLog log(*this, logCode + 609, KroLastingText{u"File status could not be retrieved for parent directory check."},
                 8);
      log.AddParameters().AddPath(parent->AsSeq());
      log.AddSftpStatus(status.GetRef());
      SendLog(request, log);
      const bool missing = code == 2 || code == 10 || (code == 4 && m_sftpSession->GetVersion() <= 3);
      if (!missing) break;
      SeqPtr<WCHAR> refusal;
      if (!rootPath.empty() && parent->size() < rootPath.size()) {
        refusal = u"Parent directory could not be created because it's outside of this provider";
      } else if (MatchNameFilter(parent->AsSeq(), m_dirWhitelist.Get(), m_dirBlacklist.Get()) &&
                 !(!rootPath.empty() && parent->AsSeq().Equals(rootPath))) {
        refusal = u"Parent directory could not be created because it's blocked on this provider.";
      }
      if (!refusal.empty()) {
        DrainClientLogsFor(request);
        OwnPtr<KroLog> failed = KroLog::ForRequestFailure(*this, PathsOf(path), request, 10, 2);
        failed->AddResultText(refusal);
        SendLog(request, *failed);
        ThrowKroStatus(10);
      }
      list.push_back(parent);
    }
    if (ended) {
      if (tries > 1 && SftpStartFor(request)) continue;
      break;
    }
    // The topmost folder made is made in one that exists: that one must be
    // inside the root path (the others are made here, inside it). Where a
    // parent was found missing, the topmost one is checked as a name the
    // request makes: a link there that leads to nothing (out, or inside)
    // refuses as a link to a folder out does.
    Confine(request, list.back(), list.size() > 1 ? Scope::Name : Scope::Folder);
    // All MKDIRs at once, the topmost missing parent first, then the replies
    // in the same order: a parent exists on the server before its child.
    std::vector<RefPtr<DoneEvent<MkDir>>> ops;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      ops.push_back(MakeOp<MkDir>(new QtSftpMkDir(*it, attrs)));
      Send(RefPtr<Op>(ops.back()));
    }
    // Where the topmost new folder landed is checked right behind the
    // MKDIRs; folders made outside are logged (no close order cuts that
    // short).
    const PathCheck madeCheck = SendCheck(request, list.back());
    for (const auto& op : ops) WaitForOp(request, op.GetRef(), !madeCheck);
    const RefPtr<QtSftpStatus> top = ReplyStatus(ops.front().GetRef());
    const std::vector<RefPtr<QtStr>> inner(list.begin(), list.end() - 1);
    FinishMadeConfine(request, list.back(), madeCheck, top && top->m_statusCode == 0,
                      RefPtr<QtBytes>(), &inner);
    for (size_t i = 0; i < ops.size(); ++i) {
      RefPtr<QtSftpStatus> status = ReplyStatus(ops[i].GetRef());
      if (!status) status = UnexpectedReplyStatus();
      const uint32_t code = CodeOf(status.Get());
      if (IsLost(code)) {
        ended = status;
        break;
      }
      const bool requested = i + 1 == ops.size();
      const RefPtr<QtStr>& target = list[list.size() - 1 - i];
      if (requested) {
        if (code != 0) {
          ended = status;
          break;
        }
        SucceedRequest(request, path);
        return;
      }
      DrainClientLogsFor(request);
      if (code == 0) {
        KroLog log(*this, logCode + 606, KroLastingText{u"Parent directory created."}, 3);
        log.AddParameters().AddPath(target->AsSeq());
        SendLog(request, log);
      } else {
        KroLog log(*this, logCode + 607, KroLastingText{u"Parent directory could not be created."}, 8);
        log.AddParameters().AddPath(target->AsSeq());
        log.AddSftpStatus(status.GetRef());
        SendLog(request, log);
      }
    }
    if (ended && IsLost(CodeOf(ended.Get())) && tries > 1 && SftpStartFor(request)) continue;
    break;
  }
  FailRequest(request, path, ended.GetRef());
}

void StrellKroSftp::HandleRename(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroRename>(request);
  const RefPtr<QtStr> oldPath = MapPath(c->m_oldPath);
  const RefPtr<QtStr> newPath = MapPath(c->m_newPath);
  const CheckOutcome moved = ConfineLastName(request, oldPath);
  ConfineLastName(request, newPath);
  // A link moved keeps its text: read from its new folder, it must stay
  // beneath the root. Such a link is read back at its new name right
  // behind the move, in its flight (a file is not).
  CheckOutcome destFolder;
  destFolder.verdict = Verdict::Unresolved;
  const bool link =
      RefuseLinkTextMoved(request, oldPath, moved.lastAttrs, c->m_newPath, newPath, nullptr, &destFolder);
  uint32_t tries = 2;
  for (;;) {
    CheckRequiredType(request, oldPath, static_cast<uint32_t>(c->m_reqPathType), newPath,
                      u"Could not retrieve old file type to check if old or new path is blocked.", tries);
    // posix-rename replaces its target: it serves only a rename that asks
    // for that. Otherwise the plain RENAME, which fails on an existing
    // target, with the flags the version carries.
    const bool posix = (c->m_flags & 1) && m_sftpSession->GetRenameMethod() == 2;
    const uint32_t effective = posix ? 1 : (c->m_flags & m_sftpSession->GetRenameFlags());
    const uint32_t ignored = c->m_flags & ~effective;
    RefPtr<Op> op;
    HANDLE done;
    if (posix) {
      RefPtr<DoneEvent<Extended>> ext(new DoneEvent<Extended>);
      ext->SetRequest(Extended::PosixRename_OpenSsh(oldPath->AsSeq(), newPath->AsSeq()));
      done = ext->GetEventHandle();
      op = RefPtr<Op>(ext);
    } else {
      const RefPtr<DoneEvent<Rename>> rename = RenameOp(oldPath, newPath, effective);
      done = rename->GetEventHandle();
      op = RefPtr<Op>(rename);
    }
    Send(op);
    RefPtr<DoneEvent<ReadLink>> text;
    RefPtr<DoneEvent<LStat>> kind;
    if (link) {
      text = NewReadLink(newPath);
      kind = NewLStat(newPath);
      Send(RefPtr<Op>(text));
      Send(RefPtr<Op>(kind));
    }
    WaitForOp(LogCodeOf(request), request.m_outLog, op.GetRef(), done, true);
    if (link) {
      WaitForOp(request, text.GetRef(), false);
      WaitForOp(request, kind.GetRef(), false);
    }
    RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
    if (!status) status = UnexpectedReplyStatus();
    const uint32_t code = CodeOf(status.Get());
    if (IsLost(code) && --tries > 0 && SftpStartFor(request)) continue;
    if (code == 0 && link)
      JudgeMovedLink(request, oldPath, newPath, c->m_newPath, text.GetRef(), kind.GetRef(),
                     destFolder.verdict == Verdict::Inside ? &destFolder : nullptr);
    DrainClientLogsFor(request);
    const RefPtr<QtKroStatus> kro = code == 0 ? RefPtr<QtKroStatus>() : ToKroStatus(status.GetRef());
    KroLog log(*this, LogCodeOf(request) + (code == 0 ? 0 : 200), 12);
    log.AddParameters().AddOldPath(oldPath->AsSeq()).AddNewPath(newPath->AsSeq()).AddRenFlags(effective);
    if (ignored) log.AddStr(u"renFlagsIgnored", DescribeRenameFlags(ignored).AsSeq(), 0);
    if (code != 0) {
      log.AddStatusCode(static_cast<uint32_t>(kro->m_statusCode));
      log.AddSftpStatus(status.GetRef());
    }
    SendLog(request, log);
    if (code != 0) {
      SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
      return;
    }
    if (!request.m_internal)
      PutQuantum(m_outNotifyRename, RefPtr<QtKroNotifyRename>(new QtKroNotifyRename(
                                        GetHandlerIdx(), GetHandlerIdx(), oldPath, newPath)));
    SendStatus(request, 0);
    return;
  }
}

void StrellKroSftp::HandleReadLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const RefPtr<QtStr> path = MapPath(KroCast<QtKroReadLink>(request)->m_path);
  for (uint32_t tries = 2;; --tries) {
    // The folder's checks travel with the READLINK, ahead of it and behind
    // (its answer is checked on its own below).
    RefPtr<DoneEvent<ReadLink>> op = MakeOp<ReadLink>(new QtSftpReadLink(path));
    const CheckedFlight confine = SendChecked(request, path, true, op);
    RefPtr<QtSftpNames> names = op->GetNames();
    // The link's folder as the server resolves it: a relative text is read
    // from there (a folder reached through a link to "." lies higher than
    // its path as written says).
    const CheckOutcome folder =
        FinishConfine(request, path, confine.ahead, static_cast<bool>(names), RefPtr<QtBytes>(), confine.behind);
    if (!names) {
      RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
      if (!status) status = UnexpectedReplyStatus();
      if (IsLost(CodeOf(status.Get())) && tries > 1 && SftpStartFor(request)) continue;
      FailRequest(request, path, status.GetRef());
      return;
    }
    const QtVectS<QtSftpName>* list = names->m_names.Get();
    const QtSftpName* first = list && list->Size() ? list->At(0) : nullptr;
    const SeqPtr<WCHAR> text = first && first->m_fileName ? first->m_fileName->AsSeq() : SeqPtr<WCHAR>();
    if (!KroLinkText::IsReadable(text)) {
      DrainClientLogsFor(request);
      KroLog log(*this, LogCodeOf(request) + 200, 8);
      log.AddParameters().AddPath(path->AsSeq()).AddStatusCode(KroLinkText::kRefusalCode);
      KroLinkText::DescribeRefusal(log, text);
      SendLog(request, log);
      SendStatusResponse(request, RefPtrConst<QtKroStatus>(KroLinkText::Refusal()));
      return;
    }
    const RefPtrConst<QtStr> root = GetRootPath();
    const SeqPtr<WCHAR> rootPath = root ? root->AsSeq() : SeqPtr<WCHAR>();
    // A relative text is answered as the link holds it, whether its target
    // is there or not: clients read it from the link's own folder (and
    // some, such as FUSE file systems, take no absolute answer). Under a
    // root path it must stay beneath the mount's root from there, as the
    // local mount's links must; a text that climbs out is a link that
    // leads out. An absolute text inside the root path becomes the mount's
    // path of it, with no ".." that climbs above the root, in its plain
    // form ("//", "." and ".." walked); as on a local mount, which follows
    // such a link to answer, its target must be there, and is looked at
    // with its own checks (a text inside may lead out through a link on
    // its way).
    ncwstring kroPath;
    bool inside;
    // A text not from the top of the server ("/...") names its target from
    // the link's folder ("X:/..." is the name "X:" and below it, as a link
    // on a local mount reads it).
    if (!text.empty() && !KroRootPath::IsAbsolute(text)) {
      const RefPtrConst<QtStr>& link = KroCast<QtKroReadLink>(request)->m_path;
      inside = RelativeTextStaysInside(link ? link->AsSeq() : SeqPtr<WCHAR>(), text, folder.resolved.AsSeq());
      if (inside) kroPath = ncwstring(text);
    } else {
      inside = KroSftpNames::ToKroPath(rootPath, text, kroPath) &&
               (rootPath.empty() || KroSftpNames::WalkStaysBeneath(kroPath.AsSeq(), 0));
      if (inside) {
        ncwstring plain;
        if (KroRootPath::Sanitize(kroPath.AsSeq(), SeqPtr<WCHAR>(u"/"), plain)) kroPath = plain;
        // The target as the text names it, checked as any path a request
        // names: whether it is there is told only where it lies inside.
        const RefPtr<QtStr> led(new QtStr(text));
        RefPtr<DoneEvent<Stat>> target = MakeOp<Stat>(new QtSftpStat(led, 0));
        const CheckedFlight at = SendChecked(request, led, false, target);
        FinishConfine(request, path, at.ahead, static_cast<bool>(target->GetAttrs()), RefPtr<QtBytes>(), at.behind);
        if (!target->GetAttrs()) {
          RefPtr<QtSftpStatus> status = ReplyStatus(target.GetRef());
          if (!status || status->m_statusCode == 0) status = UnexpectedReplyStatus();
          if (IsLost(CodeOf(status.Get())) && tries > 1 && SftpStartFor(request)) continue;
          FailRequest(request, path, status.GetRef());
          return;
        }
      }
    }
    DrainClientLogsFor(request);
    KroLog log(*this, LogCodeOf(request) + (inside ? 0 : 200), 8);
    log.AddParameters().AddPath(path->AsSeq()).AddResolvedPath(text);
    if (inside) {
      SendLog(request, log);
      RefPtr<QtKroAttrs> none(new QtKroAttrs);
      none->m_type = KroType::Unknown;
      SendNameResponse(request, RefPtrConst<QtKroName>(new QtKroName(Text(kroPath.AsSeq()),
                                                                     RefPtrConst<QtKroAttrs>(none))));
      return;
    }
    log.AddStatusCode(10);
    log.AddResultText(text.empty() ? SeqPtr<WCHAR>(u"The resolved path received from the SFTP server is invalid.")
                                   : SeqPtr<WCHAR>(u"The resolved path points outside this provider."));
    SendLog(request, log);
    SendStatus(request, 10);
    return;
  }
}

bool StrellKroSftp::RelativeTextStaysInside(SeqPtr<WCHAR> linkPath, SeqPtr<WCHAR> text,
                                            SeqPtr<WCHAR> folderResolved) const {
  const RefPtrConst<QtStr> root = GetRootPath();
  if (!root || root->empty()) return true;
  KroSftpPath::Names below;
  if (folderResolved.empty()) return KroSftpNames::WalkStaysBeneath(text, KroSftpNames::FolderDepth(linkPath));
  return KroSftpPath::Below(m_confine.resolvedRoot.AsSeq(), folderResolved, below) &&
         KroSftpNames::WalkStaysBeneath(text, static_cast<int64_t>(below.size()));
}

StrellKroSftp::CheckOutcome StrellKroSftp::ConfineLastName(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // The name itself, with its folder's resolution in the same flight (the
  // Name scope: a name that is not there passes where its folder resolves
  // inside).
  const CheckOutcome named = CheckOf(request, path->AsSeq(), Scope::Name);
  if (named.verdict == Verdict::Inside) return named;
  if (named.failure && KroSftpCode::IsLost(named.failure->m_statusCode))
    ThrowKroStatus(ToKroStatus(named.failure.GetRef()));
  // The name is there and does not resolve inside: a link out or to
  // nothing, where its folder resolves inside (refused otherwise). Such a
  // name is served only by a server shown to act on a link itself (some
  // follow it, and would remove or move what lies outside).
  CheckOutcome folder = Confine(request, path, Scope::Folder);
  if (!ActsOnLinks(request, path))
    Refuse(request, path, named,
           u"The name does not resolve inside the root path on the server, and the server is not shown to act on "
           u"a link itself: it is not served.");
  folder.lastAttrs = named.lastAttrs;
  return folder;
}

void StrellKroSftp::RefuseLinkText(const QtKroRequest& request, const RefPtr<QtStr>& link,
                                   const RefPtr<QtStr>& other) {
  constexpr uint32_t kDenied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
  // In the request's order: a rename names its old path first (other,
  // the link's place before the move), a link its new link path.
  const bool renamed = request.m_type == KroRequestType::Rename;
  KroRequestPaths paths;
  paths.Add(RefPtrConst<QtStr>(renamed ? other : link));
  paths.Add(RefPtrConst<QtStr>(renamed ? link : other));
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, kDenied, 2);
  log->AddResultText(KroProviderTexts::kLinkTextLeadsOut);
  SendLog(request, *log);
  ThrowKroStatus(kDenied);
}

bool StrellKroSftp::RefuseLinkTextMoved(const QtKroRequest& request, const RefPtr<QtStr>& source,
                                        const RefPtr<QtSftpAttrs>& sourceAttrs, const RefPtrConst<QtStr>& destKro,
                                        const RefPtr<QtStr>& dest, const CheckOutcome* destFolder,
                                        CheckOutcome* folderOut) {
  if (!sourceAttrs || sourceAttrs->m_type != kSftpTypeSymlink) return false;
  const RefPtrConst<QtStr> root = GetRootPath();
  if (!root || root->empty()) return false;
  RefPtr<DoneEvent<ReadLink>> read = MakeOp<ReadLink>(new QtSftpReadLink(source));
  SendAndWait(request, read, true);
  const SeqPtr<WCHAR> text = FirstName(read.GetRef());
  // An absolute text leads where it led; a link whose text cannot be read
  // is not moved.
  if (!text.empty() && KroRootPath::IsAbsolute(text)) return true;
  const CheckOutcome resolved = destFolder ? *destFolder : Confine(request, dest, Scope::Folder);
  if (text.empty() ||
      !RelativeTextStaysInside(destKro ? destKro->AsSeq() : SeqPtr<WCHAR>(), text, resolved.resolved.AsSeq()))
    RefuseLinkText(request, dest, source);
  if (folderOut) *folderOut = resolved;
  return true;
}

void StrellKroSftp::JudgeMovedLink(const QtKroRequest& request, const RefPtr<QtStr>& oldPath,
                                   const RefPtr<QtStr>& newPath, const RefPtrConst<QtStr>& destKro,
                                   const ReadLink& text, const LStat& kind, const CheckOutcome* folder) {
  if (!MovedLinkLeadsOut(request, newPath, destKro, text, kind, folder)) return;
  // It is taken back, moving only what was judged: looked at again where
  // it was moved aside (another writer may have put something else at the
  // new name since), the link read behind the RENAME, with that text
  // still (where none was read, what leads out), that still leads out
  // goes back under its old name where nothing stands there, or else stays
  // under the name it was moved aside to, logged (what another writer put
  // at the old name meanwhile stays); anything else goes back under the
  // new name. The rename is refused.
  const SeqPtr<WCHAR> landed = FirstName(text);
  const TakenBack back =
      TakeBack(request, newPath, oldPath, [&](const ReadLink& read, const LStat& looked, const CheckOutcome& at) {
        return (landed.empty() || FirstName(read).Equals(landed)) &&
               MovedLinkLeadsOut(request, newPath, destKro, read, looked, &at);
      });
  if (back == TakenBack::Left)
    LogProbeLeft(request,
                 u"A link moved whose text leads out of the root path from its new folder could not be moved back "
                 u"or removed: left there.",
                 newPath->AsSeq());
  RefuseLinkText(request, newPath, oldPath);
}

bool StrellKroSftp::MovedLinkLeadsOut(const QtKroRequest& request, const RefPtr<QtStr>& newPath,
                                      const RefPtrConst<QtStr>& destKro, const ReadLink& text, const LStat& kind,
                                      const CheckOutcome* folder) {
  // Another writer may have put another link under the old name between
  // its look and the move: what landed is judged as the look was. A name
  // that is no link (or no longer there) leads nowhere; an absolute text
  // leads where it led; a relative one is read from the new folder.
  const SeqPtr<WCHAR> landed = FirstName(text);
  if (landed.empty()) {
    const RefPtr<QtSftpStatus> read = ReplyStatus(text), looked = ReplyStatus(kind);
    const RefPtr<QtSftpAttrs> attrs = kind.GetAttrs();
    return !((read && KroSftpCode::IsMissing(read->m_statusCode)) || (attrs && attrs->m_type != kSftpTypeSymlink) ||
             (!attrs && looked && KroSftpCode::IsMissing(looked->m_statusCode)));
  }
  if (KroRootPath::IsAbsolute(landed)) return false;
  // The new folder's check where none was made ahead (the look found an
  // absolute text): the root's own folder needs none.
  const CheckOutcome at =
      folder ? *folder : CheckOf(request, KroSftpPath::FolderOf(newPath->AsSeq()), Scope::Folder);
  return at.verdict != Verdict::Inside ||
         !RelativeTextStaysInside(destKro ? destKro->AsSeq() : SeqPtr<WCHAR>(), landed, at.resolved.AsSeq());
}

void StrellKroSftp::HandleLink(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const auto* c = KroCast<QtKroLink>(request);
  const RefPtr<QtStr> link = MapPath(c->m_newLinkPath);
  // A relative target of a symbolic link comes as the client wrote it and
  // becomes the link's text as it is, as on a local mount: the link reads
  // the same wherever the tree goes on the server. It must stay beneath
  // the mount's root from the link's folder (READLINK answers no other);
  // one that climbs out is refused. Its place on the server (from the
  // link's folder) serves the checks and the records. An absolute target
  // is mapped like any request path.
  const SeqPtr<WCHAR> written = c->m_existingPath ? c->m_existingPath->AsSeq() : SeqPtr<WCHAR>();
  const SeqPtr<WCHAR> linkPath = c->m_newLinkPath ? c->m_newLinkPath->AsSeq() : SeqPtr<WCHAR>();
  const bool relative = c->m_symlink && !written.empty() && !KroRootPath::IsAbsolute(written);
  RefPtr<QtStr> existing;
  if (relative) {
    uint64_t folder = linkPath.size();
    while (folder > 0 && linkPath[folder - 1] != u'/') --folder;
    ncwstring full;
    if (!KroRootPath::Sanitize(written, SeqPtr<WCHAR>(linkPath.data(), folder), full)) full = ncwstring(u"/");
    existing = MapPath(RefPtrConst<QtStr>(new QtStr(full.AsSeq())));
  } else {
    existing = MapPath(c->m_existingPath);
  }
  // The link's folder is checked first: a relative text is read from that
  // folder as the server resolves it (a folder reached through a link to
  // "." lies higher than its path as written says).
  const CheckOutcome folder = Confine(request, link, Scope::Folder);
  if (relative && !RelativeTextStaysInside(linkPath, written, folder.resolved.AsSeq()))
    RefuseLinkText(request, link, existing);
  const RefPtr<QtStr> target = relative ? RefPtr<QtStr>(new QtStr(written)) : existing;
  // A hard link's existing path is checked as an open's path is, its last
  // name followed: a server whose LINK follows a final link would
  // otherwise give a file outside a second name inside. The checks go
  // ahead of the LINK (waited), in its flight and right behind it.
  if (!c->m_symlink) {
    // Its own LSTAT in the same flight: a link given a second name keeps
    // its text, which must stay beneath the root from the new name's
    // folder.
    RefPtr<DoneEvent<LStat>> kind;
    if (m_confine.state == Confinement::Active) {
      kind = NewLStat(existing);
      Send(RefPtr<Op>(kind));
    }
    Confine(request, existing);
    if (kind) {
      WaitForOp(request, kind.GetRef(), true);
      RefuseLinkTextMoved(request, existing, kind->GetAttrs(), c->m_newLinkPath, link, &folder);
    }
  }
  uint32_t tries = 2;
  for (;;) {
    CheckRequiredType(request, existing, static_cast<uint32_t>(c->m_reqPathType), link,
                      u"Could not retrieve existing file type to check if existing or new link path is blocked.",
                      tries);
    RefPtr<QtSftpStatus> status;
    if (c->m_symlink) {
      // In the order the server is shown to read, and read back.
      status = MakeSymlink(request, link, target);
    } else {
      const bool swap = m_sftpSession->HasQuirk(kQuirkOldModSftp);
      RefPtr<DoneEvent<Link>> op(new DoneEvent<Link>);
      op->SetRequest(
          RefPtr<QtSftpLink>(swap ? new QtSftpLink(existing, link, false) : new QtSftpLink(link, existing, false)),
          swap);
      const PathCheck ahead = SendCheck(request, existing);
      Send(RefPtr<Op>(op));
      const PathCheck behind = SendCheck(request, existing);
      WaitForOp(request, op.GetRef(), !behind);
      status = ReplyStatus(op.GetRef());
      // A link made where either check does not say inside names a file
      // that was outside: logged where the check saw it, left there, and
      // refused.
      const bool made = status && status->m_statusCode == 0;
      FinishMadeConfine(request, link, ahead, made, RefPtr<QtBytes>(), nullptr);
      FinishMadeConfine(request, link, behind, made, RefPtr<QtBytes>(), nullptr);
    }
    if (!status) status = UnexpectedReplyStatus();
    const uint32_t code = CodeOf(status.Get());
    KroRequestPaths paths;
    paths.Add(RefPtrConst<QtStr>(link));
    paths.Add(RefPtrConst<QtStr>(existing));
    if (code == 0) {
      DrainClientLogsFor(request);
      SendLog(request, *KroLog::ForRequestSuccess(*this, paths, request));
      SendStatus(request, 0);
      return;
    }
    if (IsLost(code) && --tries > 0 && SftpStartFor(request)) continue;
    FailRequest(request, paths, status.GetRef());
    return;
  }
}
