// StrellKroSftp: keeping requests inside the mount's root path on the
// server. A link on the server (made there, or through the mount) could
// lead a request path anywhere the server's account reaches; a path whose
// resolution leaves the root path is refused, as the local provider
// refuses links out of its root.
//
// The server resolves: REALPATH follows every link. Only the root path's
// own resolution is kept for the session (the mount's setting, not a
// client's name); every request that names a path has that path checked
// anew, since a name may turn into a link on the server at any time. A
// request that follows the last name has the REALPATH of the whole path,
// one that does not (LSTAT, READLINK, and what removes, renames or makes a
// name) that of its folder.
//
// One rule for a path that does not resolve (a failure, no name, or a
// name that is no absolute path): the request is not served. A root that
// does not resolve refuses every request of the mount; a request that
// changes something is not sent; a request sent along with its check
// keeps its own failure, and its success is not used (a handle it opened
// is closed) but answered with the check's failure. Only a request that
// makes its name may find that name missing: then its folder must resolve
// inside, and an open makes the file as a new one (which follows no link;
// a link chain longer than the server follows answers as a missing name,
// and the exclusive create then finds the link there and fails).
// No open truncates by path: an existing file is opened as it is and
// truncated through its handle once the checks around the open found it
// inside, so a name swapped for a link around the open that either check
// sees leaves the file at the link's end whole.
//
// Requests that only read send the REALPATH in the same flight, just
// ahead of themselves, and their result counts only when the resolution is
// inside. Requests that change something wait for their check first, so
// that a link that stands still is never followed. An open of a file and
// of a folder to list send the check once more right behind (a name
// swapped just around them is caught more often by two checks than by
// one; a file opened for writing is closed before a write reaches it).
// An exclusive create and a new folder follow no link of their own: they
// wait for their folder's check, and the made name's own REALPATH goes out
// at once behind them; where that does not say inside, what was made is
// closed unwritten and logged with where the check saw it, if anywhere (a
// wait no close order cuts short) before the refusal.
// Nothing is removed again: a removal goes by a path whose folders can be
// swapped for links between requests as well, and would then remove
// another writer's file that stands at its end. Between a check and its
// request the server's name space can still change (another session of
// the same account may swap a name for a link): SFTP has no request that
// checks and acts in one step.
//
// A check says inside only by a resolution inside: a REALPATH that fails
// (a link chain longer than the server follows fails there while an open
// follows it), a reply without a name, an error, all refuse as outside
// does, on either side of a request.
//
// All of this rests on a REALPATH that follows links. A server that only
// composes the path it is given (drops "." and "x/..", follows nothing)
// would say inside for a link that stands inside the root and leads out.
// The session's first check asks for ROOT/<a name that is not there>/..,
// which a resolving server fails (the name is not there) and a composing
// one answers. On a composing server a check looks at the names
// themselves instead: the LSTAT of each name from below the root path
// down to the one checked, all in one flight. It says inside only where
// none of them is a link (a link is not followed: refused, whatever it
// leads to), every folder on the way is a folder, and no ".." climbs; a
// missing last name is inside, as on a resolving server.
// A mount of "/" (or without a root path) has nothing outside.
#include "fsproto/QtKroRequest.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

using namespace SshClient::Sftp;
using KroSftpCode::IsLost;
using KroSftpCode::IsMissing;

