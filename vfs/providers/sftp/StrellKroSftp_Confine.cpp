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
// name) that of its folder. Requests that only read send the REALPATH in
// the same flight, just ahead of themselves, and their result counts only
// when the resolution is inside; a handle they opened outside is closed at
// once. Requests that change something wait for their check first, except
// the exclusive create of a new file, which follows no link of its own:
// its folder's check travels with it, and a file it made outside is closed
// and removed again before the refusal. Between the check and the request
// the server's name space can still change (another session of the same
// account may swap a name for a link): sent in order in one flight, the
// two are as close as a client of the server can bring them.
// A mount of "/" (or without a root path) has nothing outside.
#include "fsproto/QtKroRequest.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "sftp/messages/QtSftpRemove.h"
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

using namespace SshClient::Sftp;

namespace {

constexpr uint32_t kPermissionDenied = 3;

bool IsLost(uint32_t code) { return code == 6 || code == 7; }

// The text of the path's folder ("" for a path without one).
SeqPtr<WCHAR> FolderOf(SeqPtr<WCHAR> path) {
  for (uint64_t i = path.size(); i-- > 0;)
    if (path[i] == u'/') return SeqPtr<WCHAR>(path.data(), i);
  return SeqPtr<WCHAR>();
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
  return first && first->m_fileName ? first->m_fileName->AsSeq() : SeqPtr<WCHAR>();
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
    const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(root)));
    const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
    const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
    if (resolved.empty()) {
      const uint32_t code = status ? static_cast<uint32_t>(status->m_statusCode) : 4;
      if (IsLost(code)) ThrowKroStatus(ToKroStatus(status.GetRef()));
      // A root that is not there (yet): the next request asks again, this
      // one fails on the missing root itself. A server that resolves no
      // path at all has no links to follow out of it either.
      if (code != 2 && code != 10) c.state = Confinement::Off;
      return false;
    }
    // The resolved root "/" holds the whole server.
    bool rootIsTop = true;
    for (uint64_t i = 0; i < resolved.size(); ++i) rootIsTop = rootIsTop && resolved[i] == u'/';
    c.resolvedRoot = basic_ncstring<WCHAR>(resolved);
    c.state = rootIsTop ? Confinement::Off : Confinement::On;
  }
  return c.state == Confinement::On;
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

RefPtr<DoneEvent<RealPath>> StrellKroSftp::SendCheck(const QtKroRequest& request, SeqPtr<WCHAR> target) {
  if (!NeedsCheck(request, target)) return {};
  RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(target)));
  Send(RefPtr<Op>(op));
  return op;
}

RefPtr<DoneEvent<RealPath>> StrellKroSftp::StartConfine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  return SendCheck(request, path->AsSeq());
}

RefPtr<DoneEvent<RealPath>> StrellKroSftp::StartConfineFolder(const QtKroRequest& request,
                                                              const RefPtr<QtStr>& path) {
  return SendCheck(request, FolderOf(path->AsSeq()));
}

SeqPtr<WCHAR> StrellKroSftp::WaitOutside(const QtKroRequest& request, const RefPtr<DoneEvent<RealPath>>& op,
                                         bool succeeded, bool& outside) {
  outside = false;
  if (!op) return {};
  WaitForOp(request, op.GetRef(), true);
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  // Nothing resolved: a request that failed keeps its own answer (the name
  // or its folder is not there); one that succeeded on a path the server
  // would not resolve just before is not trusted.
  outside = resolved.empty() ? succeeded : !ResolvesInside(resolved);
  return resolved;
}

void StrellKroSftp::FinishConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                  const RefPtr<DoneEvent<RealPath>>& op, bool succeeded,
                                  const RefPtr<QtBytes>& serverHandle) {
  bool outside = false;
  const SeqPtr<WCHAR> resolved = WaitOutside(request, op, succeeded, outside);
  if (!outside) return;
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  RefuseOutside(request, path, resolved);
}

void StrellKroSftp::FinishCreateConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                        const RefPtr<DoneEvent<RealPath>>& op, const RefPtr<QtBytes>& serverHandle) {
  bool outside = false;
  const SeqPtr<WCHAR> resolved = WaitOutside(request, op, static_cast<bool>(serverHandle), outside);
  if (!outside) return;
  if (serverHandle) {
    m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
    // The file was made new, empty, in the folder as resolved: it goes
    // again by that name (no link on the way), and only while the name
    // there still is an empty regular file, so that a name space changed
    // meanwhile costs no other file.
    const SeqPtr<WCHAR> whole = path->AsSeq();
    const uint64_t folder = FolderOf(whole).size();
    const SeqPtr<WCHAR> leaf(whole.data() + folder, whole.size() - folder);
    if (!resolved.empty() && leaf.size() > 1) {
      basic_ncstring<WCHAR> made(resolved);
      made.append(leaf);
      const RefPtr<QtStr> madePath(new QtStr(made.AsSeq()));
      RefPtr<DoneEvent<LStat>> lstat(new DoneEvent<LStat>);
      lstat->SetRequest(RefPtr<QtSftpLStat>(new QtSftpLStat(madePath, kSftpAttrSize)));
      Send(RefPtr<Op>(lstat));
      WaitForOp(request, lstat.GetRef(), true);
      const RefPtr<QtSftpAttrs> a = lstat->GetAttrs();
      if (a && a->m_type == kSftpTypeRegular && a->Has(kSftpAttrSize) && a->m_size == 0) {
        RefPtr<DoneEvent<Remove>> remove(new DoneEvent<Remove>);
        remove->SetRequest(RefPtr<QtSftpRemove>(new QtSftpRemove(madePath)));
        Send(RefPtr<Op>(remove));
        WaitForOp(request, remove.GetRef(), true);
      }
    }
  }
  RefuseOutside(request, path, resolved);
}

bool StrellKroSftp::ConfineWaited(const QtKroRequest& request, const RefPtr<QtStr>& path, SeqPtr<WCHAR> target) {
  if (!NeedsCheck(request, target)) return true;
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(target)));
  const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
  if (!ConfineActive(request)) return true;  // the retry made a new session, with nothing outside
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  if (resolved.empty()) {
    if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
    return false;
  }
  if (!ResolvesInside(resolved)) RefuseOutside(request, path, resolved);
  return true;
}

bool StrellKroSftp::FolderStaysInside(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& path) {
  // Without a request: only a session whose root is known to have an
  // outside is checked (an upload was opened in it).
  const SeqPtr<WCHAR> folder = FolderOf(path->AsSeq());
  if (m_confine.session != m_sftpSession.Get() || m_confine.state != Confinement::On ||
      folder.size() <= m_rootPath->AsSeq().size())
    return true;
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(RefPtr<QtStr>(new QtStr(folder)));
  // A new session on the way resolves on the same server: the root's
  // resolution still holds.
  SendWithRetry(logCode, target, op, true, false);
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  return resolved.empty() || ResolvesInside(resolved);
}

void StrellKroSftp::ConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // A folder that is not there: the request itself fails on it.
  ConfineWaited(request, path, FolderOf(path->AsSeq()));
}

void StrellKroSftp::Confine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  // A name that is not there (on a server that resolves only names that
  // are): what the request makes of it lands in its folder, which must be
  // inside.
  if (!ConfineWaited(request, path, path->AsSeq())) ConfineFolder(request, path);
}
