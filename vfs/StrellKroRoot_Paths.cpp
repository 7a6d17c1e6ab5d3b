// StrellKroRoot: path sanitisation and resolution, the handle split, the
// checks every path handler shares, plug-in loading, and the path and space
// queries (RealPath, HomeDir, SpaceAvail, Statvfs, FStatvfs).
#include "vfs/StrellKroRoot.h"

#include "base/ThreadObject.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStatvfs.h"
#include "platform/FileAttrs.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroRootPath.h"
#include "vfs/KroStatus.h"

namespace {

constexpr uint32_t kStatusOf(KroStatusCode c) { return static_cast<uint32_t>(c); }
constexpr uint32_t kCode(KroLogCode c) { return static_cast<uint32_t>(c); }

// The path for a log record: a U+0000 is shown as U+FFFD, so that no
// reader of the log cuts the text short.
ncwstring LoggablePath(SeqPtr<WCHAR> path) {
  // The replacement is made in a copy, so the request's own path stays as the client sent it and
  // only the log record shows the substitute.
  ncwstring r(path);
  for (uint64_t i = 0; i < r.size(); ++i)
    if (r[i] == 0) r[i] = 0xFFFD;
  return r;
}

// Attributes that every provider returns for a Stat without requested
// flags; ACL, owner and group, text hint, MIME type and extensions need the
// client's flags and therefore ReadExist.
constexpr uint32_t kUnrequestedAttrs = KroAttrFlag::Size | KroAttrFlag::AccessTime | KroAttrFlag::CreateTime |
                                       KroAttrFlag::ModifyTime | KroAttrFlag::Subseconds | KroAttrFlag::Bits |
                                       KroAttrFlag::AllocSize | KroAttrFlag::LinkCount | KroAttrFlag::CTime;

}  // namespace

// --- path rules -----------------------------------------------------------------------

RefPtr<QtStr> StrellKroRoot::SanitizePath(SeqPtr<WCHAR> path, bool* folderMark) const {
  // The home path goes in as a second input, empty while none is set. A false result from the
  // sanitiser becomes an exception, not a status, so a caller that gets a value back can
  // dereference it.
  RefPtr<QtStr> out(new QtStr());
  if (!KroRootPath::Sanitize(path, m_homePath ? m_homePath->AsSeq() : SeqPtr<WCHAR>(), out.GetRef(), folderMark))
    throw Exit(ErrCls::Strell, 0, KroRootTexts::kSanitizeFailed);
  return out;
}

// Turns a client path into a mount index, a full path and a path as the provider sees it. The full
// path is set on every return, while a null m_providerPath is the sign that no mount serves the
// path; callers test that before they use the index. With a mount at "/data", the path "/data/a"
// belongs to provider path "/a", and ToRootPath joins the two again on the way back.
StrellKroRoot::RoutedPath StrellKroRoot::ResolvePath(SeqPtr<WCHAR> path) const {
  RoutedPath r;
  RefPtr<QtStr> full = SanitizePath(path, &r.m_folderOnly);
  r.m_fullPath = full;
  // A path holding U+0000 is served by no mount; the handlers answer it
  // before they get here, this keeps any other caller from routing it.
  if (KroRootPath::HasNul(path)) return r;
  const uint64_t idx = KroRootPath::FindMount(full->AsSeq(), m_handlers.size(), [this](uint64_t i) {
    return m_handlers[i]->m_mountPath.GetRef().AsSeq();
  });
  if (idx == KroRootPath::kNoMount) return r;
  r.m_handlerIdx = idx;
  // Below a mount at "/" both paths are the sanitised path itself: one
  // text serves both.
  if (KroRootPath::IsMountRoot(m_handlers[idx]->m_mountPath->AsSeq())) {
    r.m_providerPath = full;
    return r;
  }
  RefPtr<QtStr> fullInMount(new QtStr());
  RefPtr<QtStr> provider(new QtStr());
  KroRootPath::SplitAtMount(full->AsSeq(), m_handlers[idx]->m_mountPath->AsSeq(), fullInMount.GetRef(), provider.GetRef());
  // From here on the full path is the text the split produced, not the sanitiser's. Handlers pass
  // this one to LookUpNewFile, so it is the text that must match the keys of the new-file table.
  r.m_fullPath = fullInMount;
  r.m_providerPath = provider;
  return r;
}