namespace {

constexpr uint32_t kPermissionDenied = 3;
// The record of what a request made where a check saw outside (its code
// is the request's own + this).
constexpr uint32_t kMadeOutsideCode = 615;


// The text of the path's folder ("" for a path without one).
SeqPtr<WCHAR> FolderOf(SeqPtr<WCHAR> path) {
  for (uint64_t i = path.size(); i-- > 0;)
    if (path[i] == u'/') return SeqPtr<WCHAR>(path.data(), i);
  return SeqPtr<WCHAR>();
}

// A resolution the mount can compare with its root: a path from the top
// of the server ("/...", or a drive's "X:/..." on a server that answers
// so).
bool IsAbsolute(SeqPtr<WCHAR> path) {
  if (path.empty()) return false;
  if (path[0] == u'/') return true;
  const WCHAR d = path.size() >= 3 ? path[0] : 0;
  return ((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z')) && path[1] == u':' &&
         (path[2] == u'/' || path[2] == u'\\');
}

}  // namespace

RefPtr<DoneEvent<RealPath>> StrellKroSftp::NewRealPath(const RefPtr<QtStr>& path) {
  RefPtr<DoneEvent<RealPath>> op(new DoneEvent<RealPath>);
  op->SetRequest(RefPtr<QtSftpRealPath>(new QtSftpRealPath(path, RefPtr<QtVectS<QtStr>>())));
  return op;
}

SeqPtr<WCHAR> StrellKroSftp::ResolvedOf(const RealPath& op) {
  const RefPtr<QtSftpNames> names = op.GetNames();
  const QtVectS<QtSftpName>* list = names ? names->m_names.Get() : nullptr;
  const QtSftpName* first = list && list->Size() ? list->At(0) : nullptr;
  const SeqPtr<WCHAR> resolved = first && first->m_fileName ? first->m_fileName->AsSeq() : SeqPtr<WCHAR>();
  return IsAbsolute(resolved) ? resolved : SeqPtr<WCHAR>();
}

void StrellKroSftp::RefuseUnresolved(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                     const RefPtr<QtSftpStatus>& status, SeqPtr<WCHAR> what) {
  // The server's own failure (a name that is not there, mostly) is the
  // answer; a reply without a usable name is refused.
  const bool failed = status && status->m_statusCode != 0;
  const RefPtr<QtKroStatus> kro = failed ? ToKroStatus(status.GetRef()) : KroStatusWithText(kPermissionDenied, what);
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request,
                                                 static_cast<uint32_t>(kro->m_statusCode), 6);
  if (failed) log->AddSftpStatus(status.GetRef());
  log->AddResultText(what);
  SendLog(request, *log.Get());
  ThrowKroStatus(RefPtrConst<QtKroStatus>(kro));
}

bool StrellKroSftp::ConfineActive(const QtKroRequest& request) {
  Confinement& c = m_confine;
  if (c.session != m_sftpSession.Get()) {
    // A new session: its server may differ, the root is resolved again.
    c.session = m_sftpSession.Get();
    c.state = Confinement::Unknown;
  }
  if (c.state == Confinement::Unknown) {
    const SeqPtr<WCHAR> root = m_rootPath ? m_rootPath->AsSeq() : SeqPtr<WCHAR>();
    bool onlySlashes = true;
    for (uint64_t i = 0; i < root.size(); ++i) onlySlashes = onlySlashes && root[i] == u'/';
    if (onlySlashes) {
      c.state = Confinement::Off;
      return false;
    }
    const RefPtr<QtStr> rootText(new QtStr(root));
    const RefPtr<DoneEvent<RealPath>> op = NewRealPath(rootText);
    const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
    c.session = m_sftpSession.Get();  // the retry may have made a new one
    SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
    if (resolved.empty()) {
      if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
      // Nothing outside can be told from inside: the mount serves nothing
      // until the root resolves (the next request asks again), as a root
      // that is not there serves nothing.
      RefuseUnresolved(request, rootText, ReplyStatus(op.GetRef()),
                       u"The root path does not resolve to an absolute path on the server.");
    }
    while (resolved.size() > 1 && resolved[resolved.size() - 1] == u'/')
      resolved = SeqPtr<WCHAR>(resolved.data(), resolved.size() - 1);
    // The resolved root "/" holds the whole server.
    bool rootIsTop = true;
    for (uint64_t i = 0; i < resolved.size(); ++i) rootIsTop = rootIsTop && resolved[i] == u'/';
    c.resolvedRoot = basic_ncstring<WCHAR>(resolved);
    c.state = rootIsTop                   ? Confinement::Off
              : FollowsLinks(request)     ? Confinement::On
                                          : Confinement::ByNames;
  }
  return c.state == Confinement::On || c.state == Confinement::ByNames;
}

bool StrellKroSftp::FollowsLinks(const QtKroRequest& request) {
  // A folder of the root that is not there, and back: a server that looks
  // at each name fails, one that composes answers the root. Asked in the
  // session that resolved the root (a new one would ask again).
  basic_ncstring<WCHAR> probe(m_confine.resolvedRoot.AsSeq());
  probe.append(SeqPtr<WCHAR>(u"/.kro-no-such-name-4f1d9c/.."));
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(probe.AsSeq())));
  Send(RefPtr<Op>(op));
  WaitForOp(request, op.GetRef(), true);
  const RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
  if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
  // Only a failure that says the name is not there says the server
  // looked; any name, a reply without one, or another failure (a refusal,
  // a generic failure) leaves each name to be looked at.
  return !op->GetNames() && status && IsMissing(status->m_statusCode);
}

