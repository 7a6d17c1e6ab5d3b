// StrellKroSftp: keeping requests inside the mount's root path on the
// server. A link on the server (made there, or through the mount) could
// lead a request path anywhere the server's account reaches; a path whose
// resolution leaves the root path is refused, as the local provider
// refuses links out of its root.
//
// Only the root path's own resolution is kept for the session (the
// mount's setting, not a client's name); every request that names a path
// has that path checked anew, since a name may turn into a link on the
// server at any time. A request that follows the last name has the whole
// path checked, one that does not (LSTAT, READLINK, and what removes,
// renames or makes a name) its folder.
//
// One check serves every request: the REALPATH of the path and, in the
// same flight, the LSTAT of each name from below the root path down. What
// the server shows decides, never a guess about what kind of server it
// is: a name that the LSTAT shows to be a link counts only where the
// REALPATH answer no longer passes through it (the server resolved it);
// an answer that does pass through a link is the path as written (a
// server that composes, or checks that the path exists and answers it as
// asked) and refuses, whatever the link leads to. Every folder on the way
// must be a folder, and a name whose kind the server does not tell is not
// followed. Once an answer of the session has shown a link resolved, the
// server's REALPATH follows links (a server does not change how it
// answers within a session): the session's later checks are the REALPATH
// alone. A server whose LSTAT follows links as well, and whose REALPATH
// composes, shows no link at all: such a server cannot be confined from
// here (docs/remote-mount.md says so).
//
// One rule for a path that does not resolve (a failure, no name, or a
// name that is no absolute path): the request is not served. A root that
// does not resolve refuses every request of the mount; a request that
// changes something is not sent; a request sent along with its check
// keeps its own failure, and its success is not used (a handle it opened
// is closed) but answered with the check's failure. Only a request that
// makes its name may find that name missing: then its folder must resolve
// inside (the LSTATs of the names on the way show it, or the folder's own
// check), and an open makes the file as a new one (which follows no link;
// a link chain longer than the server follows answers as a missing name,
// and the exclusive create then finds the link there and fails).
// No open truncates by path: an existing file is opened as it is and
// truncated through its handle once the checks around the open found it
// inside, so a name swapped for a link around the open that either check
// sees leaves the file at the link's end whole.
//
// Requests that only read send the check in the same flight, just ahead
// of themselves, and their result counts only when the check says inside.
// Requests that change something wait for their check first, so that a
// link that stands still is never followed. An open of a file and of a
// folder to list send the check once more right behind (a name swapped
// just around them is caught more often by two checks than by one; a file
// opened for writing is closed before a write reaches it). An exclusive
// create and a new folder follow no link of their own: they wait for
// their folder's check, and the made name's own check goes out at once
// behind them; where that does not say inside, what was made is closed
// unwritten and logged with where the check saw it, if anywhere (a wait no
// close order cuts short) before the refusal.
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
constexpr uint32_t kMadeOutsideCode = 215;  // a failure's weight: kept at the default log level

using NameSpan = std::pair<uint64_t, uint64_t>;  // [start, end) in the path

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

// The names of the path from `from` on (empty names and "." name nothing
// new); false where one is "..".
bool NamesBelow(SeqPtr<WCHAR> path, uint64_t from, std::vector<NameSpan>& names) {
  names.clear();
  for (uint64_t start = from; start < path.size();) {
    uint64_t end = start;
    while (end < path.size() && path[end] != u'/') ++end;
    const uint64_t n = end - start;
    if (n == 2 && path[start] == u'.' && path[start + 1] == u'.') return false;
    if (n != 0 && !(n == 1 && path[start] == u'.')) names.emplace_back(start, end);
    start = end + 1;
  }
  return true;
}

// The names of a path as a server writes it ("/" or "\" between them).
void SplitNames(SeqPtr<WCHAR> path, std::vector<SeqPtr<WCHAR>>& names) {
  for (uint64_t start = 0; start < path.size();) {
    uint64_t end = start;
    while (end < path.size() && path[end] != u'/' && path[end] != u'\\') ++end;
    const uint64_t n = end - start;
    if (n != 0 && !(n == 1 && path[start] == u'.')) names.emplace_back(path.data() + start, n);
    start = end + 1;
  }
}

// Whether a server may write the one name as the other: letters of either
// case, trailing dots and spaces dropped. Generous on purpose: it decides
// whether an answer still passes through a link, and a doubt refuses.
bool MayBeSameName(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  auto kept = [](SeqPtr<WCHAR> s) {
    uint64_t n = s.size();
    while (n > 0 && (s[n - 1] == u'.' || s[n - 1] == u' ')) --n;
    return n;
  };
  auto fold = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; };
  const uint64_t n = kept(a);
  if (n != kept(b)) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Whether a REALPATH answer (its names in `given`) still passes through
