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
// renames or makes a name) its folder; an LSTAT answer that is no link
// may have followed one (a server whose LSTAT follows links), and is
// judged by the whole path's checks, which go along.
//
// Three parts, each in one place: what a name of a path is, how paths
// compose and compare (StrellKroSftpPath: "/" alone separates, "\" is a
// byte of a name, names compare unit by unit); what the session has
// proven of its server's ways with links (StrellKroSftpServerWays: a
// link's READLINK text composed onto its folder gives exactly the
// server's REALPATH answer for it, an answer with no link on it, asked of
// the links most servers have at the session's start and of the first
// link met below the root path); what a check's replies say
// (StrellKroSftpCheck); and here, requests that send one check and await
// its verdict. The look at the start's answers goes in the flight of the
// session's first check, and counts before that check is judged; where the
// proof did not hold (a look that told nothing, or found a link), that
// check goes again as for an unproven server.
//
// A check is the REALPATH of the path and, in the same flight until the
// server is proven to resolve links, the LSTAT of each name from below the
// root path down. On such a server a REALPATH answer counts only where it
// is the path as written and no name on the way is a link; a link met
// there faces the proof once (where it is still open), and is refused
// where the server is not proven by it. On a proven server the REALPATH
// alone decides, with the last name's LSTAT where the request makes its
// name: a link there whose answer still passes through it was not
// resolved, and refuses. Every folder on the way must be a folder, and a
// name whose kind the server does not tell is not followed. A server whose
// LSTAT follows links as well, and whose REALPATH answers as written,
// shows no link at all: such a server cannot be confined from here
// (docs/remote-mount.md says so).
//
// One rule for a path that does not resolve (a failure, no name, or a
// name that is no absolute path): the request is not served. A root that
// does not resolve refuses every request of the mount; a request that
// changes something is not sent; a request sent along with its check
// keeps its own failure, and its success is not used (a handle it opened
// is closed) but answered with the check's failure. Only a request that
// makes its name may find that name missing: its folder, which is there,
// must resolve inside in the same flight (an LSTAT that follows links, or
// a REALPATH that composes what is not there, shows nothing of where the
// name would land; a folder that does not, beside a name that does, is
// refused too), and an open makes the file as a new one
// (a link chain longer than the server follows answers as a missing name,
// and the exclusive create then finds the link there and fails). A new
// file's own name is looked at first as well: not every server makes an
// exclusive create fail on a link to nothing (one looks with a STAT that
// follows the link, then opens without O_EXCL and makes the link's end),
// so a name the LSTAT finds there that resolves to nothing is refused;
// and where the LSTAT follows links too, a name an exclusive create finds
// there and the LSTAT right behind it finds missing is such a link:
// refused, never opened or created.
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
// opened for writing is closed before a write reaches it). A new folder
// follows no link of its own: it waits for its folder's check; an
// exclusive create waits for its name's (its folder inside, the name
// missing or inside); the made name's own check goes out at once behind
// them; where that does not say inside, what was made is closed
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
// does, on either side of a request. Where a check fails with the
// server's own status on a proven server, the path is followed name by
// name (JudgeBeyond) before that status is passed on: one that runs
// through a link out refuses as outside, so that whether anything lies
// beyond the link is never told.
// A mount of "/" (or without a root path) has nothing outside.
#include "fsproto/QtKroRequest.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"
#include "vfs/providers/sftp/StrellKroSftpPath.h"

using namespace SshClient::Sftp;
using KroSftpCode::IsLost;
using KroSftpCode::IsMissing;
using PathNames = KroSftpPath::Names;

namespace {

constexpr uint32_t kPermissionDenied = 3;
// The record of what a request made where a check saw outside (its code
// is the request's own + this).
constexpr uint32_t kMadeOutsideCode = 215;  // a failure's weight: kept at the default log level
// REALPATH's control byte from version 6 on: look at the path where it is
// there, answer it composed where it is not.
constexpr unsigned char kRealPathStatIf = 2;

// A link's folder and name as the proof reads them ("/bin": "/" and "bin").
SeqPtr<WCHAR> LinkFolder(SeqPtr<WCHAR> link) {
  const SeqPtr<WCHAR> folder = KroSftpPath::FolderOf(link);
  return folder.empty() ? SeqPtr<WCHAR>(u"/") : folder;
}
SeqPtr<WCHAR> LinkName(SeqPtr<WCHAR> link) {
  const uint64_t at = KroSftpPath::FolderOf(link).size() + 1;
  return at <= link.size() ? SeqPtr<WCHAR>(link.data() + at, link.size() - at) : SeqPtr<WCHAR>();
}

}  // namespace

