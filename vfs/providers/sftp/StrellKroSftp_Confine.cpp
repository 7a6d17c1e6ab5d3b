// StrellKroSftp: keeping requests inside the mount's root path on the
// server. A link on the server (made there, or through the mount) could
// lead a request path anywhere the server's account reaches; a path whose
// resolution leaves the root path is refused, as the local provider
// refuses links out of its root.
//
// The server resolves: REALPATH follows every link. The folder of a path
// is resolved once per session and kept until the mount itself changes
// the name space (a remove, rename or link through it); the last name is
// resolved only where the request follows it, kept the same way (a STAT
// and the OPEN after it ask once), and by requests without a side effect
// along with the request itself (no round trip of its own).
// An open that creates its file exclusively follows no link and needs only
// its folder. A mount of "/" (or without a root path) has nothing outside.
#include "fsproto/QtKroRequest.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

using namespace SshClient::Sftp;

namespace {

constexpr uint32_t kPermissionDenied = 3;
constexpr size_t kMaxKept = 4096;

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
    // A new session: its server may differ, what was resolved goes.
    c.session = m_sftpSession.Get();
    c.state = Confinement::Unknown;
    c.resolved.clear();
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
  log->AddResolvedPath(resolved);
  log->AddResultText(u"The path leads outside the root path on the server.");
  SendLog(request, *log.Get());
  ThrowKroStatusWithText(kPermissionDenied, u"The path leads outside this provider.");
}

void StrellKroSftp::ConfineFolder(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  if (!ConfineActive(request)) return;
  const SeqPtr<WCHAR> root = m_rootPath->AsSeq();
  const SeqPtr<WCHAR> folder = FolderOf(path->AsSeq());
  // The root itself, and the names right in it, are inside.
  if (folder.size() <= root.size()) return;
  const std::u16string key(folder.data(), folder.size());
  const auto kept = m_confine.resolved.find(key);
  if (kept != m_confine.resolved.end()) {
    if (!kept->second) RefuseOutside(request, path, SeqPtr<WCHAR>());
    return;
  }
  const RefPtr<QtStr> folderPath(new QtStr(folder));
  const RefPtr<DoneEvent<RealPath>> op = NewRealPath(folderPath);
  const RefPtr<QtSftpStatus> status = SendWithRetry(LogCodeOf(request), request.m_outLog, op, true, true);
  if (!ConfineActive(request)) return;  // the retry made a new session
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  if (resolved.empty()) {
    // A folder that is not there: the request itself fails on it.
    if (status && IsLost(status->m_statusCode)) ThrowKroStatus(ToKroStatus(status.GetRef()));
    return;
  }
  const bool inside = ResolvesInside(resolved);
  if (m_confine.resolved.size() >= kMaxKept) m_confine.resolved.clear();
  m_confine.resolved.emplace(key, inside);
  if (!inside) RefuseOutside(request, path, resolved);
}

RefPtr<DoneEvent<RealPath>> StrellKroSftp::StartConfine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  ConfineFolder(request, path);
  if (!ConfineActive(request) || path->AsSeq().size() <= m_rootPath->AsSeq().size()) return {};
  const auto kept = m_confine.resolved.find(std::u16string(path->AsSeq().data(), path->AsSeq().size()));
  if (kept != m_confine.resolved.end()) {
    if (!kept->second) RefuseOutside(request, path, SeqPtr<WCHAR>());
    return {};
  }
  RefPtr<DoneEvent<RealPath>> op = NewRealPath(path);
  Send(RefPtr<Op>(op));
  return op;
}

bool StrellKroSftp::FinishConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                  const RefPtr<DoneEvent<RealPath>>& op, const RefPtr<QtBytes>& serverHandle) {
  if (!op) return true;
  WaitForOp(request, op.GetRef(), true);
  const SeqPtr<WCHAR> resolved = ResolvedOf(op.GetRef());
  // Nothing resolved (no such name): the request's own answer stands.
  if (resolved.empty()) return true;
  const bool inside = ResolvesInside(resolved);
  if (m_confine.resolved.size() >= kMaxKept) m_confine.resolved.clear();
  m_confine.resolved.emplace(std::u16string(path->AsSeq().data(), path->AsSeq().size()), inside);
  if (inside) return true;
  if (serverHandle) m_sftpSession->SendClose(RefPtr<QtSftpClose>(new QtSftpClose(serverHandle)));
  RefuseOutside(request, path, resolved);
}

void StrellKroSftp::Confine(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  FinishConfine(request, path, StartConfine(request, path), RefPtr<QtBytes>());
}

void StrellKroSftp::KeepListedInside(const DirHandle& dir, SeqPtr<WCHAR> name, const QtKroAttrs& attrs) {
  // The listing of a folder that resolved inside: a name in it that is no
  // link resolves inside too, and an OPEN of it needs no REALPATH (a whole
  // folder downloaded costs no request more).
  if (m_confine.state != Confinement::On || m_confine.session != m_sftpSession.Get()) return;
  if (attrs.m_type != KroType::Regular && attrs.m_type != KroType::Directory) return;
  const SeqPtr<WCHAR> folder = dir.m_remotePath->AsSeq();
  std::u16string key(folder.data(), folder.size());
  if (key.empty() || key.back() != u'/') key.push_back(u'/');
  key.append(name.data(), name.size());
  if (m_confine.resolved.size() >= kMaxKept) m_confine.resolved.clear();
  m_confine.resolved.emplace(std::move(key), true);
}

void StrellKroSftp::ForgetResolutionsAfter(const QtKroRequest& request) {
  switch (request.m_type) {
    case KroRequestType::Remove:
    case KroRequestType::RmDir:
    case KroRequestType::Rename:
    case KroRequestType::Link:
      m_confine.resolved.clear();
      break;
    default:
      break;
  }
}