bool StrellKroSftp::ResolvesInside(SeqPtr<WCHAR> resolved) const {
  basic_ncstring<WCHAR> unused;
  return KroSftpNames::ToKroPath(m_confine.resolvedRoot.AsSeq(), resolved, unused);
}

void StrellKroSftp::RefuseOutside(const QtKroRequest& request, const RefPtr<QtStr>& path, SeqPtr<WCHAR> resolved) {
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request, kPermissionDenied, 4);
  if (!resolved.empty()) log->AddResolvedPath(resolved);
  log->AddResultText(u"The path leads outside the root path on the server.");
  SendLog(request, *log.Get());
  ThrowKroStatusWithText(kPermissionDenied, u"The path leads outside this provider.");
}

bool StrellKroSftp::NeedsCheck(const QtKroRequest& request, SeqPtr<WCHAR> target) {
  // The root itself, and what lies above it, is no client's name.
  return ConfineActive(request) && target.size() > m_rootPath->AsSeq().size();
}

StrellKroSftp::PathCheck StrellKroSftp::SendCheck(const QtKroRequest& request, SeqPtr<WCHAR> target) {
  PathCheck check;
  if (!NeedsCheck(request, target)) return check;
  check.path = RefPtr<QtStr>(new QtStr(target));
  if (m_confine.state != Confinement::ByNames) {
    check.realPath = NewRealPath(check.path);
    Send(RefPtr<Op>(check.realPath));
    return check;
  }
  // Each name below the root path, the path up to its end: ROOT/a,
  // ROOT/a/b, ... (empty names and "." name nothing new).
  const uint64_t from = m_rootPath->AsSeq().size();
  for (uint64_t start = from; start < target.size();) {
    uint64_t end = start;
    while (end < target.size() && target[end] != u'/') ++end;
    const uint64_t n = end - start;
    if (n == 2 && target[start] == u'.' && target[start + 1] == u'.') {
      check.climbs = true;
      check.names.clear();
      return check;
    }
    if (n != 0 && !(n == 1 && target[start] == u'.')) {
      RefPtr<DoneEvent<LStat>> lstat(new DoneEvent<LStat>);
      const RefPtr<QtStr> name(new QtStr(SeqPtr<WCHAR>(target.data(), end)));
      lstat->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(name, 0)));
      check.names.push_back(lstat);
    }
    start = end + 1;
  }
  for (const auto& lstat : check.names) Send(RefPtr<Op>(lstat));
  return check;
}

StrellKroSftp::PathCheck StrellKroSftp::StartConfine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  return SendCheck(request, path->AsSeq());
}

StrellKroSftp::PathCheck StrellKroSftp::StartConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  return SendCheck(request, FolderOf(path->AsSeq()));
}