RefPtr<DoneEvent<RealPath>> StrellKroSftp::NewRealPath(const RefPtr<QtStr>& path) const {
  RefPtr<DoneEvent<RealPath>> op(new DoneEvent<RealPath>);
  RefPtr<QtSftpRealPath> request(new QtSftpRealPath(path, RefPtr<QtVectS<QtStr>>()));
  if (m_sftpSession && m_sftpSession->GetVersion() >= 6) request->m_controlByte = kRealPathStatIf;
  op->SetRequest(request);
  return op;
}

RefPtr<DoneEvent<ReadLink>> StrellKroSftp::NewReadLink(const RefPtr<QtStr>& path) {
  RefPtr<DoneEvent<ReadLink>> op(new DoneEvent<ReadLink>);
  op->SetRequest(RefPtr<QtSftpReadLink>(new QtSftpReadLink(path)));
  return op;
}

SeqPtr<WCHAR> StrellKroSftp::FirstName(const SshClient::Sftp::Names& op) {
  const RefPtr<QtSftpNames> names = op.GetNames();
  const QtVectS<QtSftpName>* list = names ? names->m_names.Get() : nullptr;
  const QtSftpName* first = list && list->Size() ? list->At(0) : nullptr;
  return first && first->m_fileName ? first->m_fileName->AsSeq() : SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> StrellKroSftp::ResolvedOf(const RealPath& op) {
  const SeqPtr<WCHAR> resolved = FirstName(op);
  return KroSftpPath::IsAbsolute(resolved) && KroSftpPath::IsText(resolved) ? resolved : SeqPtr<WCHAR>();
}

void StrellKroSftp::Refuse(const QtKroRequest& request, const RefPtr<QtStr>& path, const CheckOutcome& o,
                           SeqPtr<WCHAR> why) {
  DrainClientLogsFor(request);
  if (o.verdict == Verdict::Outside) {
    OwnPtr<KroLog> log =
        KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request, kPermissionDenied, 4);
    if (!o.resolved.empty()) log->AddResolvedPath(o.resolved.AsSeq());
    log->AddResultText(u"The path leads outside the root path on the server.");
    SendLog(request, *log.Get());
    ThrowKroStatusWithText(kPermissionDenied, u"The path leads outside this provider.");
  }
  // The server's own failure (a name that is not there, mostly) is the
  // answer; a reply without a usable name is refused.
  const RefPtr<QtSftpStatus>& status = o.failure;
  const bool failed = status && status->m_statusCode != 0;
  const SeqPtr<WCHAR> what = o.why.empty() ? why : o.why;
  const RefPtr<QtKroStatus> kro = failed ? ToKroStatus(status.GetRef()) : KroStatusWithText(kPermissionDenied, what);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request,
                                                 static_cast<uint32_t>(kro->m_statusCode), 6);
  if (failed) log->AddSftpStatus(status.GetRef());
  log->AddResultText(what);
  SendLog(request, *log.Get());
  ThrowKroStatus(RefPtrConst<QtKroStatus>(kro));
}

