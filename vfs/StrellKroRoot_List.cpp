// StrellKroRoot: directory listings. OpenDir and ReadDir are forwarded to
// the serving mount; the relay merges into each listing the mount points
// directly below the directory (replacing a provider entry of the same name
// or added at the end), drops the names of Null mounts and the provider's
// own "." and "..", and lists "." and ".." once at the start when
// ShowRelative is on. A mount with ShowEmptyDir "IfNoAccess" shows a
// directory it may not list as an empty directory that the root serves on a
// handle of its own.
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroStat.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"

namespace {

bool IsDotName(const QtKroName& n) {
  // An entry without a name is not a dot name. Callers may rely on a true result meaning a name of
  // one or two characters, which ProcessReadDirHandle uses as an index.
  if (!n.m_fileName) return false;
  const SeqPtr<WCHAR> s = n.m_fileName->AsSeq();
  return (s.size() == 1 && s[0] == u'.') || (s.size() == 2 && s[0] == u'.' && s[1] == u'.');
}

bool IsIfNoAccess(uint32_t mountMode) {
  // The setting is a field inside the mount mode and is compared under its mask; testing a single
  // bit could mix up its values.
  return (mountMode & StrellKroRoot::MountMode::ShowEmptyDirMask) == StrellKroRoot::MountMode::ShowEmptyDirIfNoAccess;
}

RefPtrConst<QtKroNames> NamesOf(const std::vector<RefPtrConst<QtKroName>>& list, bool endOfList) {
  RefPtr<QtVectS<QtKroName>> v(new QtVectS<QtKroName>);
  v->Reserve(list.size());
  for (const RefPtrConst<QtKroName>& n : list) v->Add(n);
  return RefPtrConst<QtKroNames>(new QtKroNames(v, endOfList));
}

}  // namespace

// Returns a comparison result, so 0 means the names are equal. The comparison is binary, which
// makes names that differ in case different, and a null name compares as an empty one.
int StrellKroRoot::SameFileName(const QtKroName& a, const QtKroName& b) {
  return CompareSeq(a.m_fileName ? a.m_fileName->AsSeq() : SeqPtr<WCHAR>(),
                    b.m_fileName ? b.m_fileName->AsSeq() : SeqPtr<WCHAR>(), SeqCmpBinary);
}

// --- OpenDir -------------------------------------------------------------------------------

void StrellKroRoot::HandleOpenDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroOpenDir* content = KroCast<QtKroOpenDir>(q);
  if (!content) return HandleUnsupported(request);
  RoutedPath routed;
  if (!ResolveRequestPath(q, content->m_path.Get(), routed)) return;

  // The status defaults to NoSuchPath for a path without a mount; the missing List permission
  // passes its own.
  auto refuse = [&](const WCHAR* text, bool withHandler,
                    uint32_t status = static_cast<uint32_t>(KroStatusCode::NoSuchPath)) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenDirFailure), 9);
    log.AddParameters();
    log.AddPath(routed.m_fullPath->AsSeq());
    log.AddStatusCode(status);
    if (withHandler) AddHandlerGroup(log, routed.m_handlerIdx);
    log.AddResultText(text);
    Refuse(q, log, status);
  };
  // This must come before HandlerAt, since without a mount the index cannot be used.
  if (!routed.m_providerPath) return refuse(KroRootTexts::kNoHandler, false);
  const Handler& h = HandlerAt(routed.m_handlerIdx);
  RefPtrConst<QuantumS> narrowed(new QtKroOpenDir(routed.ProviderPath()));

  if (h.m_mountMode & MountMode::List) {
    RefPtr<ProcessParam> p(new ProcessParam);
    p->m_path = routed.m_fullPath;
    // A blocked directory is not refused here. The result travels with the request and ends up on
    // the handle as m_blocked.
    p->m_dirBlocked = MatchNameFilter(routed.m_providerPath->AsSeq(), h.m_dirWhitelist.Get(), h.m_dirBlacklist.Get());
    if (!m_junctions.empty()) {
      // The key is built from the mount's own path and the provider path, not from the text the
      // client sent.
      RefPtr<QtStr> dir = JoinPath(h.m_mountPath->AsSeq(), routed.m_providerPath->AsSeq());
      auto it = m_junctions.find(KeyOf(dir->AsSeq()));
      if (it != m_junctions.end()) p->m_junction = it->second;
    }
    // With IfNoAccess the relay also gets the provider's logs and may turn a denied open into an
    // empty directory. Without it, a denial reaches the client as a denial.
    const uint32_t flags = IsIfNoAccess(h.m_mountMode)
                               ? (ForwardFlag::RespToRoot | ForwardFlag::LogsToRoot | ForwardFlag::WrapHandle |
                                  ForwardFlag::TrackDirHandle | ForwardFlag::EmptyDirIfDenied)
                               : (ForwardFlag::RespToRoot | ForwardFlag::WrapHandle | ForwardFlag::TrackDirHandle);
    ForwardRequest(routed.m_handlerIdx, request, narrowed, flags, p);
    return;
  }
  if (IsIfNoAccess(h.m_mountMode)) {
    // The provider sees an internal open whose outcome only decides whether
    // the directory is shown empty.
    RefPtr<ProcessParam> p(new ProcessParam);
    p->m_path = routed.m_fullPath;
    // WrapHandle and TrackDirHandle are left out on purpose: the provider's handle is not for the
    // client, and ProcessProbeEmptyDir closes it.
    ForwardRequest(routed.m_handlerIdx, request, narrowed,
                   ForwardFlag::RespToRoot | ForwardFlag::Internal | ForwardFlag::ProbeEmptyDir, p);
    return;
  }
  // A mount without List (an upload-only folder) refuses to list its
  // directories, as a folder without read permission does.
  refuse(KroRootTexts::kLacksList, true, static_cast<uint32_t>(KroStatusCode::PermissionDenied));
}