StrellKroSftp::Verdict StrellKroSftp::WaitCheck(const QtKroRequest& request, const PathCheck& check, bool closable,
                                                SeqPtr<WCHAR>& resolved) {
  resolved = SeqPtr<WCHAR>();
  if (!check) return Verdict::Inside;
  if (check.climbs) return Verdict::Unresolved;
  if (check.realPath) {
    WaitForOp(request, check.realPath.GetRef(), closable);
    resolved = ResolvedOf(check.realPath.GetRef());
    if (resolved.empty()) return Verdict::Unresolved;
    return ResolvesInside(resolved) ? Verdict::Inside : Verdict::Outside;
  }
  for (const auto& lstat : check.names) WaitForOp(request, lstat.GetRef(), closable);
  for (size_t i = 0; i < check.names.size(); ++i) {
    const RefPtr<QtSftpAttrs> attrs = check.names[i]->GetAttrs();
    const bool last = i + 1 == check.names.size();
    if (!attrs) {
      // Only the last name may be missing.
      const RefPtr<QtSftpStatus> status = ReplyStatus(check.names[i].GetRef());
      if (last && status && IsMissing(status->m_statusCode)) break;
      return Verdict::Unresolved;
    }
    // A link (or a name whose kind the server does not tell) is not
    // followed; a folder on the way must be one.
    const uint32_t type = attrs->m_type;
    if (type == kSftpTypeSymlink || type == kSftpTypeUnknown || (!last && type != kSftpTypeDirectory))
      return Verdict::Unresolved;
  }
  resolved = check.path->AsSeq();
  return Verdict::Inside;
}

RefPtr<QtSftpStatus> StrellKroSftp::FailureOf(const PathCheck& check) {
  if (check.realPath) return ReplyStatus(check.realPath.GetRef());
  // The first name that stopped the walk: the server's failure, or none
  // for a name that is there (a link, or no folder).
  for (const auto& lstat : check.names) {
    const RefPtr<QtSftpAttrs> attrs = lstat->GetAttrs();
    if (!attrs) return ReplyStatus(lstat.GetRef());
    if (attrs->m_type != kSftpTypeDirectory) break;
  }
  return {};
}

void StrellKroSftp::RefuseVerdict(const QtKroRequest& request, const RefPtr<QtStr>& path, Verdict verdict,
                                  SeqPtr<WCHAR> resolved, const PathCheck& check) {
  if (verdict == Verdict::Outside) RefuseOutside(request, path, resolved);
  SeqPtr<WCHAR> why(u"The path does not resolve on the server.");
  if (check.climbs)
    why = u"The path climbs with \"..\" on a server whose REALPATH does not follow links: it is not served.";
  else if (!check.realPath)
    why = u"A name on the path is a link (or not a folder) on a server whose REALPATH does not follow links: it is "
          u"not followed.";
  RefuseUnresolved(request, path, FailureOf(check), why);
}

void StrellKroSftp::FinishConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                  const PathCheck& op, bool succeeded, const RefPtr<QtBytes>& serverHandle,
                                  const PathCheck& behind) {
  SeqPtr<WCHAR> resolved;
  Verdict verdict = WaitCheck(request, op, true, resolved);
  // A request that failed keeps its own failure where its check could not
  // resolve (nothing moved). One that succeeded counts only where both
  // checks say inside: a check behind that fails (a link chain longer
  // than the server's REALPATH follows, swapped in just before the
  // request) refuses as one that sees outside.
  const PathCheck* said = &op;
  if (verdict == Verdict::Inside && succeeded) {
    SeqPtr<WCHAR> after;
    verdict = WaitCheck(request, behind, true, after);
    resolved = after;
    said = &behind;
  }
  if (verdict == Verdict::Inside || (verdict == Verdict::Unresolved && !succeeded)) return;
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  RefuseVerdict(request, path, verdict, resolved, *said);
}