bool StrellKroSftp::ConfineActive(const QtKroRequest& request) {
  Confinement& c = m_confine;
  if (c.session != m_sessionNumber) {
    // A new session: its server may differ, the root is resolved again and
    // its ways proven anew.
    c.session = m_sessionNumber;
    c.state = Confinement::Unknown;
    c.ClearLooks();
  }
  if (c.state != Confinement::Unknown) return c.state == Confinement::Active;
  const SeqPtr<WCHAR> root = m_rootPath ? m_rootPath->AsSeq() : SeqPtr<WCHAR>();
  bool onlySlashes = true;
  for (uint64_t i = 0; i < root.size(); ++i) onlySlashes = onlySlashes && root[i] == u'/';
  if (onlySlashes) {
    c.state = Confinement::Off;
    return false;
  }
  const RefPtr<QtStr> rootText(new QtStr(root));
  // The links most servers have: each one's READLINK and REALPATH (a
  // server where none stands, a chroot or another system, is proven by the
  // first link below the root path instead).
  struct Probe {
    SeqPtr<WCHAR> link;
    RefPtr<DoneEvent<ReadLink>> text;
    RefPtr<DoneEvent<RealPath>> real;
  };
  std::vector<Probe> probes;
  uint64_t probed = 0;
  auto sendProbes = [&] {
    probes.clear();
    probed = m_sessionNumber;
    for (const char16_t* known : KroSftpNames::kKnownLinks) {
      const RefPtr<QtStr> link(new QtStr(SeqPtr<WCHAR>(known)));
      const RefPtr<DoneEvent<ReadLink>> text = NewReadLink(link);
      Send(RefPtr<Op>(text));
      const RefPtr<DoneEvent<RealPath>> real = NewRealPath(link);
      Send(RefPtr<Op>(real));
      probes.push_back(Probe{SeqPtr<WCHAR>(known), text, real});
    }
  };
  // Where a session stands, they go out ahead of the root's REALPATH, in
  // its flight.
  if (m_sftpSession) sendProbes();
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(rootText);
  const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
  c.session = m_sessionNumber;  // the retry may have made a new one
  SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  if (resolved.empty()) {
    if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
    // Nothing outside can be told from inside: the mount serves nothing
    // until the root resolves (the next request asks again), as a root
    // that is not there serves nothing.
    CheckOutcome o;
    o.verdict = Verdict::Unresolved;
    o.failure = ReplyStatus(op.GetRef());
    Refuse(request, rootText, o, u"The root path does not resolve to an absolute path on the server.");
  }
  while (resolved.size() > 1 && resolved[resolved.size() - 1] == u'/')
    resolved = SeqPtr<WCHAR>(resolved.data(), resolved.size() - 1);
  // The resolved root "/" holds the whole server.
  PathNames rootNames;
  KroSftpPath::Split(resolved, rootNames);
  c.resolvedRoot = basic_ncstring<WCHAR>(resolved);
  c.ways.Reset();
  c.ClearLooks();
  c.state = rootNames.empty() && resolved[0] == u'/' ? Confinement::Off : Confinement::Active;
  if (c.state != Confinement::Active) return false;
  // Answers from a session the root's REALPATH replaced (or made: the
  // first request of a mount connects) tell nothing of this one: they are
  // asked again on it.
  if (probed != m_sessionNumber) sendProbes();
  for (const Probe& p : probes) {
    WaitForOp(request, p.text.GetRef(), true);
    WaitForOp(request, p.real.GetRef(), true);
    const SeqPtr<WCHAR> text = FirstName(p.text.GetRef());
    // Not there, or no link.
    if (text.empty()) continue;
    const SeqPtr<WCHAR> answer = ResolvedOf(p.real.GetRef());
    const KroSftpServerWays::Proof proof = KroSftpServerWays::Judge(LinkFolder(p.link), LinkName(p.link), text, answer);
    // An answer that composed right is looked at in the next check's
    // flight (no round trip of its own) before it counts.
    if (proof == KroSftpServerWays::Proof::Resolves) c.unconfirmed.emplace_back(answer);
    c.ways.Take(KroSftpServerWays::From::StartLink, proof);
  }
  return true;
}

RefPtr<DoneEvent<LStat>> StrellKroSftp::NewLStat(const RefPtr<QtStr>& path) {
  RefPtr<DoneEvent<LStat>> op(new DoneEvent<LStat>);
  op->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(path, 0)));
  return op;
}

KroSftpServerWays::Kind StrellKroSftp::KindOf(const LStat& op) {
  const RefPtr<QtSftpAttrs> attrs = op.GetAttrs();
  if (!attrs) return KroSftpServerWays::Kind::Missing;
  return attrs->m_type == kSftpTypeSymlink ? KroSftpServerWays::Kind::Link : KroSftpServerWays::Kind::Other;
}

void StrellKroSftp::SendStartLooks() {
  Confinement& c = m_confine;
  if (c.unconfirmed.empty() || c.looksSent) return;
  c.looksSent = true;
  for (const basic_ncstring<WCHAR>& answer : c.unconfirmed)
    for (const basic_ncstring<WCHAR>& name : KroSftpServerWays::LookedAt(answer.AsSeq())) {
      c.looks.push_back(NewLStat(RefPtr<QtStr>(new QtStr(name.AsSeq()))));
      Send(RefPtr<Op>(c.looks.back()));
    }
}

void StrellKroSftp::SettleStartLooks(uint32_t logCode, const LogTarget& target, bool closable) {
  Confinement& c = m_confine;
  if (!c.looksSent) return;
  for (const auto& look : c.looks) WaitForOp(logCode, target, look.GetRef(), closable);
  size_t at = 0;
  for (const basic_ncstring<WCHAR>& answer : c.unconfirmed) {
    std::vector<KroSftpServerWays::Kind> kinds;
    for (size_t n = KroSftpServerWays::LookedAt(answer.AsSeq()).size(); n-- > 0 && at < c.looks.size();)
      kinds.push_back(KindOf(c.looks[at++].GetRef()));
    basic_ncstring<WCHAR> next;
    c.ways.Take(KroSftpServerWays::From::StartLook,
                KroSftpServerWays::Look(answer.AsSeq(), answer.AsSeq(), kinds, SeqPtr<WCHAR>(), next));
  }
  c.ClearLooks();
}