// Gives the path to send when the client's folder mark must reach the provider: "/docs" with the
// mark becomes "/docs/", while the root and an unrouted (null) path come back unchanged. Code that
// compares or looks up paths uses m_providerPath itself, which never carries the extra "/".
RefPtrConst<QtStr> StrellKroRoot::RoutedPath::ProviderPath() const {
  if (!m_folderOnly || !m_providerPath || KroRootPath::IsMountRoot(m_providerPath->AsSeq())) return m_providerPath;
  // The slash goes onto a copy because the stored string may be shared: below a mount at "/"
  // ResolvePath uses one object for both paths, and an append in place would change the full path
  // as well.
  RefPtr<QtStr> slashed(new QtStr(m_providerPath->AsSeq()));
  slashed->push_back(u'/');
  return slashed;
}

// Undoes MakeRootHandle, which writes the mount index in m_handleIdxWidth bytes, lowest byte
// first, and then the provider's own handle. With a width of 2, index 258 is written as the bytes
// 2 and 1. When the split finds no provider part, m_providerHandle stays null, and callers must
// treat the handle as invalid before they use the index.
StrellKroRoot::DecodedHandle StrellKroRoot::SplitRootHandle(SeqPtr<unsigned char> handle) const {
  DecodedHandle d;
  KroRootPath::SplitHandle s = KroRootPath::SplitRootHandle(handle, m_handleIdxWidth, m_handlers.size());
  d.m_handlerIdx = s.index;
  if (s.hasProviderHandle) {
    RefPtr<QtBytes> provider(new QtBytes);
    provider->GetWritable().append(s.providerHandle.data(), s.providerHandle.size());
    d.m_providerHandle = provider;
  }
  return d;
}

// A path that no mount serves has no provider path and is therefore not a mount point.
bool StrellKroRoot::IsMountPoint(const RoutedPath& routed) {
  return routed.m_providerPath && KroRootPath::IsMountRoot(routed.m_providerPath->AsSeq());
}

// True for a mount that grants rights on new files but lacks at least one of the AllExisting bits.
// Only there does it matter whether a file was created through this root, so the handlers ask this
// before they search the new-file table.
bool StrellKroRoot::IsLimited(uint32_t mountMode) {
  return (mountMode & MountMode::ReadWriteDeleteNew) && (mountMode & MountMode::AllExisting) != MountMode::AllExisting;
}

RefPtr<StrellKroRoot::NewFile> StrellKroRoot::LookUpNewFile(SeqPtr<WCHAR> fullPath) {
  // The purge comes before the search, so the iterator below is taken from the table as the purge
  // left it.
  PurgeNewFiles();
  auto it = m_newFiles.find(KeyOf(fullPath));
  if (it == m_newFiles.end()) return nullptr;
  // An entry without a known identity is accepted on its name alone.
  if (it->second->m_idKnown) {
    // The entry holds for the file created only: once the name leads to
    // another file (or to none), the hold is gone for good.
    const RoutedPath routed = ResolvePath(fullPath);
    const KroFileIdentity* identity = routed.Found() ? HandlerAt(routed.m_handlerIdx).m_fileIdentity.Get() : nullptr;
    KroFileIdentity::Id now;
    // Each way of failing to prove the identity counts as a mismatch: no route, a mount without an
    // identity source, a failed query or a different id.
    if (!identity || !routed.m_providerPath || !identity->Of(routed.m_providerPath->AsSeq(), &now) ||
        !(now == it->second->m_id)) {
      // Pending requests and open handles can still refer to this entry after it leaves the table,
      // so the expiry is cleared on the shared object too. It must happen before the erase, which
      // invalidates the iterator.
      it->second->m_expiry = 0;
      m_newFiles.erase(it);
      return nullptr;
    }
  }
  // The use count is not raised here; a caller that forwards a request on the strength of this
  // entry does that through HoldNewFile.
  return it->second;
}

