// StrellKroSftp: the provider object, its open-handle records and table,
// the path mapping and the client's event queue.
#include "vfs/providers/sftp/StrellKroSftp.h"

#include "base/WaitForManyObjects.h"
#include "fsproto/FsEnumNames.h"
#include "platform/Event.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"

namespace {

const RefPtrConst<QtStr>& ModuleName() {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroSftp"));
  return name;
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

StrellKroSftp::Handle::~Handle() = default;

StrellKroSftp::FileHandle::FileHandle() = default;

StrellKroSftp::FileHandle::~FileHandle() = default;

StrellKroSftp::DirHandle::DirHandle() = default;

StrellKroSftp::DirHandle::~DirHandle() = default;

// --- the provider ------------------------------------------------------------------------------

StrellKroSftp::StrellKroSftp(RefPtr<Connector> connector)
    : m_connector(std::move(connector)),
      m_sftpSession(new SshClient::Sftp::Session),
      m_logger(new SshLogger) {}

// The table owns its records through raw pointers, so they are deleted here by hand. Swapping the
// map out first leaves m_handles empty while the record destructors run. No CLOSE is sent from
// here; the connection is stopped only after the records are gone.
StrellKroSftp::~StrellKroSftp() {
  std::map<SeqPtr<unsigned char>, Handle*, KroHandleLess> records;
  records.swap(m_handles);
  for (auto& [key, record] : records) delete record;
  if (m_connection) m_connection->Stop();
}

RefPtrConst<QtStr> StrellKroSftp::GetModuleName() const { return ModuleName(); }

// --- paths ----------------------------------------------------------------------------------------

RefPtr<QtStr> StrellKroSftp::MapPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> path) {
  // An empty path and a lone "/" both mean the mount's root, so neither adds a trailing slash to
  // the root path.
  const bool rootOnly = path.empty() || (path.size() == 1 && path[0] == u'/');
  if (!rootPath.empty()) {
    RefPtr<QtStr> out(new QtStr(rootPath));
    // Plain concatenation that relies on path starting with a slash: root "/srv/data" with
    // "/a.txt" gives "/srv/data/a.txt", and with "/" stays "/srv/data". A root ending in a slash
    // would give a doubled one.
    if (!rootOnly) out->append(path);
    return out;
  }
  return RefPtr<QtStr>(new QtStr(path.empty() ? SeqPtr<WCHAR>(u"/") : path));
}

RefPtr<QtStr> StrellKroSftp::MapPath(const RefPtrConst<QtStr>& path) const {
  return MapPath(m_rootPath ? m_rootPath->AsSeq() : SeqPtr<WCHAR>(), path ? path->AsSeq() : SeqPtr<WCHAR>());
}

// --- handles ----------------------------------------------------------------------------------

StrellKroSftp::Handle* StrellKroSftp::FindRequestHandle(const QtKroRequest& request, uint32_t flags) {
  const KroRequestHandles handles = ExtractRequestHandles(request);
  // Anything but exactly one handle is thrown as an Exit, not answered as a status the way an
  // unknown handle is in FindHandle.
  if (handles.count != 1) {
    ncwstring text(u"StrellKroSftp: Requested handle extraction for ");
    text.append(LookupKroRequestTypeName(static_cast<uint32_t>(request.m_type)));
    text.append(u" packet.");
    throw Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  return FindHandle(request, handles.At(0), flags);
}

StrellKroSftp::Handle* StrellKroSftp::FindHandle(const QtKroRequest& request, const QtBytes* handle, uint32_t flags) {
  Handle* record = nullptr;
  if (handle) {
    auto it = m_handles.find(handle->GetData());
    if (it != m_handles.end()) record = it->second;
  }
  // Each flag only narrows the match, and 0 accepts any record. With flags 5 (kFindFile and
  // kFindNotLost) a directory or a lost file is treated just like an unknown handle.
  if (record && (!(flags & kFindFile) || record->IsFile()) && (!(flags & kFindDir) || record->IsDir()) &&
      (!(flags & kFindNotLost) || !record->m_handleLost))
    return record;
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, KroRequestPaths(), request, code, 1);
  log->AddResult(code);
  SendLog(request, *log.Get());
  ThrowKroStatus(code);
}

// Takes ownership of record in either outcome: on a duplicate key it is deleted before the throw,
// so the caller must not touch it afterwards.
StrellKroSftp::Handle* StrellKroSftp::InsertHandle(Handle* record, bool dirKind) {
  record->m_kroHandle = NewHandle();
  const SeqPtr<unsigned char> key = record->m_kroHandle->GetData();
  if (m_handles.count(key)) {
    delete record;
    throw Exit(ErrCls::Strell, 0,
               dirKind ? SeqPtr<WCHAR>(u"StrellKroSftp: Failed to create an unique KRO directory handle.")
                       : SeqPtr<WCHAR>(u"StrellKroSftp: Failed to create an unique KRO file handle."));
  }
  m_handles.emplace(key, record);
  return record;
}

void StrellKroSftp::EraseHandle(const QtBytes& kroHandle) {
  auto it = m_handles.find(kroHandle.GetData());
  if (it == m_handles.end()) return;
  Handle* record = it->second;
  // The entry goes before its record because the key was taken from the record's own m_kroHandle.
  // Unknown handles are ignored.
  m_handles.erase(it);
  delete record;
}

void StrellKroSftp::MarkHandlesLost() {
  // Lost records stay in the table, so a lookup without kFindNotLost still finds them and they can
  // be closed.
  for (auto& [key, record] : m_handles) record->m_handleLost = true;
}