// --- ReadDir -------------------------------------------------------------------------------

void StrellKroRoot::AppendDotEntries(bool& dotsPending, bool atRoot, std::vector<RefPtrConst<QtKroName>>& list,
                                     const QtKroName* dot, const QtKroName* dotDot) {
  // The flag is taken by reference and cleared below, so the dot entries come once per opened
  // directory however many reads follow. With ShowRelative off it starts out false.
  if (!dotsPending) return;
  // The provider's own records are preferred for their attributes; the stock ones fill in when it
  // sent none. The root directory has no parent and gets no "..".
  list.push_back(dot ? RefPtrConst<QtKroName>(dot) : m_dotNames[0]);
  if (!atRoot) list.push_back(dotDot ? RefPtrConst<QtKroName>(dotDot) : m_dotNames[1]);
  dotsPending = false;
}

void StrellKroRoot::AppendUnlistedEntries(DirHandle& dir, std::vector<RefPtrConst<QtKroName>>& list) {
  if (!dir.m_junction) return;
  const std::vector<RefPtrConst<QtKroName>>& entries = dir.m_junction->m_entries;
  // m_listed runs parallel to the junction's entries. With entries a and b and flags true and
  // false, just b is added and its flag set, so a second call adds nothing.
  for (size_t i = 0; i < entries.size() && i < dir.m_listed.size(); ++i) {
    if (dir.m_listed[i]) continue;
    list.push_back(entries[i]);
    dir.m_listed[i] = true;
  }
}

void StrellKroRoot::HandleReadDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& q = request.GetRef();
  const QtKroReadDir* content = KroCast<QtKroReadDir>(q);
  if (!content) return HandleUnsupported(request);
  const SeqPtr<unsigned char> bytes = content->m_handle ? content->m_handle->GetData() : SeqPtr<unsigned char>();
  const DecodedHandle decoded = SplitRootHandle(bytes);

  // No provider handle means the bytes can at best name one of the root's own empty directories.
  if (!decoded.m_providerHandle) {
    EmptyDirectory* dir = FindRootOwnedHandle(bytes);
    if (!dir) return ReportInvalidHandle(q, SeqPtr<WCHAR>());
    std::vector<RefPtrConst<QtKroName>> dots;
    // The first read returns the dot entries marked as the end of the list, and the next finds
    // nothing pending and gets Eof. With ShowRelative off, the first read is already Eof.
    AppendDotEntries(dir->m_dotsPending, dir->m_atRoot, dots);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadDirSuccess), 7);
    log.AddParameters();
    log.AddPath(dir->m_path ? dir->m_path->AsSeq() : SeqPtr<WCHAR>());
    log.AddEntriesCount(dots.size());
    log.AddReachedEof(true);
    log.AddDirectoryType(u"Empty");
    if (dots.empty()) {
      const uint32_t eof = static_cast<uint32_t>(KroStatusCode::Eof);
      log.AddStatusCode(eof);
      SendLog(q, log);
      SendStatus(q, eof);
      return;
    }
    SendLog(q, log);
    SendNamesResponse(q, NamesOf(dots, true));
    return;
  }

  auto open = m_openHandles.find(KeyOf(bytes));
  if (open == m_openHandles.end()) return ReportInvalidHandle(q, decoded.m_handlerIdx, kNoHandler, SeqPtr<WCHAR>());
  // File handles live in the same table, so a known handle may still be the wrong kind.
  if (!open->second || !open->second->AsDirHandle())
    return ReportInvalidHandle(q, decoded.m_handlerIdx, kNoHandler, KroRootTexts::kNeedDirHandle);
  // List is tested again on each read, so holding a directory handle is not enough by itself.
  if (!(HandlerAt(decoded.m_handlerIdx).m_mountMode & MountMode::List)) {
    const uint32_t denied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadDirFailure), 8);
    log.AddParameters();
    log.AddStatusCode(denied);
    AddHandlerGroup(log, decoded.m_handlerIdx);
    log.AddResultText(KroRootTexts::kLacksList);
    return Refuse(q, log, denied);
  }
  RefPtr<ProcessParam> p(new ProcessParam);
  // ProcessReadDirHandle throws when this is missing: the handle object holds the state of the
  // listing between reads.
  p->m_openHandle = open->second;
  ForwardRequest(decoded.m_handlerIdx, request, RefPtrConst<QuantumS>(new QtKroReadDir(decoded.m_providerHandle)),
                 ForwardFlag::RespToRoot | ForwardFlag::ReadDirHandle, p);
}

