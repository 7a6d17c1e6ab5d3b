// StrellKroRoot: the attribute requests (Stat, FStat, SetStat, FSetStat).
// The root checks the serving mount's permissions and name lists and
// forwards a rewritten request, or refuses it; it answers attributes itself
// only for FStat on an empty directory it serves on a handle of its own.
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

constexpr uint32_t kDenied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
constexpr uint32_t kNoSuchPath = static_cast<uint32_t>(KroStatusCode::NoSuchPath);

SeqPtr<unsigned char> BytesOf(const RefPtrConst<QtBytes>& b) { return b ? b->GetData() : SeqPtr<unsigned char>(); }

}  // namespace

// --- Stat ----------------------------------------------------------------------------------

void StrellKroRoot::HandleStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroStat* content = KroCast<QtKroStat>(q);
  if (!content) return HandleUnsupported(request);
  RoutedPath routed;
  if (!ResolveRequestPath(q, content->m_path.Get(), routed)) return;

  auto refuse = [&](uint32_t status, const WCHAR* text) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::StatFailure), 11);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    if (!content->m_followSymlink) log.AddHow(u"NoFollow");
    log.AddAttrs(content->m_flags);
    log.AddStatusCode(status);
    if (routed.m_providerPath) AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(text);
    Refuse(q, log, status);
  };
  if (!routed.m_providerPath) return refuse(kNoSuchPath, KroRootTexts::kNoHandler);
  const Handler& h = HandlerAt(routed.m_handlerIdx);

  uint32_t flags = 0;
  uint32_t waitFlags = 0;
  RefPtr<ProcessParam> param;
  RefPtr<NewFile> newFile;
  if (IsLimited(h.m_mountMode)) newFile = LookUpNewFile(routed.m_fullPath->AsSeq());
  if (newFile) {
    flags = content->m_flags;
    param = HoldNewFile(newFile);
    waitFlags = ForwardFlag::RespToRoot | ForwardFlag::HoldsNewFiles;
  } else if (h.m_mountMode & (MountMode::List | MountMode::ReadExist | MountMode::WriteExist |
                              MountMode::ReadWriteDeleteNew)) {
    // Without ReadExist the provider is asked for no particular attribute.
    flags = (h.m_mountMode & MountMode::ReadExist) ? content->m_flags : 0;
  } else {
    return refuse(kDenied, KroRootTexts::kLacksStat);
  }
  ForwardRequest(routed.m_handlerIdx, request,
                 RefPtrConst<QuantumS>(new QtKroStat(routed.ProviderPath(), flags, content->m_followSymlink)),
                 waitFlags, param);
}

// --- FStat ---------------------------------------------------------------------------------

void StrellKroRoot::HandleFStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroFStat* content = KroCast<QtKroFStat>(q);
  if (!content) return HandleUnsupported(request);
  const SeqPtr<unsigned char> bytes = BytesOf(content->m_handle);
  const DecodedHandle decoded = SplitRootHandle(bytes);
  if (!decoded.m_providerHandle) {
    EmptyDirectory* dir = FindRootOwnedHandle(bytes);
    if (!dir) return ReportInvalidHandle(q, SeqPtr<WCHAR>());
    const QtKroAttrs& attrs = KroDirAttrs().GetRef();
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::StatSuccess), 7);
    log.AddParameters();
    log.AddPath(dir->m_path ? dir->m_path->AsSeq() : SeqPtr<WCHAR>());
    log.AddHow(u"ByHandle");
    log.AddAttrs(content->m_flags);
    log.AddAttrsReturned(attrs.m_validAttrFlags);
    log.AddFileType(static_cast<uint32_t>(attrs.m_type));
    SendLog(q, log);
    SendAttrsResponse(q, KroDirAttrs());
    return;
  }
  if (m_openHandles.find(KeyOf(bytes)) == m_openHandles.end())
    return ReportInvalidHandle(q, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
  const Handler& h = HandlerAt(decoded.m_handlerIdx);
  if (!(h.m_mountMode & MountMode::ReadExist) && !HoldsNewFileHandle(h, bytes)) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::StatFailure), 9);
    log.AddParameters();
    log.AddHow(u"ByHandle");
    log.AddStatusCode(kDenied);
    AddHandlerGroup(log, decoded.m_handlerIdx);
    log.AddResultText(KroRootTexts::kLacksReadExist);
    return Refuse(q, log, kDenied);
  }
  ForwardRequest(decoded.m_handlerIdx, request,
                 RefPtrConst<QuantumS>(new QtKroFStat(decoded.m_providerHandle, content->m_flags)), 0, nullptr);
}

bool StrellKroRoot::HoldsNewFileHandle(const Handler& h, SeqPtr<unsigned char> rootHandle) const {
  if (!IsLimited(h.m_mountMode)) return false;
  auto it = m_newFileHandles.find(KeyOf(rootHandle));
  return it != m_newFileHandles.end() && it->second && it->second->m_newFile;
}

// --- SetStat -------------------------------------------------------------------------------