void StrellKroRoot::TakeIdentity(NewFile& entry) const {
  // The flag is cleared first, so that an early return or a failed query cannot leave the id of an
  // earlier file standing as the current one.
  entry.m_idKnown = false;
  if (!entry.m_path) return;
  const RoutedPath routed = ResolvePath(entry.m_path->AsSeq());
  const KroFileIdentity* identity = routed.Found() ? HandlerAt(routed.m_handlerIdx).m_fileIdentity.Get() : nullptr;
  if (identity && routed.m_providerPath) entry.m_idKnown = identity->Of(routed.m_providerPath->AsSeq(), &entry.m_id);
}

// Raises the use count for one forwarded request. The result must go to ForwardRequest together
// with HoldsNewFiles and RespToRoot, since ProcessResponse lowers the count only when both flags
// are set. Slot 0 is the one that RefreshNewFile and RealPathAttrs read for path queries.
RefPtr<StrellKroRoot::ProcessParam> StrellKroRoot::HoldNewFile(const RefPtr<NewFile>& entry) {
  ++entry->m_useCount;
  RefPtr<ProcessParam> p(new ProcessParam);
  p->m_newFileRefs[0] = entry;
  return p;
}

// The log goes out before the status, the same order in which the relay sends held logs and their
// response.
void StrellKroRoot::Refuse(const QtKroRequest& request, const KroLog& log, uint32_t status) {
  SendLog(request, log);
  SendStatus(request, status);
}

// --- the shared first steps of path requests ---------------------------------------------

bool StrellKroRoot::RefuseNulPath(const QtKroRequest& request, const QtStr* path) {
  // A missing path is not refused here. A true result means the client already has its answer, so
  // the caller must return without sending another.
  if (!path || !KroRootPath::HasNul(path->AsSeq())) return false;
  const uint32_t status = kStatusOf(KroStatusCode::InvalidFilename);
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 5);
  log.AddParameters();
  log.AddPath(LoggablePath(path->AsSeq()));
  log.AddStatusCode(status);
  log.AddResultText(KroRootTexts::kNulInPath);
  Refuse(request, log, status);
  return true;
}

// Stops at the first path that is refused, so a request with several bad paths still gets a single
// status.
bool StrellKroRoot::RefuseNulPaths(const QtKroRequest& request) {
  KroRequestPaths paths = ExtractRequestPaths(request);
  for (uint32_t i = 0; i < paths.count; ++i)
    if (RefuseNulPath(request, paths.At(i))) return true;
  // A real-path query's compose paths join its path.
  if (const QtKroRealPath* rp = KroCast<QtKroRealPath>(request); rp && rp->m_composePaths)
    for (uint64_t i = 0; i < rp->m_composePaths->Size(); ++i)
      if (RefuseNulPath(request, rp->m_composePaths->At(i))) return true;
  return false;
}

// False means the request has been answered. True means only that the path was resolved: routed
// may still have no provider path, which the caller has to check. A missing path is resolved as an
// empty one.
bool StrellKroRoot::ResolveRequestPath(const QtKroRequest& request, const QtStr* path, RoutedPath& routed) {
  if (RefuseNulPath(request, path)) return false;
  const SeqPtr<WCHAR> raw = path ? path->AsSeq() : SeqPtr<WCHAR>();
  routed = ResolvePath(raw);
  LogPathProcessed(request, raw, routed);
  return true;
}

// --- plug-in modules ------------------------------------------------------------------------

HMODULE StrellKroRoot::LoadPluginModule(Handler& h, RefPtr<QtNameValueTree>& entry) {
  // The folder setting is read once, at the first load; the same KroPluginModules object then
  // serves every later call. Without an initial settings tree the folder is passed as null.
  if (!m_pluginModules) {
    RefPtrConst<QtStr> folder;
    if (m_init && m_init->m_root) folder = KroPluginModules::FolderSetting(m_init->m_root.GetRef());
    m_pluginModules.reset(new KroPluginModules(folder));
  }
  return m_pluginModules->Load(entry);
}

// --- RealPath ------------------------------------------------------------------------------