// --- relay steps -------------------------------------------------------------------------

void StrellKroRoot::ProcessTrackDirHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  // WrapHandle has put the root handle into the replacement content.
  const QtKroHandle* wrapped = out.content.DynCast<QtKroHandle>();
  // An answer without a handle, such as a failed open, leaves the table untouched.
  if (!wrapped || !wrapped->m_handle) return;
  const ProcessParam* p = w.m_param.Get();
  RefPtr<DirHandle> dir(new DirHandle);
  dir->m_handle = wrapped->m_handle;
  dir->m_dotsPending = m_showRelative;
  if (p) {
    dir->m_atRoot = p->m_path && p->m_path->AsSeq().size() == 1 && p->m_path->AsSeq()[0] == u'/';
    dir->m_blocked = p->m_dirBlocked;
    // The full path of a mount root is the mount path in the table's
    // spelling; FSetStat refuses to change it.
    dir->m_mountRoot = p->m_path && w.m_handlerIdx < m_handlers.size() &&
                       CompareSeq(p->m_path->AsSeq(), HandlerAt(w.m_handlerIdx).m_mountPath->AsSeq(), SeqCmpBinary) == 0;
    if (p->m_junction) {
      dir->m_junction = p->m_junction;
      // One flag per mount point below the directory, all unset at the start; the size must match
      // the junction's entries.
      dir->m_listed.assign(p->m_junction->m_entries.size(), false);
    }
  }
  // The key is the root handle as the client will send it back, the same form in which ReadDir and
  // Close look it up.
  m_openHandles[KeyOf(wrapped->m_handle->GetData())] = dir;
}