StrellKroSftp::PathCheck StrellKroSftp::SendCheckOf(SeqPtr<WCHAR> target, Scope scope) {
  PathCheck check;
  check.path = RefPtr<QtStr>(new QtStr(target));
  check.session = m_sessionNumber;
  check.scope = scope;
  const SeqPtr<WCHAR> path = check.path->AsSeq();
  const SeqPtr<WCHAR> rootPath = m_rootPath->AsSeq();
  // The names below the root path, as written.
  PathNames below;
  if (!KroSftpPath::Split(SeqPtr<WCHAR>(path.data() + rootPath.size(), path.size() - rootPath.size()), below)) {
    check.refused = u"The path holds bytes that are no UTF-8: it is not served.";
    return check;
  }
  // Each name below the root path, the path up to its end (ROOT/a,
  // ROOT/a/b, ...), until the session's server is proven to resolve
  // links; then the last name alone, where the scope asks for it.
  const bool lookAtNames = !m_confine.ways.SendsProven();
  if (lookAtNames && KroSftpPath::Climbs(below)) {
    check.refused = u"The path climbs with \"..\" on a server not proven to resolve links: it is not served.";
    return check;
  }
  check.sentProven = !lookAtNames;
  // The start's answers still to be looked at go ahead, in this flight.
  if (check.session == m_confine.session) SendStartLooks();
  check.realPath = NewRealPath(check.path);
  Send(RefPtr<Op>(check.realPath));
  if (scope == Scope::Name) {
    // The folder a missing name would land in, in the same flight (the
    // root itself needs none).
    const SeqPtr<WCHAR> folder = KroSftpPath::FolderOf(path);
    if (folder.size() > rootPath.size()) {
      check.folderPath = NewRealPath(RefPtr<QtStr>(new QtStr(folder)));
      Send(RefPtr<Op>(check.folderPath));
    }
  }
  std::vector<uint64_t> ends;
  if (lookAtNames) {
    for (const SeqPtr<WCHAR>& n : below) ends.push_back(static_cast<uint64_t>(n.data() - path.data()) + n.size());
  } else if (scope == Scope::Name) {
    check.lastOnly = true;
    ends.push_back(path.size());
  }
  for (const uint64_t end : ends) {
    const RefPtr<QtStr> name(new QtStr(SeqPtr<WCHAR>(path.data(), end)));
    const RefPtr<DoneEvent<LStat>> lstat = NewLStat(name);
    Send(RefPtr<Op>(lstat));
    check.names.push_back(lstat);
    check.namePaths.push_back(name);
  }
  return check;
}

StrellKroSftp::PathCheck StrellKroSftp::SendCheck(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                                  Scope scope) {
  const SeqPtr<WCHAR> target = scope == Scope::Folder ? KroSftpPath::FolderOf(path->AsSeq()) : path->AsSeq();
  // The root itself, and what lies above it, is no client's name.
  if (!ConfineActive(request) || target.size() <= m_rootPath->AsSeq().size()) return PathCheck();
  return SendCheckOf(target, scope);
}