void StrellKroSftp::LogMadeOutside(const QtKroRequest& request, SeqPtr<WCHAR> made, SeqPtr<WCHAR> seenAt,
                                   bool folder) {
  DrainClientLogsFor(request);
  // seenAt is empty where the check did not resolve at all.
  SeqPtr<WCHAR> text;
  if (seenAt.empty())
    text = folder ? SeqPtr<WCHAR>(u"Directory made where a check did not resolve inside the root path: left there.")
                  : SeqPtr<WCHAR>(u"File made where a check did not resolve inside the root path: left there.");
  else
    text = folder ? SeqPtr<WCHAR>(u"Directory made where a check saw outside the root path: left there.")
                  : SeqPtr<WCHAR>(u"File made where a check saw outside the root path: left there.");
  KroLog log(*this, LogCodeOf(request) + kMadeOutsideCode, KroLastingText{text}, 5);
  log.AddParameters();
  log.AddPath(made);
  if (!seenAt.empty()) log.AddResolvedPath(seenAt);
  log.AddHow(folder ? SeqPtr<WCHAR>(u"FolderMadeOutside") : SeqPtr<WCHAR>(u"FileMadeOutside"));
  SendLog(request, log);
}

void StrellKroSftp::FinishMadeConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                      const PathCheck& madeCheck, bool made,
                                      const RefPtr<QtBytes>& serverHandle, const std::vector<RefPtr<QtStr>>* inner) {
  // Once something was made, its record must not be cut short. The check
  // behind tells where the name was made: anything but inside (outside,
  // or a resolution that failed: a folder swapped for a link chain longer
  // than the server's REALPATH follows) is refused.
  SeqPtr<WCHAR> at;
  if (!made) return;
  const Verdict verdict = WaitCheck(request, madeCheck, false, at);
  if (verdict == Verdict::Inside) return;
  // Closed before any write reached it; what was made stays (an empty
  // file or folder, and the folders made inside a new one): logged where
  // the check saw it.
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  const SeqPtr<WCHAR> whole = path->AsSeq();
  LogMadeOutside(request, whole, at, inner != nullptr);
  if (inner)
    for (auto it = inner->rbegin(); it != inner->rend(); ++it) {
      const SeqPtr<WCHAR> n = (*it)->AsSeq();
      if (n.size() <= whole.size()) continue;
      basic_ncstring<WCHAR> seen(at);
      if (!at.empty()) seen.append(SeqPtr<WCHAR>(n.data() + whole.size(), n.size() - whole.size()));
      LogMadeOutside(request, n, seen.AsSeq(), true);
    }
  RefuseVerdict(request, path, verdict, at, madeCheck);
}

void StrellKroSftp::ConfineWaited(const QtKroRequest& request, const RefPtr<QtStr>& path, SeqPtr<WCHAR> target,
                                  bool mayBeMissing, bool& missing) {
  missing = false;
  if (!NeedsCheck(request, target)) return;
  if (m_confine.state == Confinement::On) {
    const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(target)));
    const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
    if (!ConfineActive(request)) return;  // the retry made a new session, with nothing outside
    if (m_confine.state == Confinement::On) {
      const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
      if (!resolved.empty()) {
        if (!ResolvesInside(resolved)) RefuseOutside(request, path, resolved);
        return;
      }
      if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
      if (mayBeMissing && status && IsMissing(status->m_statusCode)) {
        missing = true;
        return;
      }
      RefuseUnresolved(request, path, status,
                       target.size() < path->AsSeq().size()
                           ? SeqPtr<WCHAR>(u"The folder of the path does not resolve on the server.")
                           : SeqPtr<WCHAR>(u"The path does not resolve on the server."));
    }
  }
  // A server whose REALPATH composes paths: the names are looked at (a
  // missing last name is inside, as a resolving server answers it).
  const PathCheck check = SendCheck(request, target);
  SeqPtr<WCHAR> resolved;
  const Verdict verdict = WaitCheck(request, check, true, resolved);
  if (verdict == Verdict::Inside) return;
  const RefPtr<QtSftpStatus> failure = FailureOf(check);
  if (failure && IsLost(failure->m_statusCode)) ThrowKroStatus(ToKroStatus(failure.GetRef()));
  RefuseVerdict(request, path, verdict, resolved, check);
}