// the names `written`, down to a link among them: the server then answered
// the path as written and did not resolve that link.
bool PassesThrough(const std::vector<SeqPtr<WCHAR>>& given, const std::vector<SeqPtr<WCHAR>>& written) {
  bool passes = written.size() <= given.size();
  for (size_t k = 0; passes && k < written.size(); ++k) passes = MayBeSameName(written[k], given[k]);
  return passes;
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
    // The known links go out ahead of the root's REALPATH, in its flight.
    struct Probe {
      SeqPtr<WCHAR> text;
      RefPtr<DoneEvent<LStat>> lstat;
      RefPtr<DoneEvent<RealPath>> real;
    };
    std::vector<Probe> probes;
    const void* probed = nullptr;
    auto sendProbes = [&] {
      probes.clear();
      probed = m_sftpSession.Get();
      // (A server where none is a link, a chroot or another system, shows it
      // with the first link under the root path instead.)
      for (const char16_t* known : KroSftpNames::kKnownLinks) {
        const RefPtr<QtStr> text(new QtStr(SeqPtr<WCHAR>(known)));
        RefPtr<DoneEvent<LStat>> lstat(new DoneEvent<LStat>);
        lstat->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(text, 0)));
        Send(RefPtr<Op>(lstat));
        const RefPtr<DoneEvent<RealPath>> real = NewRealPath(text);
        Send(RefPtr<Op>(real));
        probes.push_back(Probe{SeqPtr<WCHAR>(known), lstat, real});
      }
    };
    // Where a session stands, they go out ahead of the root's REALPATH, in
    // its flight.
    if (m_sftpSession) sendProbes();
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
    // Whether the server's REALPATH follows links is learnt from what its
    // answers show, never assumed.
    c.state = rootIsTop ? Confinement::Off : Confinement::Unverified;
    // Answers from a session the root's REALPATH replaced (or made: the
    // first request of a mount connects) tell nothing of this one: they are
    // asked again on it.
    if (c.state == Confinement::Unverified && probed != m_sftpSession.Get()) sendProbes();
    if (c.state == Confinement::Unverified)
      for (const Probe& p : probes) {
        WaitForOp(request, p.lstat.GetRef(), true);
        WaitForOp(request, p.real.GetRef(), true);
        const RefPtr<QtSftpAttrs> attrs = p.lstat->GetAttrs();
        const SeqPtr<WCHAR> answer = ResolvedOf(p.real.GetRef());
        if (!attrs || attrs->m_type != kSftpTypeSymlink || answer.empty()) continue;
        std::vector<SeqPtr<WCHAR>> given, written;
        SplitNames(answer, given);
        SplitNames(p.text, written);
        if (!PassesThrough(given, written)) {
          c.state = Confinement::Resolving;
          break;
        }
      }
  }
  return c.state == Confinement::Unverified || c.state == Confinement::Resolving;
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

StrellKroSftp::PathCheck StrellKroSftp::SendCheckOf(SeqPtr<WCHAR> target, bool withLast) {
  PathCheck check;
  check.path = RefPtr<QtStr>(new QtStr(target));
  check.session = m_sftpSession.Get();
  // Each name below the root path, the path up to its end: ROOT/a,
  // ROOT/a/b, ... until the session has shown that its REALPATH follows
  // links; then the last name alone, where asked.
  std::vector<NameSpan> names;
  const bool lookAtNames = m_confine.state != Confinement::Resolving;
  if (!NamesBelow(target, m_rootPath->AsSeq().size(), names) && lookAtNames) {
    check.climbs = true;
    return check;
  }
  if (!lookAtNames) {
    // The path's own LSTAT, as written.
    check.lastOnly = true;
    names.clear();
    if (withLast) names.emplace_back(0, target.size());
  }
  check.realPath = NewRealPath(check.path);
  Send(RefPtr<Op>(check.realPath));
  for (const NameSpan& n : names) {
    RefPtr<DoneEvent<LStat>> lstat(new DoneEvent<LStat>);
    const RefPtr<QtStr> name(new QtStr(SeqPtr<WCHAR>(target.data(), n.second)));
    lstat->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(name, 0)));
    Send(RefPtr<Op>(lstat));
    check.names.push_back(lstat);
  }
  return check;
}

StrellKroSftp::PathCheck StrellKroSftp::SendCheck(const QtKroRequest& request, SeqPtr<WCHAR> target, bool withLast) {
  if (!NeedsCheck(request, target)) return PathCheck();
  return SendCheckOf(target, withLast);
}

StrellKroSftp::PathCheck StrellKroSftp::StartConfine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  return SendCheck(request, path->AsSeq());
}

StrellKroSftp::PathCheck StrellKroSftp::StartConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  return SendCheck(request, FolderOf(path->AsSeq()));
}