void StrellKroRoot::HandleSetStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroSetStat* content = KroCast<QtKroSetStat>(q);
  if (!content) return HandleUnsupported(request);
  RoutedPath routed;
  if (!ResolveRequestPath(q, content->m_path.Get(), routed)) return;
  const uint32_t attrFlags = content->m_attrs ? content->m_attrs->m_validAttrFlags : 0;

  auto makeLog = [&](uint32_t status, const WCHAR* text, bool withHandler) {
    OwnPtr<KroLog> log(new KroLog(*this, static_cast<uint32_t>(KroLogCode::SetStatFailure), 10));
    log->AddParameters();
    log->AddPath(routed.m_fullPath->AsSeq());
    log->AddAttrs(attrFlags);
    log->AddStatusCode(status);
    if (withHandler) AddHandlerGroup(*log, routed.m_handlerIdx);
    log->AddResultText(text);
    return log;
  };
  if (!routed.m_providerPath) return Refuse(q, *makeLog(kNoSuchPath, KroRootTexts::kNoHandler, false), kNoSuchPath);
  const Handler& h = HandlerAt(routed.m_handlerIdx);
  const SeqPtr<WCHAR> providerPath = routed.m_providerPath->AsSeq();

  const bool fileBlocked = MatchNameFilter(providerPath, h.m_fileWhitelist.Get(), h.m_fileBlacklist.Get());
  const bool dirBlocked = MatchNameFilter(providerPath, h.m_dirWhitelist.Get(), h.m_dirBlacklist.Get());
  if (fileBlocked && dirBlocked) return Refuse(q, *makeLog(kDenied, KroRootTexts::kBothBlocked, true), kDenied);

  uint32_t waitFlags = 0;
  RefPtr<ProcessParam> param;
  RefPtr<NewFile> newFile;
  if (IsLimited(h.m_mountMode)) newFile = LookUpNewFile(routed.m_fullPath->AsSeq());
  if (!newFile && !(h.m_mountMode & MountMode::WriteExist))
    return Refuse(q, *makeLog(kDenied, KroRootTexts::kLacksWriteExist, true), kDenied);
  // The root of a mount keeps the attributes it was mounted with.
  if (IsMountPoint(routed)) return Refuse(q, *makeLog(kDenied, KroRootTexts::kMountPointChange, false), kDenied);
  if (newFile) {
    param = HoldNewFile(newFile);
    waitFlags = ForwardFlag::RespToRoot | ForwardFlag::HoldsNewFiles;
  }

  KroReqPathType pathType = KroReqPathType::Any;
  if (fileBlocked || dirBlocked) {
    // The provider knows the object's type: a file-blocked name may only be
    // a directory and the reverse; a mismatch is answered as the refusal
    // prepared here.
    pathType = fileBlocked ? KroReqPathType::Directory : KroReqPathType::File;
    OwnPtr<KroLog> blocked = makeLog(kDenied, fileBlocked ? KroRootTexts::kFileBlocked : KroRootTexts::kDirBlocked, true);
    if (!param) param = RefPtr<ProcessParam>(new ProcessParam);
    param->m_mismatchLog = blocked->MakeQuantum(q.m_internal);
    waitFlags |= ForwardFlag::RespToRoot | ForwardFlag::LogsToRoot | ForwardFlag::DenyIfTypeMismatch;
  }
  ForwardRequest(routed.m_handlerIdx, request,
                 RefPtrConst<QuantumS>(new QtKroSetStat(routed.ProviderPath(), content->m_attrs, pathType)), waitFlags,
                 param);
}

// --- FSetStat ------------------------------------------------------------------------------

void StrellKroRoot::HandleFSetStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroFSetStat* content = KroCast<QtKroFSetStat>(q);
  if (!content) return HandleUnsupported(request);
  const SeqPtr<unsigned char> bytes = BytesOf(content->m_handle);
  const DecodedHandle decoded = SplitRootHandle(bytes);
  if (!decoded.m_providerHandle) {
    EmptyDirectory* dir = FindRootOwnedHandle(bytes);
    if (!dir) return ReportInvalidHandle(q, SeqPtr<WCHAR>());
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::SetStatFailure), 8);
    log.AddParameters();
    log.AddHow(u"ByHandle");
    log.AddStatusCode(kDenied);
    log.AddPath(dir->m_path ? dir->m_path->AsSeq() : SeqPtr<WCHAR>());
    log.AddStr(u"type", u"EmptyDirectory", 0);
    log.AddResult(kDenied);
    return Refuse(q, log, kDenied);
  }
  auto open = m_openHandles.find(KeyOf(bytes));
  if (open == m_openHandles.end()) return ReportInvalidHandle(q, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
  const Handler& h = HandlerAt(decoded.m_handlerIdx);

  auto refuse = [&](const WCHAR* text) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::SetStatFailure), 9);
    log.AddParameters();
    log.AddHow(u"ByHandle");
    log.AddStatusCode(kDenied);
    AddHandlerGroup(log, decoded.m_handlerIdx);
    log.AddResultText(text);
    Refuse(q, log, kDenied);
  };
  if (!(h.m_mountMode & MountMode::WriteExist) && !HoldsNewFileHandle(h, bytes)) return refuse(KroRootTexts::kLacksWriteExist);
  if (DirHandle* dir = open->second ? open->second->AsDirHandle() : nullptr) {
    if (dir->m_blocked) return refuse(KroRootTexts::kDirBlocked);
    if (dir->m_mountRoot) return refuse(KroRootTexts::kMountPointChange);
  }
  ForwardRequest(decoded.m_handlerIdx, request,
                 RefPtrConst<QuantumS>(new QtKroFSetStat(decoded.m_providerHandle, content->m_attrs)), 0, nullptr);
}
