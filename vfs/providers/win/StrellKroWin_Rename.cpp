// Rename: the handler and the rename operation that the emulator shares.
#include <cstring>

#include "base/Guards.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroRename.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/NameOps.h"
#include "platform/PathMap.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::W;

namespace {

constexpr uint32_t kOverwrite = 0x1;
constexpr uint32_t kAtomic = 0x2;

// A failure of Run with a status of its own and a text.
class MessageError : public WStrException {
 public:
  MessageError(uint32_t code, SeqPtr<WCHAR> text) : WStrException(text), m_code(code) {}
  explicit MessageError(uint32_t code)
      : WStrException(KroStatusFromCode(code)->m_errorMessage ? KroStatusFromCode(code)->m_errorMessage->AsSeq()
                                                              : SeqPtr<WCHAR>()),
        m_code(code) {}
  MessageError(const MessageError& x) : WException(x), WStrException(x), m_code(x.m_code) {}
  uint32_t m_code;
};

// A system error whose status Run chose.
class SystemErrorEx : public SystemError {
 public:
  SystemErrorEx(const SystemError& e, uint32_t code) : SystemError(e), m_code(code) {}
  uint32_t m_code;
};

constexpr WCHAR kSourceChanged[] =
    u"The file was changed by another writer while it was moved to another file system, and was kept as it "
    u"now is. The new name holds a copy only where the copy was complete before the change.";

bool IsDir(uint32_t attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsLink(uint32_t attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A directory moved below itself fails as a sharing violation, whose own
// text ("locked by another process") would mislead: that failure with a new
// path inside the old one gets a text that says what happened.
void ThrowIfMovedIntoItself(DWORD error, const ncwstring& oldPath, const ncwstring& newPath) {
  if (error != ERROR_SHARING_VIOLATION || newPath.size() <= oldPath.size() || newPath[oldPath.size()] != u'\\' ||
      !SeqPtr<WCHAR>(newPath.data(), oldPath.size()).Equals(oldPath.AsSeq()))
    return;
  throw MessageError(St(KroStatusCode::OpUnsuccessful),
                     SeqPtr<WCHAR>(u"A directory cannot be moved into itself or into one of its subdirectories."));
}

}  // namespace

StrellKroWin::Rename::~Rename() {
  if (m_oldPath.size()) std::memset(m_oldPath.buffer(), 0, m_oldPath.size() * sizeof(WCHAR));
  if (m_newPath.size()) std::memset(m_newPath.buffer(), 0, m_newPath.size() * sizeof(WCHAR));
}

void StrellKroWin::Rename::CheckBlocked(uint32_t attributes) const {
  const bool dir = IsDir(attributes);
  const bool oldSide = dir ? m_oldDirBlocked : m_oldFileBlocked;
  const bool newSide = dir ? m_newDirBlocked : m_newFileBlocked;
  if (!oldSide && !newSide) return;
  ncwstring text(u"The specified ");
  if (oldSide) text.append(u"old ");
  if (oldSide && newSide) text.append(u"and ");
  if (newSide) text.append(u"new ");
  if (oldSide && newSide) text.append(dir ? u"directories are " : u"files are ");
  else text.append(dir ? u"directory is " : u"file is ");
  text.append(u"blocked.");
  throw MessageError(St(KroStatusCode::PermissionDenied), text.AsSeq());
}

uint32_t StrellKroWin::Rename::Run() {
  try {
    if (m_oldPath.empty() || m_newPath.empty())
      throw MessageError(St(KroStatusCode::PermissionDenied), DrivesLimitedToReadOnly().GetDescription());
    DWORD moveFlags = 0;
    if (m_flags & kOverwrite) moveFlags |= MOVEFILE_REPLACE_EXISTING;
    if ((m_flags & 0x6) != kAtomic) moveFlags |= MOVEFILE_COPY_ALLOWED;
    const bool checks = m_reqPathType != 0 || m_oldDirBlocked || m_newDirBlocked || m_oldFileBlocked ||
                        m_newFileBlocked;
    if (!checks) {
      if (!krowin::MoveFile(m_provider, m_oldPath.AsSeq(), m_newPath.AsSeq(), moveFlags)) {
        const DWORD e = GetLastError();
        ThrowIfMovedIntoItself(e, m_oldPath, m_newPath);
        // A move across file systems whose source another writer changed
        // meanwhile keeps the source: the client hears what stands where.
        if (e == ERROR_FILE_INVALID && (moveFlags & MOVEFILE_COPY_ALLOWED))
          throw MessageError(St(KroStatusCode::OpUnsuccessful), SeqPtr<WCHAR>(kSourceChanged));
        throw WinApiError(u"MoveFileEx()", e);
      }
      return 0;
    }
    // By handle: the object that passes the checks is the one renamed. A
    // rename acts on a symbolic link itself, as rename(2) does, so the old
    // name is opened without following one. A type is required only where
    // a name is blocked for one kind of object, and a link is neither kind:
    // what it leads to may be either, and may change after any look. So a
    // link meets no required type.
    auto typeCheck = [&](uint32_t attributes) {
      if (m_reqPathType != 0 && (IsLink(attributes) || IsDir(attributes) != (m_reqPathType == 2)))
        throw MessageError(St(KroStatusCode::ReqPathTypeMismatch));
    };
    // The old name is judged as itself even where the path ends in a
    // separator, which would have the look and the open follow a link
    // there: the name without it, which must then be a folder, a link
    // there being "not a directory", as rename(2) answers.
    uint64_t named = m_oldPath.size();
    while (named > 3 && plat::IsPathSeparator(m_oldPath[named - 1]) && m_oldPath[named - 2] != u':')
      --named;
    const bool folderOnly = named < m_oldPath.size();
    const ncwstring oldName(m_oldPath.data(), named);
    auto folderCheck = [&](uint32_t attributes) {
      if (folderOnly && (!IsDir(attributes) || IsLink(attributes))) throw WinApiError(u"rename()", ERROR_DIRECTORY);
    };
    const DWORD attributes = krowin::GetFileAttributes(m_provider, oldName.AsSeq());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw WinApiError(u"GetFileAttributes()", GetLastError());
    folderCheck(attributes);
    typeCheck(attributes);
    CheckBlocked(attributes);
    AutoHandle h(m_provider.CreateFileAt(
        oldName.AsSeq(), DELETE, 7, nullptr, OPEN_EXISTING,
        (IsDir(attributes) ? FILE_FLAG_BACKUP_SEMANTICS : 0) | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h.Valid()) throw WinApiError(u"CreateFileW(oldPath)", GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.Get(), &info))
      throw WinApiError(u"GetFileInformationByHandle(oldPath)", GetLastError());
    folderCheck(info.dwFileAttributes);
    typeCheck(info.dwFileAttributes);
    CheckBlocked(info.dwFileAttributes);
    if (!krowin::RenameByHandle(m_provider, h.Get(), m_newPath.AsSeq(), (m_flags & kOverwrite) != 0)) {
      const DWORD e = GetLastError();
      ThrowIfMovedIntoItself(e, m_oldPath, m_newPath);
      const WinApiError err(u"SetFileInformationByHandle()", e);
      if (!IsDir(info.dwFileAttributes) && (moveFlags & MOVEFILE_COPY_ALLOWED) && e == ERROR_NOT_SAME_DEVICE)
        throw SystemErrorEx(err, St(KroStatusCode::OpUnsupported));
      throw err;
    }
    return 0;
  } catch (const SystemErrorEx& e) {
    if (m_onSystemError) m_onSystemError(m_context, e.m_code, e);
    else if (m_onWException) m_onWException(m_context, e.m_code, e);
    return e.m_code;
  } catch (const MessageError& e) {
    if (m_onWException) m_onWException(m_context, e.m_code, e);
    return e.m_code;
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    if (m_onSystemError) m_onSystemError(m_context, status, e);
    else if (m_onWException) m_onWException(m_context, status, e);
    return status;
  }
}

namespace {

struct RenameContext {
  StrellKroWin* w;
  const QtKroRequest* request;
  const ncwstring* oldPath;
  const ncwstring* newPath;
  uint32_t flags;
};

void RenameFailure(void* context, uint32_t status, const WException& e) {
  const auto* c = static_cast<RenameContext*>(context);
  KroLog log(*c->w, 32200, 10);
  log.AddParameters();
  log.AddOldPath(StrellKroWin::WinPathForLog(c->oldPath->AsSeq()));
  log.AddNewPath(StrellKroWin::WinPathForLog(c->newPath->AsSeq()));
  log.AddRenFlags(c->flags);
  log.AddStatusCode(status);
  if (const auto* se = dynamic_cast<const SystemError*>(&e)) log.AddResultError(*se);
  else log.AddResultText(e.GetDescription());
  c->w->SendLog(*c->request, log);
  if (dynamic_cast<const MessageError*>(&e)) StrellKroWin::ThrowKroStatusWithText(status, e.GetDescription());
  if (const auto* se = dynamic_cast<const SystemError*>(&e)) StrellKroWin::ThrowKroStatus(StrellKroWin::ErrorStatus(status, *se));
  StrellKroWin::ThrowKroStatus(status);
}

void RenameSystemFailure(void* context, uint32_t status, const SystemError& e) { RenameFailure(context, status, e); }

}  // namespace

void StrellKroWin::HandleRename(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring oldPath, newPath;
  ExtractPaths(request, oldPath, newPath);
  const auto* content = KroCast<QtKroRename>(request);
  const uint32_t flags = content ? content->m_flags : 0;
  Rename rename(*this);
  if (!oldPath.empty()) rename.m_oldPath = ToLongPathChecked(oldPath.AsSeq());
  if (!newPath.empty()) rename.m_newPath = ToLongPathChecked(newPath.AsSeq());
  rename.m_flags = flags;
  rename.m_reqPathType = content ? static_cast<uint8_t>(content->m_reqPathType) : 0;
  RenameContext context{this, &request, &oldPath, &newPath, flags};
  rename.m_context = &context;
  rename.m_onSystemError = &RenameSystemFailure;
  rename.m_onWException = &RenameFailure;
  rename.Run();
  if (!request.m_internal) {
    RefPtr<QtKroNotifyRename> n(new QtKroNotifyRename);
    n->m_oldHandlerIdx = m_handlerIdx;
    n->m_newHandlerIdx = m_handlerIdx;
    n->m_oldNativePath = RefPtrConst<QtStr>(new QtStr(oldPath.AsSeq()));
    n->m_newNativePath = RefPtrConst<QtStr>(new QtStr(newPath.AsSeq()));
    PutQuantum(m_outNotifyRename, n);
  }
  KroLog log(*this, 32000, 6);
  log.AddParameters();
  log.AddOldPath(oldPath.AsSeq());
  log.AddNewPath(newPath.AsSeq());
  log.AddRenFlags(flags);
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
}