StrellKroSftp::CheckOutcome StrellKroSftp::JudgeCheck(const PathCheck& check) {
  CheckOutcome o;
  if (!check) return o;
  o.verdict = Verdict::Unresolved;
  if (check.climbs) {
    o.why = u"The path climbs with \"..\" on a server not shown to resolve links: it is not served.";
    return o;
  }
  // A connection gone is the answer of any part.
  const RefPtr<QtSftpStatus> realStatus = ReplyStatus(check.realPath.GetRef());
  const SeqPtr<WCHAR> answer = ResolvedOf(check.realPath.GetRef());
  if (answer.empty() && realStatus && IsLost(realStatus->m_statusCode)) {
    o.failure = realStatus;
    return o;
  }
  for (const auto& lstat : check.names) {
    const RefPtr<QtSftpStatus> status = lstat->GetAttrs() ? RefPtr<QtSftpStatus>() : ReplyStatus(lstat.GetRef());
    if (status && IsLost(status->m_statusCode)) {
      o.failure = status;
      return o;
    }
  }
  if (!check.names.empty()) {
    o.lastAttrs = check.names.back()->GetAttrs();
    if (!o.lastAttrs) o.lastStatus = ReplyStatus(check.names.back().GetRef());
  }
  const bool lastMissing = !o.lastAttrs && o.lastStatus && IsMissing(o.lastStatus->m_statusCode);
  o.missing = lastMissing || (answer.empty() && realStatus && IsMissing(realStatus->m_statusCode));
  if (answer.empty()) o.failure = realStatus;
  if (!check.lastOnly && !check.names.empty()) {
    // Every name looked at: a folder on the way must be one, a name whose
    // kind the server does not tell is not followed, and only the last
    // name may be missing.
    std::vector<size_t> links;
    for (size_t i = 0; i < check.names.size(); ++i) {
      const RefPtr<QtSftpAttrs> attrs = check.names[i]->GetAttrs();
      const bool last = i + 1 == check.names.size();
      if (!attrs) {
        if (last && lastMissing) break;
        o.failure = ReplyStatus(check.names[i].GetRef());
        return o;
      }
      const uint32_t type = attrs->m_type;
      if (type == kSftpTypeSymlink) {
        links.push_back(i);
      } else if (type == kSftpTypeUnknown || (!last && type != kSftpTypeDirectory)) {
        o.why = u"A name on the path is not a folder, or of a kind the server does not tell: it is not followed.";
        return o;
      }
    }
    if (answer.empty()) {
      // A missing last name below folders that are folders: inside as the
      // names stand, whether the server resolves a missing name or not.
      if (!links.empty() || !lastMissing) return o;
      o.verdict = Verdict::Inside;
      o.resolved = check.path->AsSeq();
      return o;
    }
    if (!links.empty()) {
      // A link counts where the answer no longer passes through it: the
      // resolved root and the names down to the link, as written.
      std::vector<SeqPtr<WCHAR>> given, written;
      SplitNames(answer, given);
      SplitNames(m_confine.resolvedRoot.AsSeq(), written);
      std::vector<NameSpan> spans;
      const SeqPtr<WCHAR> path = check.path->AsSeq();
      NamesBelow(path, m_rootPath->AsSeq().size(), spans);
      size_t next = 0;
      for (const size_t link : links) {
        for (; next <= link && next < spans.size(); ++next)
          written.emplace_back(path.data() + spans[next].first, spans[next].second - spans[next].first);
        if (PassesThrough(given, written)) {
          o.why = u"A name on the path is a link that the server's REALPATH does not resolve (it answers the path "
                  u"as written): it is not followed.";
          return o;
        }
      }
      // Shown: this session's server resolves links.
      if (check.session == m_confine.session && m_confine.state == Confinement::Unverified)
        m_confine.state = Confinement::Resolving;
    }
  } else if (answer.empty()) {
    return o;
  }
  o.resolved = answer;
  o.verdict = ResolvesInside(answer) ? Verdict::Inside : Verdict::Outside;
  return o;
}

StrellKroSftp::CheckOutcome StrellKroSftp::AwaitCheck(uint32_t logCode, const LogTarget& target,
                                                      const PathCheck& check, bool closable) {
  if (check.realPath) WaitForOp(logCode, target, check.realPath.GetRef(), closable);
  for (const auto& lstat : check.names) WaitForOp(logCode, target, lstat.GetRef(), closable);
  return JudgeCheck(check);
}

StrellKroSftp::Verdict StrellKroSftp::WaitCheck(const QtKroRequest& request, const PathCheck& check, bool closable,
                                                SeqPtr<WCHAR>& resolved) {
  const CheckOutcome o = AwaitCheck(LogCodeOf(request), request.m_outLog, check, closable);
  resolved = o.resolved;
  return o.verdict;
}