StrellKroSftp::CheckOutcome StrellKroSftp::JudgeCheck(const PathCheck& check, bool mayProve) const {
  CheckOutcome o;
  if (!check) return o;
  // The replies as the verdict reads them.
  auto realPathReply = [](const DoneEvent<RealPath>& op) {
    KroSftpCheck::Reply r;
    r.answer = ResolvedOf(op);
    const RefPtr<QtSftpStatus> status = ReplyStatus(op);
    r.status = static_cast<bool>(status);
    if (status) r.code = static_cast<uint32_t>(status->m_statusCode);
    return r;
  };
  const bool sameSession = check.session == m_confine.session;
  const KroSftpServerWays& ways = m_confine.ways;
  KroSftpCheck::Record r;
  r.resolvedRoot = m_confine.resolvedRoot.AsSeq();
  r.rootPath = m_rootPath->AsSeq();
  r.scope = check.scope;
  r.lastOnly = check.lastOnly;
  r.refused = check.refused;
  if (check.path) r.path = check.path->AsSeq();
  if (check.realPath) r.real = realPathReply(check.realPath.GetRef());
  r.folderAsked = static_cast<bool>(check.folderPath);
  if (check.folderPath) r.folder = realPathReply(check.folderPath.GetRef());
  for (const auto& lstat : check.names) {
    KroSftpCheck::Reply n;
    if (const RefPtr<QtSftpAttrs> attrs = lstat->GetAttrs()) {
      n.attrs = true;
      n.type = attrs->m_type;
    } else if (const RefPtr<QtSftpStatus> status = ReplyStatus(lstat.GetRef())) {
      n.status = true;
      n.code = static_cast<uint32_t>(status->m_statusCode);
    }
    r.names.push_back(n);
  }
  r.resolves = ways.ResolvesLinks() && sameSession;
  r.mayProve = mayProve && ways.AwaitsLinkBelowRoot() && sameSession;
  r.disproven = sameSession && ways.SendsAgain(check.sentProven);
  const KroSftpCheck::Outcome v = KroSftpCheck::Judge(r);

  o.verdict = v.verdict;
  o.missing = v.missing;
  o.resolved = v.resolved;
  o.why = v.why;
  switch (v.failure.kind) {
    case KroSftpCheck::From::RealPath: o.failure = ReplyStatus(check.realPath.GetRef()); break;
    case KroSftpCheck::From::Folder: o.failure = ReplyStatus(check.folderPath.GetRef()); break;
    case KroSftpCheck::From::Name: o.failure = ReplyStatus(check.names[v.failure.index].GetRef()); break;
    case KroSftpCheck::From::None: break;
  }
  const bool lost = o.failure && IsLost(o.failure->m_statusCode);
  if (!check.names.empty() && check.refused.empty() && !lost) {
    o.lastAttrs = check.names.back()->GetAttrs();
    if (!o.lastAttrs) o.lastStatus = ReplyStatus(check.names.back().GetRef());
  }
  if (v.proveLink < check.namePaths.size()) o.proveLink = check.namePaths[v.proveLink];
  return o;
}

KroSftpServerWays::Proof StrellKroSftp::ProveLink(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& link,
                                                   bool closable) {
  const SeqPtr<WCHAR> path = link->AsSeq();
  const RefPtr<DoneEvent<ReadLink>> text = NewReadLink(link);
  Send(RefPtr<Op>(text));
  const RefPtr<DoneEvent<RealPath>> folder = NewRealPath(RefPtr<QtStr>(new QtStr(LinkFolder(path))));
  Send(RefPtr<Op>(folder));
  const RefPtr<DoneEvent<RealPath>> real = NewRealPath(link);
  Send(RefPtr<Op>(real));
  WaitForOp(logCode, target, text.GetRef(), closable);
  WaitForOp(logCode, target, folder.GetRef(), closable);
  WaitForOp(logCode, target, real.GetRef(), closable);
  const SeqPtr<WCHAR> folderAnswer = ResolvedOf(folder.GetRef()), answer = ResolvedOf(real.GetRef());
  const SeqPtr<WCHAR> firstText = FirstName(text.GetRef());
  const KroSftpServerWays::Proof first = KroSftpServerWays::Judge(folderAnswer, LinkName(path), firstText, answer);
  if (first == KroSftpServerWays::Proof::AnswersAsWritten) return first;
  // Where the text leads, looked at step by step: the answer itself (it
  // counts only where no name of it is a link), or the next link of a
  // chain.
  basic_ncstring<WCHAR> at = KroSftpServerWays::FirstStep(folderAnswer, LinkName(path), firstText, answer);
  for (int step = 0; !at.empty() && step < KroSftpServerWays::kMaxSteps; ++step) {
    const RefPtr<DoneEvent<ReadLink>> stepText = NewReadLink(RefPtr<QtStr>(new QtStr(at.AsSeq())));
    std::vector<RefPtr<DoneEvent<LStat>>> looks;
    for (const basic_ncstring<WCHAR>& name : KroSftpServerWays::LookedAt(at.AsSeq())) {
      looks.push_back(NewLStat(RefPtr<QtStr>(new QtStr(name.AsSeq()))));
      Send(RefPtr<Op>(looks.back()));
    }
    Send(RefPtr<Op>(stepText));
    std::vector<KroSftpServerWays::Kind> kinds;
    for (const auto& look : looks) {
      WaitForOp(logCode, target, look.GetRef(), closable);
      kinds.push_back(KindOf(look.GetRef()));
    }
    WaitForOp(logCode, target, stepText.GetRef(), closable);
    basic_ncstring<WCHAR> next;
    const KroSftpServerWays::Proof p =
        KroSftpServerWays::Look(answer, at.AsSeq(), kinds, FirstName(stepText.GetRef()), next);
    if (p != KroSftpServerWays::Proof::Nothing) return p;
    at = next;
  }
  return KroSftpServerWays::Proof::Nothing;
}