void StrellKroRoot::ProcessReadDirHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  DirHandle* dir = w.m_param && w.m_param->m_openHandle ? w.m_param->m_openHandle->AsDirHandle() : nullptr;
  if (!dir) throw Exit(ErrCls::Strell, 0, KroRootTexts::kBadReadDirParam);

  if (r.m_type == KroResponseType::Status) {
    // The provider's listing ended: what the root still owes comes now.
    std::vector<RefPtrConst<QtKroName>> rest;
    AppendDotEntries(dir->m_dotsPending, dir->m_atRoot, rest);
    AppendUnlistedEntries(*dir, rest);
    // With nothing owed, the provider's status goes to the client unchanged. After a batch from
    // here the flags are all used up, so the next read takes this way out and ends the listing.
    if (rest.empty()) return;
    FinishListing(w, r, rest, true, out);
    return;
  }

  const QtKroNames* names = r.m_content.DynCast<QtKroNames>();
  if (!names) return;
  const uint64_t count = names->m_names ? names->m_names->Size() : 0;
  // Decides whether the batch can pass through untouched. Even with nothing to add it is scanned
  // for "." and "..", because the provider's own must be dropped when ShowRelative is off or they
  // were already listed.
  bool merge = dir->m_dotsPending || dir->m_junction;
  for (uint64_t i = 0; !merge && i < count; ++i)
    if (const QtKroName* n = names->m_names->At(i)) merge = IsDotName(*n);
  if (!merge) return;

  // The provider's "." and ".." carry their folders' own attributes.
  const QtKroName* dots[2] = {nullptr, nullptr};
  // This has to run before AppendDotEntries clears the pending flag, or the provider's attributes
  // would be lost.
  for (uint64_t i = 0; dir->m_dotsPending && i < count && !(dots[0] && dots[1]); ++i)
    if (const QtKroName* n = names->m_names->At(i); n && IsDotName(*n) && n->m_attrs) {
      // The length picks the slot: "." has length 1 and goes to 0, ".." has length 2 and goes to
      // 1. The first of each is kept.
      const QtKroName*& slot = dots[n->m_fileName->AsSeq().size() - 1];
      if (!slot) slot = n;
    }
  std::vector<RefPtrConst<QtKroName>> list;
  // Room for the largest possible result: 10 provider names and 3 mount points in the last batch
  // reserve 15 places, two of them for the dot entries.
  list.reserve(count + 2 + (names->m_endOfList ? dir->m_listed.size() : 0));
  AppendDotEntries(dir->m_dotsPending, dir->m_atRoot, list, dots[0], dots[1]);
  const Junction* junction = dir->m_junction.Get();
  for (uint64_t i = 0; i < count; ++i) {
    RefPtrConst<QtKroName> n = names->m_names->ConstPtrAt(i);
    // The provider's dot entries are dropped in every case; those the client should see were added
    // just above.
    if (!n || IsDotName(n.GetRef())) continue;
    if (junction) {
      // Names of Null mounts are removed before the mount points are matched.
      bool hidden = false;
      for (const RefPtrConst<QtKroName>& x : junction->m_hidden)
        if (SameFileName(n.GetRef(), x.GetRef()) == 0) {
          hidden = true;
          break;
        }
      if (hidden) continue;
      bool drop = false;
      for (size_t j = 0; j < junction->m_entries.size() && j < dir->m_listed.size(); ++j) {
        // A provider entry named like a mount point gives up its place to the mount's entry. The
        // flag then keeps that entry from being added again at the end, and a second provider
        // entry of the same name is dropped.
        if (SameFileName(n.GetRef(), junction->m_entries[j].GetRef()) != 0) continue;
        if (dir->m_listed[j]) {
          drop = true;
        } else {
          n = junction->m_entries[j];
          dir->m_listed[j] = true;
        }
        break;
      }
      if (drop) continue;
    }
    list.push_back(n);
  }
  // Mount points not met so far wait for the last batch, since until then the provider may still
  // list their names and they would appear twice.
  if (names->m_endOfList) AppendUnlistedEntries(*dir, list);

  // When filtering leaves nothing in the last batch, the client gets the Eof status in place of an
  // empty list.
  if (list.empty() && names->m_endOfList) {
    out.response = RefPtr<QtKroResponse>(new QtKroResponse(
        r.m_id, KroResponseType::Status, KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::Eof))));
    return;
  }
  FinishListing(w, r, list, names->m_endOfList, out);
}

// --- the attributes of mount points ------------------------------------------------------------

void StrellKroRoot::FinishListing(WaitResponse& w, const QtKroResponse& r, std::vector<RefPtrConst<QtKroName>>& list,
                                  bool endOfList, RelayResult& out) {
  const DirHandle* dir = w.m_param && w.m_param->m_openHandle ? w.m_param->m_openHandle->AsDirHandle() : nullptr;
  const Junction* junction = dir ? dir->m_junction.Get() : nullptr;
  RefPtr<ProcessParam> p;
  if (junction) {
    // A mount point stands for its mount's root folder. A local mount
    // answers for that folder at once, so its entry shows the folder's own
    // times, permissions and owner; other mounts (a remote server that may
    // have to be reached first, modules, the event handler) keep the plain
    // directory record.
    for (size_t k = 0; k < list.size(); ++k) {
      for (size_t j = 0; j < junction->m_entries.size() && j < junction->m_entryHandlers.size(); ++j) {
        // Compared by pointer and not by name: the merge puts the junction's own objects into the
        // list, so a match is sure to be a mount point and not a provider entry.
        if (list[k].Get() != junction->m_entries[j].Get()) continue;
        const uint64_t idx = junction->m_entryHandlers[j];
        if (idx < m_handlers.size() && HandlerAt(idx).m_kind == ProviderKind::Win &&
            (HandlerAt(idx).m_mountMode &
             (MountMode::List | MountMode::ReadExist | MountMode::WriteExist | MountMode::ReadWriteDeleteNew))) {
          // The parameter is created with the first mount point that qualifies. While it is null
          // there is nobody to ask, and the list is answered right away below.
          if (!p) p = RefPtr<ProcessParam>(new ProcessParam);
          // Remembers the place in the list and the mount to ask, so the list's order must not
          // change from here on.
          p->m_mountRoots.emplace_back(k, idx);
        }
        break;
      }
    }
  }
  if (!p) {
    out.response = RefPtr<QtKroResponse>(new QtKroResponse(r.m_id, KroResponseType::Names, NamesOf(list, endOfList)));
    return;
  }
  // The list moves into the parameter, which carries it from one question to the next; the code
  // below reads it from there.
  p->m_names = std::move(list);
  p->m_endOfList = endOfList;
  // While a question is out, the reply to the client is held back. ProcessMountRootAttrs sends it
  // after the last answer.
  out.suppress = AskNextMountRoot(w.m_request.GetRef(), p);
  if (!out.suppress)
    out.response =
        RefPtr<QtKroResponse>(new QtKroResponse(r.m_id, KroResponseType::Names, NamesOf(p->m_names, endOfList)));
}

