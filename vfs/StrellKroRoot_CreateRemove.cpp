// StrellKroRoot: the single-path requests that create or remove an object
// or read a link (Remove, MkDir, RmDir, ReadLink). The root never carries
// them out: it refuses them (no mount, blocked name, missing permission,
// the root of a mount) or forwards them rewritten to the path inside the
// mount, keeping the new-file table of limited mounts up to date.
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRmDir.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

enum class Op { Remove, MkDir, RmDir, ReadLink };

}  // namespace

namespace {

struct OpSpec {
  const QtStr* path = nullptr;
  RefPtrConst<QtKroAttrs> attrs;  // MkDir only
};

OpSpec SpecOf(Op op, const QtKroRequest& q, bool& ok) {
  OpSpec s;
  ok = true;
  switch (op) {
    case Op::Remove:
      if (const QtKroRemove* c = KroCast<QtKroRemove>(q)) s.path = c->m_fileName.Get(); else ok = false;
      break;
    case Op::MkDir:
      if (const QtKroMkDir* c = KroCast<QtKroMkDir>(q)) {
        s.path = c->m_path.Get();
        s.attrs = c->m_attrs;
      } else {
        ok = false;
      }
      break;
    case Op::RmDir:
      if (const QtKroRmDir* c = KroCast<QtKroRmDir>(q)) s.path = c->m_path.Get(); else ok = false;
      break;
    case Op::ReadLink:
      if (const QtKroReadLink* c = KroCast<QtKroReadLink>(q)) s.path = c->m_path.Get(); else ok = false;
      break;
  }
  return s;
}

RefPtrConst<QuantumS> Rewritten(Op op, const RefPtrConst<QtStr>& providerPath, const OpSpec& spec) {
  switch (op) {
    case Op::Remove: return RefPtrConst<QuantumS>(new QtKroRemove(providerPath));
    case Op::MkDir: return RefPtrConst<QuantumS>(new QtKroMkDir(providerPath, spec.attrs));
    case Op::RmDir: return RefPtrConst<QuantumS>(new QtKroRmDir(providerPath));
    case Op::ReadLink: break;
  }
  return RefPtrConst<QuantumS>(new QtKroReadLink(providerPath));
}

}  // namespace

void StrellKroRoot::HandleRemove(const RefPtrConst<QtKroRequest>& request) {
  HandleCreateRemove(request, static_cast<uint32_t>(Op::Remove));
}
void StrellKroRoot::HandleMkDir(const RefPtrConst<QtKroRequest>& request) {
  HandleCreateRemove(request, static_cast<uint32_t>(Op::MkDir));
}
void StrellKroRoot::HandleRmDir(const RefPtrConst<QtKroRequest>& request) {
  HandleCreateRemove(request, static_cast<uint32_t>(Op::RmDir));
}
void StrellKroRoot::HandleReadLink(const RefPtrConst<QtKroRequest>& request) {
  HandleCreateRemove(request, static_cast<uint32_t>(Op::ReadLink));
}

// One handler for the four requests; they differ only in the path member,
// the name lists, the permission and the forwarded message.
void StrellKroRoot::HandleCreateRemove(const RefPtrConst<QtKroRequest>& request, uint32_t opValue) {
  const Op op = static_cast<Op>(opValue);
  const QtKroRequest& q = request.GetRef();
  bool ok = false;
  const OpSpec spec = SpecOf(op, q, ok);
  if (!ok) return HandleUnsupported(request);

  RoutedPath routed;
  if (!ResolveRequestPath(q, spec.path, routed)) return;
  const uint32_t failureCode = KroLogCodeOfRequest(q) + 200;

  // Every refusal: "parameters", "path", "statusCode", the mount's group
  // where it applies, and the reason, which only the log carries.
  auto refuse = [&](uint32_t status, const WCHAR* text, bool withHandler) {
    KroLog log(*this, failureCode, 10);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    log.AddStatusCode(status);
    if (withHandler) AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(text);
    Refuse(q, log, status);
  };
  const uint32_t denied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);

  if (!routed.m_providerPath) return refuse(static_cast<uint32_t>(KroStatusCode::NoSuchPath), KroRootTexts::kNoHandler, false);
  const Handler& h = HandlerAt(routed.m_handlerIdx);
  const SeqPtr<WCHAR> providerPath = routed.m_providerPath->AsSeq();

  // Name lists: a remove by the file lists, directories by the directory
  // lists; a link is read whatever its name.
  if (op == Op::Remove && MatchNameFilter(providerPath, h.m_fileWhitelist.Get(), h.m_fileBlacklist.Get()))
    return refuse(denied, KroRootTexts::kFileBlocked, true);
  if ((op == Op::MkDir || op == Op::RmDir) &&
      MatchNameFilter(providerPath, h.m_dirWhitelist.Get(), h.m_dirBlacklist.Get()))
    return refuse(denied, KroRootTexts::kDirBlocked, true);

  const bool limited = IsLimited(h.m_mountMode);
  uint32_t flags = op == Op::ReadLink ? (ForwardFlag::RespToRoot | ForwardFlag::PrefixMountPath) : 0;
  RefPtr<ProcessParam> param;
  RefPtr<NewFile> newFile;

  if (op == Op::MkDir) {
    if (!(h.m_mountMode & MountMode::CreateDir)) return refuse(denied, KroRootTexts::kLacksCreateDir, true);
    if (limited) {
      param = RefPtr<ProcessParam>(new ProcessParam);
      param->m_newFullPath = routed.m_fullPath;
      flags = ForwardFlag::RespToRoot | ForwardFlag::RegisterNewFile;
      if ((newFile = LookUpNewFile(routed.m_fullPath->AsSeq()))) {
        ++newFile->m_useCount;
        param->m_newFileRefs[0] = newFile;
        flags |= ForwardFlag::HoldsNewFiles;
      }
    }
  } else {
    if (limited) newFile = LookUpNewFile(routed.m_fullPath->AsSeq());
    if (!newFile) {
      const uint32_t needed = op == Op::ReadLink ? MountMode::ReadExist : MountMode::DeleteExist;
      if (!(h.m_mountMode & needed)) return refuse(denied, op == Op::ReadLink ? KroRootTexts::kLacksReadExist : KroRootTexts::kLacksDeleteExist, true);
    }
    // The root of a mount is never removed through the root, even where
    // the mount would let its provider remove it.
    if (op != Op::ReadLink && IsMountPoint(routed)) return refuse(denied, KroRootTexts::kMountPointRemoval, false);
    if (newFile) {
      param = HoldNewFile(newFile);
      flags |= ForwardFlag::RespToRoot | ForwardFlag::HoldsNewFiles;
    }
  }

  ForwardRequest(routed.m_handlerIdx, request, Rewritten(op, routed.ProviderPath(), spec), flags, param);
}