void StrellKroSftp::LinkListed(const QtKroRequest& request, const RefPtr<QtStr>& folder, SeqPtr<WCHAR> name) {
  if (m_confine.state != Confinement::Active || m_confine.session != m_sessionNumber ||
      !m_confine.ways.AwaitsLinkBelowRoot() || folder->AsSeq().size() < m_rootPath->AsSeq().size())
    return;
  basic_ncstring<WCHAR> link(folder->AsSeq());
  if (link.empty() || link[link.size() - 1] != u'/') link.append(SeqPtr<WCHAR>(u"/"));
  link.append(name);
  m_confine.ways.Take(
      KroSftpServerWays::From::LinkBelowRoot,
      ProveLink(LogCodeOf(request), request.m_outLog, RefPtr<QtStr>(new QtStr(link.AsSeq())), true));
}

StrellKroSftp::CheckOutcome StrellKroSftp::AwaitCheckOf(uint32_t logCode, const LogTarget& target,
                                                        const PathCheck& check, bool closable) {
  if (check.realPath) WaitForOp(logCode, target, check.realPath.GetRef(), closable);
  if (check.folderPath) WaitForOp(logCode, target, check.folderPath.GetRef(), closable);
  for (const auto& lstat : check.names) WaitForOp(logCode, target, lstat.GetRef(), closable);
  // The start's answers looked at in this flight, or an earlier one, count
  // first.
  SettleStartLooks(logCode, target, closable);
  // A check sent in a proven server's form whose proof did not hold (a
  // look, or the first link below the root, showed otherwise) looked at no
  // name on its way: it goes again, as for an unproven server.
  auto sendsAgain = [&] { return check.session == m_confine.session && m_confine.ways.SendsAgain(check.sentProven); };
  if (!sendsAgain()) {
    CheckOutcome o = JudgeCheck(check, true);
    if (!o.proveLink) return JudgeBeyond(logCode, target, check, o, closable);
    // The first link met below the root path: the server's ways are
    // decided by it (a link that tells nothing leaves them open and is not
    // followed).
    m_confine.ways.Take(KroSftpServerWays::From::LinkBelowRoot, ProveLink(logCode, target, o.proveLink, closable));
    if (!sendsAgain()) return JudgeBeyond(logCode, target, check, JudgeCheck(check, false), closable);
  }
  return AwaitCheckOf(logCode, target, SendCheckOf(check.path->AsSeq(), check.scope), closable);
}

StrellKroSftp::CheckOutcome StrellKroSftp::JudgeBeyond(uint32_t logCode, const LogTarget& target,
                                                       const PathCheck& check, CheckOutcome o, bool closable) {
  if (o.verdict != Verdict::Unresolved || !o.failure || IsLost(o.failure->m_statusCode) || !check.path ||
      check.session != m_confine.session || !m_confine.ways.ResolvesLinks())
    return o;
  // The first step: the names below the root path, from the resolved
  // root; each later one: a link's text with the names after it, from the
  // top.
  basic_ncstring<WCHAR> path(check.path->AsSeq());
  uint64_t skip = m_rootPath->AsSeq().size();
  basic_ncstring<WCHAR> from(m_confine.resolvedRoot.AsSeq());
  for (int step = 0; step < KroSftpServerWays::kMaxSteps; ++step) {
    const SeqPtr<WCHAR> whole = path.AsSeq();
    PathNames names;
    if (skip > whole.size() || !KroSftpPath::Split(SeqPtr<WCHAR>(whole.data() + skip, whole.size() - skip), names))
      return o;
    std::vector<RefPtr<DoneEvent<RealPath>>> reals;
    std::vector<RefPtr<DoneEvent<ReadLink>>> texts;
    for (const SeqPtr<WCHAR>& n : names) {
      const RefPtr<QtStr> prefix(
          new QtStr(SeqPtr<WCHAR>(whole.data(), static_cast<uint64_t>(n.data() - whole.data()) + n.size())));
      reals.push_back(NewRealPath(prefix));
      Send(RefPtr<Op>(reals.back()));
      texts.push_back(NewReadLink(prefix));
      Send(RefPtr<Op>(texts.back()));
    }
    std::vector<KroSftpCheck::Prefix> prefixes(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      WaitForOp(logCode, target, reals[i].GetRef(), closable);
      WaitForOp(logCode, target, texts[i].GetRef(), closable);
      prefixes[i].real.answer = ResolvedOf(reals[i].GetRef());
      if (const RefPtr<QtSftpStatus> status = ReplyStatus(reals[i].GetRef())) {
        prefixes[i].real.status = true;
        prefixes[i].real.code = static_cast<uint32_t>(status->m_statusCode);
      }
      prefixes[i].text = FirstName(texts[i].GetRef());
    }
    const KroSftpCheck::Beyond b =
        KroSftpCheck::JudgeBeyond(m_confine.resolvedRoot.AsSeq(), from.AsSeq(), names, prefixes);
    if (b.kind == KroSftpCheck::Beyond::Stays) return o;
    if (b.kind == KroSftpCheck::Beyond::Outside) {
      o.verdict = Verdict::Outside;
      o.resolved = b.at;
      o.failure.Reset();
      o.why = SeqPtr<WCHAR>();
      return o;
    }
    path = b.at;
    skip = 0;
    from = basic_ncstring<WCHAR>(SeqPtr<WCHAR>(u"/"));
  }
  // A chain longer than is followed: nothing beyond it is told.
  o.failure.Reset();
  o.why = u"A link on the path leads through more links than are followed: it is not followed.";
  return o;
}