bool StrellKroRoot::AskNextMountRoot(const QtKroRequest& q, const RefPtr<ProcessParam>& p) {
  // Asks one mount at a time and returns false when none is left. The position is moved on by
  // ProcessMountRootAttrs and not here: with two mounts, the first answer sets it to 1 and asks
  // again, the second sets it to 2, and the next call ends the round.
  if (p->m_nextMountRoot >= p->m_mountRoots.size()) return false;
  const uint64_t idx = p->m_mountRoots[p->m_nextMountRoot].second;
  // Without ReadExist the provider is asked for no particular attribute,
  // as for a client's own status query.
  const uint32_t flags = (HandlerAt(idx).m_mountMode & MountMode::ReadExist)
                             ? (KroAttrFlag::Size | KroAttrFlag::UidGid | KroAttrFlag::Permissions |
                                KroAttrFlag::AccessTime | KroAttrFlag::CreateTime | KroAttrFlag::ModifyTime |
                                KroAttrFlag::OwnerGroup | KroAttrFlag::Subseconds | KroAttrFlag::Bits)
                             : 0;
  // The question goes out under the listing's id and to its reply port:
  // the last answer is the listing's reply.
  RefPtrConst<QtKroRequest> stat(new QtKroRequest(
      q.m_id, KroRequestType::Stat, RefPtrConst<QuantumS>(new QtKroStat(RefPtrConst<QtStr>(new QtStr(u"/")), flags, true)),
      q.m_outResponse, q.m_outLog, true));
  // The new request already holds its content, so no replacement is passed. Marked internal, it
  // stays apart from the client's own requests.
  ForwardRequest(idx, stat, nullptr,
                 ForwardFlag::RespToRoot | ForwardFlag::LogsToRoot | ForwardFlag::Internal | ForwardFlag::MountRootAttrs,
                 p);
  return true;
}

void StrellKroRoot::ProcessMountRootAttrs(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  // The root's own question: the provider's records of it are not the
  // client's.
  w.m_logs.clear();
  RefPtr<ProcessParam> p = w.m_param;
  if (!p || p->m_nextMountRoot >= p->m_mountRoots.size()) return;
  // The position moves on before the answer is looked at, so a failed question cannot be repeated
  // forever.
  const size_t k = p->m_mountRoots[p->m_nextMountRoot++].first;
  const QtKroAttrs* attrs = r.m_type == KroResponseType::Attrs ? r.m_content.DynCast<QtKroAttrs>() : nullptr;
  // An error, or attributes of something other than a directory, leaves the plain record in place.
  // On success a new entry is made and the old one is not changed, because it belongs to the
  // junction and is used by other listings too.
  if (attrs && attrs->m_type == KroType::Directory && k < p->m_names.size())
    p->m_names[k] = RefPtrConst<QtKroName>(new QtKroName(p->m_names[k]->m_fileName, RefPtrConst<QtKroAttrs>(attrs)));
  out.suppress = AskNextMountRoot(w.m_request.GetRef(), p);
  if (!out.suppress)
    out.response =
        RefPtr<QtKroResponse>(new QtKroResponse(r.m_id, KroResponseType::Names, NamesOf(p->m_names, p->m_endOfList)));
}