RefPtrConst<QtKroAttrs> StrellKroRoot::RealPathAttrs(const WaitResponse& w, const RefPtrConst<QtKroAttrs>& attrs) const {
  if (!attrs || !w.m_request || w.m_request->m_type != KroRequestType::RealPath || w.m_handlerIdx >= m_handlers.size())
    return attrs;
  // With ReadExist the client may see everything the provider sent; without it, the answer is cut
  // to what a Stat without flags would show.
  if (HandlerAt(w.m_handlerIdx).m_mountMode & MountMode::ReadExist) return attrs;
  if (w.m_param && w.m_param->m_newFileRefs[0]) return attrs;  // a new file: Stat keeps the client's flags
  const QtKroAttrs& a = attrs.GetRef();
  // Nothing lies outside the mask, so the provider's object is passed on without a copy. Otherwise
  // Size plus one bit outside the mask would come out as Size alone.
  if ((a.m_validAttrFlags & ~kUnrequestedAttrs) == 0) return attrs;
  // The provider's attributes are const, so the cut is a new object, and fields not copied below
  // keep their defaults. A flag added to kUnrequestedAttrs needs its field copied here too, or the
  // answer would declare valid a value that was never filled in.
  RefPtr<QtKroAttrs> cut(new QtKroAttrs);
  cut->m_validAttrFlags = a.m_validAttrFlags & kUnrequestedAttrs;
  cut->m_type = a.m_type;
  cut->m_size = a.m_size;
  cut->m_allocSize = a.m_allocSize;
  cut->m_accessTime = a.m_accessTime;
  cut->m_accessTimeNs = a.m_accessTimeNs;
  cut->m_createTime = a.m_createTime;
  cut->m_createTimeNs = a.m_createTimeNs;
  cut->m_modifyTime = a.m_modifyTime;
  cut->m_modifyTimeNs = a.m_modifyTimeNs;
  cut->m_cTime = a.m_cTime;
  cut->m_cTimeNs = a.m_cTimeNs;
  cut->m_attrBits = a.m_attrBits;
  cut->m_attrBitsValid = a.m_attrBitsValid;
  cut->m_linkCount = a.m_linkCount;
  return cut;
}