StrellKroSftp::CheckOutcome StrellKroSftp::AwaitCheck(const QtKroRequest& request, const PathCheck& check,
                                                      bool closable) {
  return AwaitCheckOf(LogCodeOf(request), request.m_outLog, check, closable);
}

StrellKroSftp::CheckOutcome StrellKroSftp::RunCheck(uint32_t logCode, const LogTarget& target, SeqPtr<WCHAR> path,
                                                    Scope scope, bool closable, PathCheck& check) {
  // A lost connection is tried once more on a new session (of the same
  // server: the root's resolution holds).
  for (int tries = 0;; ++tries) {
    check = SendCheckOf(path, scope);
    CheckOutcome o = AwaitCheckOf(logCode, target, check, closable);
    if (tries || !o.failure || !IsLost(o.failure->m_statusCode)) return o;
    if (!SftpStart(logCode, target)) {
      const basic_ncstring<WCHAR> why = StartFailure();
      if (!why.empty()) o.failure = NotConnectedStatus(why.AsSeq());
      return o;
    }
  }
}

StrellKroSftp::CheckOutcome StrellKroSftp::Confine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                                   Scope scope) {
  const CheckOutcome o =
      CheckOf(request, scope == Scope::Folder ? KroSftpPath::FolderOf(path->AsSeq()) : path->AsSeq(), scope);
  if (o.verdict == Verdict::Inside) return o;
  if (o.failure && IsLost(o.failure->m_statusCode)) ThrowKroStatus(ToKroStatus(o.failure.GetRef()));
  // A name the LSTAT finds there whose path resolves to nothing: a link to
  // a missing name, which a request that makes its name would follow.
  if (scope == Scope::Name && o.lastAttrs && o.verdict == Verdict::Unresolved && o.why.empty())
    RefuseLinkToNothing(request, path);
  Refuse(request, path, o,
         scope == Scope::Folder ? SeqPtr<WCHAR>(u"The folder of the path does not resolve on the server.")
                                : SeqPtr<WCHAR>(u"The path does not resolve on the server."));
}

StrellKroSftp::CheckOutcome StrellKroSftp::CheckOf(const QtKroRequest& request, SeqPtr<WCHAR> target, Scope scope) {
  if (!ConfineActive(request) || target.size() <= m_rootPath->AsSeq().size()) return CheckOutcome();
  PathCheck check;
  return RunCheck(LogCodeOf(request), request.m_outLog, target, scope, true, check);
}

void StrellKroSftp::CheckedFlight::Answered(const QtSftpAttrs* answer) {
  if (!followedAhead || !answer || answer->m_type == kSftpTypeSymlink) return;
  ahead = followedAhead;
  behind = followedBehind;
}

StrellKroSftp::CheckOutcome StrellKroSftp::FinishConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                                         const PathCheck& op, bool succeeded,
                                                         const RefPtr<QtBytes>& serverHandle,
                                                         const PathCheck& behind) {
  CheckOutcome o = AwaitCheck(request, op);
  // A request that failed keeps its own failure where its check could not
  // resolve (nothing moved). One that succeeded counts only where both
  // checks say inside: a check behind that fails (a link chain longer
  // than the server's REALPATH follows, swapped in just before the
  // request) refuses as one that sees outside.
  if (o.verdict == Verdict::Inside && succeeded) o = AwaitCheck(request, behind);
  if (o.verdict == Verdict::Inside || (o.verdict == Verdict::Unresolved && !succeeded)) return o;
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  Refuse(request, path, o);
}