// Makes the root's own directory object and the answer that hands it to the client. Both the
// denied open and the probe end here.
void StrellKroRoot::PresentEmptyDirectory(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  const QtKroRequest& q = w.m_request.GetRef();
  RefPtr<EmptyDirectory> dir(new EmptyDirectory);
  RefPtr<QtBytes> own = NewHandle();
  dir->m_handle = own;
  dir->m_path = w.m_param ? w.m_param->m_path : RefPtrConst<QtStr>();
  dir->m_logReplyPort = q.m_outLog;
  dir->m_internal = q.m_internal;
  dir->m_dotsPending = m_showRelative;
  dir->m_atRoot = dir->m_path && dir->m_path->AsSeq().size() == 1 && dir->m_path->AsSeq()[0] == u'/';
  // Stored under the bare handle, while the client gets prefix plus handle. Close cuts the prefix
  // off again to find this key, so both sides must change together.
  m_rootHandles[KeyOf(own->GetData())] = dir;

  RefPtr<QtBytes> handle(new QtBytes);
  handle->GetWritable().append(m_rootHandlePrefix.data(), m_rootHandlePrefix.size());
  handle->GetWritable().append(own->GetData().data(), own->GetData().size());

  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenDirSuccess), 4);
  log.AddParameters();
  log.AddPath(dir->m_path ? dir->m_path->AsSeq() : SeqPtr<WCHAR>());
  log.AddDirectoryType(u"Empty");
  // The record joins the waiting logs and is not sent from here, so it comes after those the
  // provider has already delivered.
  w.m_logs.push_back(log.MakeQuantum(q.m_internal));

  out.response = RefPtr<QtKroResponse>(
      new QtKroResponse(r.m_id, KroResponseType::Handle, RefPtrConst<QuantumS>(new QtKroHandle(handle, false))));
}

void StrellKroRoot::ProcessEmptyDirIfDenied(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  // The provider's records of the denied open are marked first. In the other order, the success
  // record added by the next call would be marked internal as well.
  MarkLogsInternal(w.m_logs);
  PresentEmptyDirectory(w, r, out);
}

void StrellKroRoot::ProcessProbeEmptyDir(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  const uint32_t denied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
  if (r.m_type == KroResponseType::Status) {
    const QtKroStatus* status = r.m_content.DynCast<QtKroStatus>();
    // The provider's denial is the case this setting is meant for, and the client sees an empty
    // directory instead.
    if (status && static_cast<uint32_t>(status->m_statusCode) == denied) return PresentEmptyDirectory(w, r, out);
    const QtKroRequest& q = w.m_request.GetRef();
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenDirFailure), 9);
    log.AddParameters();
    log.AddPath(w.m_param && w.m_param->m_path ? w.m_param->m_path->AsSeq() : SeqPtr<WCHAR>());
    log.AddStatusCode(denied);
    AddHandlerGroup(log, w.m_handlerIdx);
    log.AddResultText(KroRootTexts::kLacksList);
    w.m_logs.push_back(log.MakeQuantum(q.m_internal));
    // Any other failure, such as a missing directory, reaches the client as PermissionDenied for
    // lack of List, the same answer a mount without this setting gives.
    out.content = KroStatusFromCode(denied);
    return;
  }
  const QtKroHandle* provider = r.m_content.DynCast<QtKroHandle>();
  if (r.m_type != KroResponseType::Handle || !provider) return;
  // The directory exists: close the provider's handle and give the client
  // the empty directory once the close is answered, whatever that answer.
  out.suppress = true;
  // The answer is built in a separate result, because out must carry nothing but the suppression
  // for now.
  RelayResult presented;
  PresentEmptyDirectory(w, r, presented);
  RefPtr<ProcessParam> p2(new ProcessParam);
  // The close takes the finished answer along, and the relay sends it in place of the provider's
  // reply to the close.
  p2->m_storedResponse = presented.response;
  const QtKroRequest& q = w.m_request.GetRef();
  // The close uses the id and reply ports of the client's open, so the stored answer arrives as
  // the reply to that open.
  RefPtrConst<QtKroRequest> close(new QtKroRequest(r.m_id, KroRequestType::Close,
                                                   RefPtrConst<QuantumS>(new QtKroClose(provider->m_handle)),
                                                   q.m_outResponse, q.m_outLog, true));
  ForwardRequest(w.m_handlerIdx, close, nullptr, ForwardFlag::RespToRoot | ForwardFlag::UseStoredResponse, p2);
}