bool StrellKroSftp::FolderStaysInside(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& path) {
  // Without a request: a root known to have nothing outside needs no check
  // (the root's resolution holds for any session on the same server).
  // Nothing else is removed: where the root's confinement is not known to
  // be On (a root never resolved, or a server whose REALPATH follows no
  // link: its names are looked at only for a request) the folder is not
  // taken as inside.
  const SeqPtr<WCHAR> folder = FolderOf(path->AsSeq());
  if (m_confine.state == Confinement::Off || folder.size() <= m_rootPath->AsSeq().size()) return true;
  if (m_confine.state != Confinement::On) return false;
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(folder)));
  // A new session on the way resolves on the same server: the root's
  // resolution still holds.
  SendWithRetry(logCode, target, op, true, false);
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  return !resolved.empty() && ResolvesInside(resolved);
}

void StrellKroSftp::ConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  bool missing = false;
  ConfineWaited(request, path, FolderOf(path->AsSeq()), false, missing);
}

void StrellKroSftp::Confine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  bool missing = false;
  ConfineWaited(request, path, path->AsSeq(), false, missing);
}

bool StrellKroSftp::ConfineOrFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // A name that is not there (on a server that resolves only names that
  // are): what the request makes of it lands in its folder, which must be
  // inside.
  bool missing = false;
  ConfineWaited(request, path, path->AsSeq(), true, missing);
  if (missing) ConfineFolder(request, path);
  return missing;
}

bool StrellKroSftp::LStatAlongCheck(const QtKroRequest& request, const RefPtr<QtStr>& path, bool& unresolved,
                                    RefPtr<QtSftpStatus>& status) {
  // The LSTAT goes just ahead of the check, one round trip for both.
  RefPtr<DoneEvent<LStat>> lstat(new DoneEvent<LStat>);
  lstat->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(path, 0)));
  Send(RefPtr<Op>(lstat));
  unresolved = ConfineOrFolder(request, path);
  WaitForOp(request, lstat.GetRef(), true);
  status = ReplyStatus(lstat.GetRef());
  // A check that made a new session left the LSTAT on the old one.
  if (!lstat->GetAttrs() && status && IsLost(status->m_statusCode))
    status = SendWithRetry(LogCodeOf(request), request.m_outLog, lstat, true, true);
  return static_cast<bool>(lstat->GetAttrs());
}

bool StrellKroSftp::ConfineOrAbsent(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // A mount with nothing outside checks nothing, and its caller does not
  // ask whether the name is there.
  if (!ConfineActive(request)) return false;
  // Whether the name is there is the LSTAT's to say: a server may resolve
  // a last name that is missing as well (REALPATH then succeeds). A name
  // that does not resolve may still stand there as a link to nothing,
  // which a request that follows the name (a copy onto it) would follow
  // out of the root path: such a name must not be there at all.
  bool unresolved = false;
  RefPtr<QtSftpStatus> status;
  const bool there = LStatAlongCheck(request, path, unresolved, status);
  if (!there && status && IsMissing(status->m_statusCode)) return true;
  // Resolved inside: there, or what the server cannot tell the request's
  // own opens will.
  if (!unresolved) return false;
  if (!there) {
    if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
    if (!status || status->m_statusCode == 0) status = UnexpectedReplyStatus();
  }
  // Something stands there, or the server could not tell.
  const uint32_t code =
      there ? kPermissionDenied : static_cast<uint32_t>(ToKroStatus(status.GetRef())->m_statusCode);
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request, code, 6);
  if (!there) log->AddSftpStatus(status.GetRef());
  log->AddResultText(there ? SeqPtr<WCHAR>(u"The path names something on the server that does not resolve (a link "
                                           u"to nothing).")
                           : SeqPtr<WCHAR>(u"The server could not tell whether the path that does not resolve names "
                                           u"something."));
  SendLog(request, *log.Get());
  ThrowKroStatusWithText(code, u"The path does not resolve on the server.");
}