void StrellKroRoot::HandleRealPath(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroRealPath* content = KroCast<QtKroRealPath>(q);
  if (!content) return HandleUnsupported(request);
  // Each part is checked before the paths are composed, because the compose paths become part of
  // the path that is resolved.
  if (RefuseNulPaths(q)) return;
  const uint32_t control = static_cast<uint32_t>(content->m_controlByte);

  const ncwstring composed = KroRootPath::ComposeRealPath(
      content->m_originalPath ? content->m_originalPath->AsSeq() : SeqPtr<WCHAR>(), content->m_composePaths.Get());
  const RoutedPath routed = ResolvePath(composed);
  LogPathProcessed(q, composed, routed);

  if (routed.m_providerPath) {
    const Handler& h = HandlerAt(routed.m_handlerIdx);
    RefPtr<NewFile> newFile;
    if (IsLimited(h.m_mountMode)) newFile = LookUpNewFile(routed.m_fullPath->AsSeq());
    const uint32_t statMask = MountMode::List | MountMode::ReadExist | MountMode::WriteExist | MountMode::ReadWriteDeleteNew;
    // A mount with none of these rights is not asked, unless the path names a file created through
    // this root.
    if (newFile || (h.m_mountMode & statMask)) {
      // The compose paths are already joined into the routed path, so the provider gets none;
      // sending them would apply them twice.
      RefPtrConst<QuantumS> forwarded(
          new QtKroRealPath(routed.ProviderPath(), content->m_controlByte, RefPtrConst<QtVectS<QtStr>>()));
      // PrefixMountPath makes the relay turn the provider's name back into a root path: "/a" from
      // a mount at "/data" reaches the client as "/data/a".
      uint32_t flags = ForwardFlag::RespToRoot | ForwardFlag::PrefixMountPath;
      RefPtr<ProcessParam> param;
      // With NoCheck the request goes out without a hold, so its answer neither extends the new
      // file's life nor exempts its attributes from the cut in RealPathAttrs.
      if (newFile && control != static_cast<uint32_t>(KroControlByte::NoCheck)) {
        param = HoldNewFile(newFile);
        flags |= ForwardFlag::HoldsNewFiles;
      }
      ForwardRequest(routed.m_handlerIdx, request, forwarded, flags, param);
      return;
    }
  }

  // Only StatAlways insists on a provider's answer. Any other control byte falls through to a
  // success built from the sanitised path alone.
  if (control == static_cast<uint32_t>(KroControlByte::StatAlways)) {
    const uint32_t status = kStatusOf(KroStatusCode::NoSuchPath);
    KroLog log(*this, kCode(KroLogCode::RealPathFailure), 10);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    log.AddControlByte(control);
    log.AddStatusCode(status);
    if (routed.m_providerPath) {
      AddHandlerGroup(log, routed.m_handlerIdx);
      log.AddResultText(KroRootTexts::kLacksStat);
    } else {
      log.AddResultText(KroRootTexts::kNoHandler);
    }
    return Refuse(q, log, status);
  }
  KroLog log(*this, kCode(KroLogCode::RealPathSuccess), 3);
  log.AddParameters();
  log.AddPath(routed.m_fullPath->AsSeq());
  log.AddControlByte(control);
  SendLog(q, log);
  // The empty attributes tell the client only the name; whether the object exists has not been
  // checked.
  SendNameResponse(q, RefPtrConst<QtKroName>(new QtKroName(routed.m_fullPath, RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
}

// --- HomeDir ---------------------------------------------------------------------------------

void StrellKroRoot::HandleHomeDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  KroLog log(*this, kCode(KroLogCode::HomeDirSuccess), 2);
  log.AddParameters();
  log.AddStr(u"homePath", m_homePath->AsSeq(), 0);
  SendLog(q, log);
  // No provider is asked: the folder type is set here, not read from a file system.
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  attrs->m_type = KroType::Directory;
  SendNameResponse(q, RefPtrConst<QtKroName>(new QtKroName(m_homePath, attrs)));
}

// --- SpaceAvail and Statvfs --------------------------------------------------------------------

namespace {

// The forwarded request of SpaceAvail and of Statvfs, for a path.
RefPtrConst<QuantumS> MakeSpaceAvail(const RefPtrConst<QtStr>& p) { return RefPtrConst<QuantumS>(new QtKroSpaceAvail(p)); }
RefPtrConst<QuantumS> MakeStatvfs(const RefPtrConst<QtStr>& p) { return RefPtrConst<QuantumS>(new QtKroStatvfs(p)); }

}  // namespace

void StrellKroRoot::HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request) {
  const QtKroSpaceAvail* content = KroCast<QtKroSpaceAvail>(request.GetRef());
  if (!content) return HandleUnsupported(request);
  HandleSpaceQuery(request, content->m_path.Get(), kCode(KroLogCode::SpaceAvailFailure), &MakeSpaceAvail);
}

void StrellKroRoot::HandleStatvfs(const RefPtrConst<QtKroRequest>& request) {
  const QtKroStatvfs* content = KroCast<QtKroStatvfs>(request.GetRef());
  if (!content) return HandleUnsupported(request);
  HandleSpaceQuery(request, content->m_path.Get(), kCode(KroLogCode::StatvfsFailure), &MakeStatvfs);
}

// Shared by both path queries, which differ in the failure code and in the function that builds
// the forwarded content. The order is: resolve, refuse an unserved path, let a new file through,
// then require ReadExist.
void StrellKroRoot::HandleSpaceQuery(const RefPtrConst<QtKroRequest>& request, const QtStr* path, uint32_t failureCode,
                                     RefPtrConst<QuantumS> (*make)(const RefPtrConst<QtStr>&)) {
  const QtKroRequest& q = request.GetRef();
  RoutedPath routed;
  if (!ResolveRequestPath(q, path, routed)) return;
  if (!routed.m_providerPath) {
    const uint32_t status = kStatusOf(KroStatusCode::NoSuchPath);
    KroLog log(*this, failureCode, 6);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    log.AddStatusCode(status);
    log.AddResultText(KroRootTexts::kNoHandler);
    return Refuse(q, log, status);
  }
  const Handler& h = HandlerAt(routed.m_handlerIdx);
  // This comes before the ReadExist test, because a file created through this root may be queried
  // on a mount that lacks that right.
  if (IsLimited(h.m_mountMode)) {
    if (RefPtr<NewFile> newFile = LookUpNewFile(routed.m_fullPath->AsSeq())) {
      // The answer returns to the root so that the relay can release the hold and, on a successful
      // reply, set the expiry 60000 ms ahead: at tick 100000 it becomes 160000.
      ForwardRequest(routed.m_handlerIdx, request, make(routed.ProviderPath()),
                     ForwardFlag::RespToRoot | ForwardFlag::HoldsNewFiles, HoldNewFile(newFile));
      return;
    }
  }
  if (!(h.m_mountMode & MountMode::ReadExist)) {
    const uint32_t status = kStatusOf(KroStatusCode::PermissionDenied);
    KroLog log(*this, failureCode, 9);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    log.AddStatusCode(status);
    AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(KroRootTexts::kLacksReadExist);
    return Refuse(q, log, status);
  }
  // FindHandler may choose another mount, so the index and the provider path must both come from
  // its result. Mixing one with the old route would send a path to the wrong provider.
  const RoutedPath target = FindHandler(routed);
  ForwardRequest(target.m_handlerIdx, request, make(target.m_providerPath), 0, nullptr);
}

// --- FStatvfs ------------------------------------------------------------------------------------

void StrellKroRoot::HandleFStatvfs(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroFStatvfs* content = KroCast<QtKroFStatvfs>(q);
  if (!content) return HandleUnsupported(request);
  const SeqPtr<unsigned char> bytes = content->m_handle ? content->m_handle->GetData() : SeqPtr<unsigned char>();
  const DecodedHandle decoded = SplitRootHandle(bytes);
  // Tested before the index is used, as a handle without a provider part names no mount to look
  // up.
  if (!decoded.m_providerHandle) return ReportInvalidHandle(q, SeqPtr<WCHAR>());
  // The key is the whole root handle, index included, because two providers may hand out the same
  // bytes for different files.
  if (m_openHandles.find(KeyOf(bytes)) == m_openHandles.end())
    return ReportInvalidHandle(q, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
  const Handler& h = HandlerAt(decoded.m_handlerIdx);
  bool allowed = (h.m_mountMode & MountMode::ReadExist) != 0;
  // There is no path to look up here, so the right to a new file is found through the handle,
  // which the relay registered when the file was opened.
  if (!allowed && IsLimited(h.m_mountMode)) {
    auto it = m_newFileHandles.find(KeyOf(bytes));
    allowed = it != m_newFileHandles.end() && it->second->m_newFile;
  }
  if (!allowed) {
    const uint32_t status = kStatusOf(KroStatusCode::PermissionDenied);
    KroLog log(*this, kCode(KroLogCode::StatvfsFailure), 9);
    log.AddParameters();
    log.AddHow(u"ByHandle");
    log.AddStatusCode(status);
    AddHandlerGroup(log, decoded.m_handlerIdx);
    log.AddResultText(KroRootTexts::kLacksReadExist);
    return Refuse(q, log, status);
  }
  // The client sent no path, so a route to the root of the handle's mount is built by hand, to
  // learn which mount FindHandler picks for it.
  RoutedPath own;
  own.m_fullPath = h.m_mountPath;
  own.m_providerPath = RefPtrConst<QtStr>(new QtStr(u"/"));
  own.m_handlerIdx = decoded.m_handlerIdx;
  const RoutedPath target = FindHandler(own);
  if (target.m_handlerIdx == decoded.m_handlerIdx) {
    // The provider gets its own handle back, without the mount index that the root put in front.
    ForwardRequest(decoded.m_handlerIdx, request, RefPtrConst<QuantumS>(new QtKroFStatvfs(decoded.m_providerHandle)),
                   0, nullptr);
    return;
  }
  // The handle belongs to a virtual mount with a real mount below it: ask
  // that mount for its root, under the client's id and reply ports.
  RefPtrConst<QtKroRequest> statvfs(new QtKroRequest(q.m_id, KroRequestType::Statvfs,
                                                     RefPtrConst<QuantumS>(new QtKroStatvfs(target.m_providerPath)),
                                                     q.m_outResponse, q.m_outLog, q.m_internal));
  // No separate content is passed, since the new request already carries the Statvfs for the
  // target mount.
  ForwardRequest(target.m_handlerIdx, statvfs, nullptr, 0, nullptr);
}