StrellKroSftp::CheckOutcome StrellKroSftp::RunCheck(uint32_t logCode, const LogTarget& target, SeqPtr<WCHAR> path,
                                                    bool withLast, bool closable, PathCheck& check) {
  // A lost connection is tried once more on a new session (of the same
  // server: the root's resolution holds).
  for (int tries = 0;; ++tries) {
    check = SendCheckOf(path, withLast);
    CheckOutcome o = AwaitCheck(logCode, target, check, closable);
    if (tries || !o.failure || !IsLost(o.failure->m_statusCode)) return o;
    if (!SftpStart(logCode, target)) {
      const basic_ncstring<WCHAR> why = StartFailure();
      if (!why.empty()) o.failure = NotConnectedStatus(why.AsSeq());
      return o;
    }
  }
}

StrellKroSftp::CheckOutcome StrellKroSftp::CheckWaited(const QtKroRequest& request, SeqPtr<WCHAR> target,
                                                       bool withLast, PathCheck& check) {
  if (!NeedsCheck(request, target)) return CheckOutcome();
  return RunCheck(LogCodeOf(request), request.m_outLog, target, withLast, true, check);
}

void StrellKroSftp::RefuseOutcome(const QtKroRequest& request, const RefPtr<QtStr>& path, const CheckOutcome& o,
                                  SeqPtr<WCHAR> why) {
  if (o.verdict == Verdict::Outside) RefuseOutside(request, path, o.resolved);
  RefuseUnresolved(request, path, o.failure, o.why.empty() ? why : o.why);
}

void StrellKroSftp::RefuseVerdict(const QtKroRequest& request, const RefPtr<QtStr>& path, Verdict verdict,
                                  SeqPtr<WCHAR> resolved, const PathCheck& check) {
  if (verdict == Verdict::Outside) RefuseOutside(request, path, resolved);
  CheckOutcome o = JudgeCheck(check);
  o.verdict = Verdict::Unresolved;
  RefuseOutcome(request, path, o, u"The path does not resolve on the server.");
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


bool StrellKroSftp::FolderStaysInside(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& path) {
  // Without a request: a root known to have nothing outside needs no check
  // (the root's resolution holds for any session on the same server).
  // Nothing else is removed: where the root's confinement is not known (a
  // root never resolved) the folder is not taken as inside.
  const SeqPtr<WCHAR> folder = FolderOf(path->AsSeq());
  if (m_confine.state == Confinement::Off || folder.size() <= m_rootPath->AsSeq().size()) return true;
  if (m_confine.state != Confinement::Unverified && m_confine.state != Confinement::Resolving) return false;
  PathCheck check;
  return RunCheck(logCode, target, folder, false, false, check).verdict == Verdict::Inside;
}

void StrellKroSftp::ConfineTarget(const QtKroRequest& request, const RefPtr<QtStr>& path, SeqPtr<WCHAR> target,
                                  SeqPtr<WCHAR> why) {
  PathCheck check;
  const CheckOutcome o = CheckWaited(request, target, false, check);
  if (o.verdict == Verdict::Inside) return;
  if (o.failure && IsLost(o.failure->m_statusCode)) ThrowKroStatus(ToKroStatus(o.failure.GetRef()));
  RefuseOutcome(request, path, o, why);
}

void StrellKroSftp::ConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  ConfineTarget(request, path, FolderOf(path->AsSeq()), u"The folder of the path does not resolve on the server.");
}

void StrellKroSftp::Confine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  ConfineTarget(request, path, path->AsSeq(), u"The path does not resolve on the server.");
}

StrellKroSftp::CheckOutcome StrellKroSftp::ConfineName(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                                       PathCheck& check) {
  CheckOutcome o = CheckWaited(request, path->AsSeq(), true, check);
  if (o.verdict == Verdict::Inside) return o;
  if (o.failure && IsLost(o.failure->m_statusCode)) ThrowKroStatus(ToKroStatus(o.failure.GetRef()));
  if (o.verdict == Verdict::Outside || !o.missing)
    RefuseOutcome(request, path, o, u"The path does not resolve on the server.");
  // A name that is not there (on a server that resolves only names that
  // are): what the request makes of it lands in its folder, which must be
  // inside.
  ConfineFolder(request, path);
  return o;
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
  PathCheck check;
  const CheckOutcome o = ConfineName(request, path, check);
  const bool there = static_cast<bool>(o.lastAttrs);
  RefPtr<QtSftpStatus> status = o.lastStatus;
  if (!there && status && IsMissing(status->m_statusCode)) return true;
  // Resolved inside: there, or what the server cannot tell the request's
  // own opens will.
  if (o.verdict == Verdict::Inside) return false;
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