void StrellKroSftp::LogMadeOutside(const QtKroRequest& request, SeqPtr<WCHAR> made, SeqPtr<WCHAR> seenAt,
                                   MadeKind kind) {
  DrainClientLogsFor(request);
  // seenAt is empty where the check did not resolve at all.
  static const char16_t* const kUnresolved[] = {
      u"File made where a check did not resolve inside the root path: left there.",
      u"Directory made where a check did not resolve inside the root path: left there.",
      u"Link made where a check did not resolve inside the root path: left there."};
  static const char16_t* const kSeenOutside[] = {u"File made where a check saw outside the root path: left there.",
                                                 u"Directory made where a check saw outside the root path: left there.",
                                                 u"Link made where a check saw outside the root path: left there."};
  static const char16_t* const kHow[] = {u"FileMadeOutside", u"FolderMadeOutside", u"LinkMadeOutside"};
  const size_t k = static_cast<size_t>(kind);
  KroLog log(*this, LogCodeOf(request) + kMadeOutsideCode,
             KroLastingText{SeqPtr<WCHAR>(seenAt.empty() ? kUnresolved[k] : kSeenOutside[k])}, 5);
  log.AddParameters();
  log.AddPath(made);
  if (!seenAt.empty()) log.AddResolvedPath(seenAt);
  log.AddHow(SeqPtr<WCHAR>(kHow[k]));
  SendLeftLog(request, log);
}

void StrellKroSftp::FinishMadeConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                      const PathCheck& madeCheck, bool made,
                                      const RefPtr<QtBytes>& serverHandle, const std::vector<RefPtr<QtStr>>* inner,
                                      MadeKind kind) {
  // Once something was made, its record must not be cut short. The check
  // behind tells where the name was made: anything but inside (outside,
  // or a resolution that failed: a folder swapped for a link chain longer
  // than the server's REALPATH follows) is refused.
  if (!made) return;
  const CheckOutcome o = AwaitCheck(request, madeCheck, false);
  if (o.verdict == Verdict::Inside) return;
  // Closed before any write reached it; what was made stays (an empty
  // file or folder, and the folders made inside a new one): logged where
  // the check saw it.
  const SeqPtr<WCHAR> at = o.resolved.AsSeq();
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  const SeqPtr<WCHAR> whole = path->AsSeq();
  LogMadeOutside(request, whole, at, inner ? MadeKind::Folder : kind);
  if (inner)
    for (auto it = inner->rbegin(); it != inner->rend(); ++it) {
      const SeqPtr<WCHAR> n = (*it)->AsSeq();
      if (n.size() <= whole.size()) continue;
      basic_ncstring<WCHAR> seen(at);
      if (!at.empty()) seen.append(SeqPtr<WCHAR>(n.data() + whole.size(), n.size() - whole.size()));
      LogMadeOutside(request, n, seen.AsSeq(), MadeKind::Folder);
    }
  Refuse(request, path, o);
}

bool StrellKroSftp::FolderStaysInside(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& path) {
  // Without a request: a root known to have nothing outside needs no check
  // (the root's resolution holds for any session on the same server).
  // Nothing else is removed: where the root's confinement is not known (a
  // root never resolved) the folder is not taken as inside.
  const SeqPtr<WCHAR> folder = KroSftpPath::FolderOf(path->AsSeq());
  if (m_confine.state == Confinement::Off || folder.size() <= m_rootPath->AsSeq().size()) return true;
  if (m_confine.state != Confinement::Active) return false;
  PathCheck check;
  return RunCheck(logCode, target, folder, Scope::Path, false, check).verdict == Verdict::Inside;
}

bool StrellKroSftp::ConfineOrAbsent(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // Whether the name is there is the LSTAT's to say: a server may resolve
  // a last name that is missing as well (REALPATH then succeeds). A mount
  // with nothing outside checks nothing (no LSTAT: false), and its caller
  // does not ask whether the name is there.
  const CheckOutcome o = Confine(request, path, Scope::Name);
  return !o.lastAttrs && o.lastStatus && IsMissing(o.lastStatus->m_statusCode);
}

void StrellKroSftp::RefuseLinkToNothing(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log =
      KroLog::ForRequestFailure(*this, PathsOf(RefPtrConst<QtStr>(path)), request, kPermissionDenied, 6);
  log->AddResultText(u"The path names something on the server that does not resolve (a link to nothing).");
  SendLog(request, *log.Get());
  ThrowKroStatusWithText(kPermissionDenied, u"The path does not resolve on the server.");
}
