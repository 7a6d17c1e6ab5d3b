// StrellKroEv: set-up, the request entry with its root-path prefix, the
// exchange with the event handler, the turning of its responses into
// answers and records, directory creation and the shut-down.
#include "vfs/providers/ev/StrellKroEv.h"

#include "base/Ensure.h"
#include "base/PathSyntax.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroEvAuxError.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"

namespace {

// Reported when the event handler's link is gone and no response can come, so there is no status
// of its own to pass on.
constexpr uint32_t kNoMedia = static_cast<uint32_t>(KroStatusCode::NoMedia);
constexpr uint32_t kInvalidHandle = static_cast<uint32_t>(KroStatusCode::InvalidHandle);

RefPtrConst<QtStr> Str(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }
RefPtrConst<QtStr> Str(const ncwstring& s) { return RefPtrConst<QtStr>(new QtStr(s)); }
// A null string reads as an empty one, so callers can pass optional paths without a test of their
// own.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

}  // namespace

StrellKroEv::StrellKroEv() : m_responseIn(this), m_requestOut(this) {}

StrellKroEv::~StrellKroEv() = default;

RefPtrConst<QtStr> StrellKroEv::GetModuleName() const {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroEv"));
  return name;
}

SeqPtr<WCHAR> StrellKroEv::RootView() const { return View(m_rootPath); }

// Takes 1 to 10 decimal digits and nothing else, so signs and spaces are refused. Ten digits reach
// at most 9999999999, which v holds without overflow, and the range test follows the loop:
// "4294967295" passes, "4294967296" fails. Leading zeros are accepted, "007" giving 7. The index
// is left as it was on failure.
bool StrellKroEv::ParseIndex(SeqPtr<WCHAR> text, uint32_t& index) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - u'0');
  }
  if (v > 0xFFFFFFFFull) return false;
  index = static_cast<uint32_t>(v);
  return true;
}

// Undoes the root prefix by whole components. With root "/a", the path "/a/b" gives "/b" and "/a"
// itself gives "/", but "/ab" is refused, because the character after the prefix is 'b' and not a
// slash. The root must come without a trailing slash. On false, out is not written.
bool StrellKroEv::StripRootPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> path, ncwstring& out) {
  if (rootPath.empty()) {
    out = ncwstring(path);
    return true;
  }
  if (path.size() < rootPath.size() || CompareSeq(SeqPtr<WCHAR>(path.data(), rootPath.size()), rootPath,
                                                  SeqCmpBinary) != 0)
    return false;
  if (path.size() == rootPath.size()) {
    out = ncwstring(u"/");
    return true;
  }
  if (path[rootPath.size()] != u'/') return false;
  out = ncwstring(SeqPtr<WCHAR>(path.data() + rootPath.size(), path.size() - rootPath.size()));
  return true;
}

// --- set-up --------------------------------------------------------------------------------

bool StrellKroEv::HandleInit(const QtKroInit& init) {
  // Writes the failure record and returns false, so that "return fail(...)" both reports the
  // reason and ends the set-up.
  auto fail = [&](const WCHAR* text) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 3);
    log.AddResultText(SeqPtr<WCHAR>(text, WideStrLen(text)));
    SendLog(init.m_outLog, false, log);
    return false;
  };
  // Kept before anything is sent to the event handler, because WaitNext and LogBadResponse write
  // to this port when they have no client request whose log they could use.
  m_initLog = init.m_outLog;
  // Send puts this index into each request for the event handler. A missing or malformed value
  // ends the set-up before anything is sent.
  RefPtrConst<QtStr> index = init.m_root ? SettingsTree::GetValue(init.m_root.GetRef(), u"Index") : nullptr;
  if (!index) return fail(u"Index parameter is missing.");
  if (!ParseIndex(index->AsSeq(), m_index)) return fail(u"Index parameter is invalid.");

  if (HasRootPath()) {
    // A root of "/" must become empty text: StripRootPath hands paths back unchanged for an empty
    // root, but with "/" kept it would refuse "/a", since the character after the one-character
    // prefix is 'a' and not a slash.
    ncwstring normal = NormalizeSlashPath(u"/", m_rootPath->AsSeq());
    if (normal.AsSeq().Equals(u"/"))
      m_rootPath = SharedEmptyText();
    else if (!normal.AsSeq().Equals(m_rootPath->AsSeq()))
      m_rootPath = Str(normal);
  }
  if (m_createRoot && HasRootPath()) {
    // While this is set, WaitNext does not react to a close order. A failed creation of the root
    // directory is logged by CreateRootDir but does not fail the set-up, so the provider starts
    // all the same.
    m_initializing = true;
    CreateRootDir(init);
    m_initializing = false;
  }

  SendLog(init.m_outLog, false, KroLog(*this, static_cast<uint32_t>(KroLogCode::InitSuccess)));
  return true;
}

// Tries the root directory itself first and turns to its parents only on NoSuchPath. For the root
// "/a/b" it then has CreateParentDirs make "/a" and tries "/a/b" once more. If the parents can't
// be made, r still holds the first NoSuchPath, and that is what the failure record shows. A root
// that already exists leaves no record.
void StrellKroEv::CreateRootDir(const QtKroInit& init) {
  const SeqPtr<WCHAR> root = RootView();
  try {
    Response r = CreateDir(root);
    if (StatusOf(r.GetRef())->m_statusCode == KroStatusCode::NoSuchPath) {
      const WStrPair split = WStrPair::SplitSlashPath(root);
      // With "/" as the parent, as for the root "/a", there is nothing above that could be
      // created, so the first result stands.
      if (!split.first.AsSeq().Equals(u"/")) {
        // The set-up creates the root's parents without asking the directory filters that
        // MayCreateParentDir applies.
        auto any = [](SeqPtr<WCHAR>) { return true; };
        auto created = [&](SeqPtr<WCHAR> path) {
          KroLog log(*this, 11606, u"Root's parent directory created.", 0, 2);
          log.AddParameters();
          log.AddPath(path);
          SendLog(init.m_outLog, false, log);
        };
        if (CreateParentDirs(split.first.AsSeq(), any, created)) r = CreateDir(root);
      }
    }
    const QtKroStatus* s = StatusOf(r.GetRef());
    const uint32_t code = static_cast<uint32_t>(s->m_statusCode);
    if (code == 0) {
      KroLog log(*this, 11605, u"Root directory created.", 0, 2);
      log.AddParameters();
      log.AddPath(root);
      SendLog(init.m_outLog, false, log);
    } else if (s->m_statusCode != KroStatusCode::FileAlreadyExists) {
      KroLog log(*this, 11604, u"Root directory could not be created.", 0, 8);
      log.AddParameters();
      log.AddPath(root);
      log.AddStatusCode(code);
      AddEvResult(log, r.GetRef());
      SendLog(init.m_outLog, false, log);
    }
  } catch (StrellComponent::WaitAbandoned&) {
    // CreateDir waits through WaitNext directly, so a lost link arrives here as WaitAbandoned and
    // not as the status that WaitResponse would throw. No response exists to take a result from,
    // hence the fixed code.
    KroLog log(*this, 11604, u"Root directory could not be created", 0, 8);
    log.AddParameters();
    log.AddPath(root);
    log.AddStatusCode(kNoMedia);
    log.AddResult(kNoMedia);
    SendLog(init.m_outLog, false, log);
  }
}

// --- the request entry -----------------------------------------------------------------------

RefPtrConst<QtKroRequest> StrellKroEv::PrefixPaths(const RefPtrConst<QtKroRequest>& request) const {
  // Requests are shared and const, so the path is changed by building new content around the
  // joined path and copying the other fields over. A field added to one of these content types
  // must be added here too, or it is lost on mounts with a root path. When copy stays null, the
  // request goes on as it came.
  const QtKroRequest& r = request.GetRef();
  const SeqPtr<WCHAR> root = RootView();
  auto join = [&](const RefPtrConst<QtStr>& p) { return Str(JoinSlashPath(root, View(p))); };
  RefPtrConst<QuantumS> copy;
  switch (r.m_type) {
    case KroRequestType::Open:
      if (const QtKroOpen* c = KroCast<QtKroOpen>(r))
        copy = RefPtrConst<QuantumS>(new QtKroOpen(join(c->m_fileName), c->m_desiredAccess, c->m_flags, c->m_attrs));
      break;
    case KroRequestType::SetStat:
      if (const QtKroSetStat* c = KroCast<QtKroSetStat>(r))
        copy = RefPtrConst<QuantumS>(new QtKroSetStat(join(c->m_path), c->m_attrs, c->m_reqPathType));
      break;
    case KroRequestType::OpenDir:
      if (const QtKroOpenDir* c = KroCast<QtKroOpenDir>(r)) copy = RefPtrConst<QuantumS>(new QtKroOpenDir(join(c->m_path)));
      break;
    case KroRequestType::Remove:
      if (const QtKroRemove* c = KroCast<QtKroRemove>(r))
        copy = RefPtrConst<QuantumS>(new QtKroRemove(join(c->m_fileName)));
      break;
    case KroRequestType::MkDir:
      if (const QtKroMkDir* c = KroCast<QtKroMkDir>(r))
        copy = RefPtrConst<QuantumS>(new QtKroMkDir(join(c->m_path), c->m_attrs));
      break;
    case KroRequestType::RmDir:
      if (const QtKroRmDir* c = KroCast<QtKroRmDir>(r)) copy = RefPtrConst<QuantumS>(new QtKroRmDir(join(c->m_path)));
      break;
    case KroRequestType::RealPath:
      if (const QtKroRealPath* c = KroCast<QtKroRealPath>(r))
        copy = RefPtrConst<QuantumS>(new QtKroRealPath(join(c->m_originalPath), c->m_controlByte, c->m_composePaths));
      break;
    case KroRequestType::Stat:
      if (const QtKroStat* c = KroCast<QtKroStat>(r))
        copy = RefPtrConst<QuantumS>(new QtKroStat(join(c->m_path), c->m_flags, c->m_followSymlink));
      break;
    case KroRequestType::Rename:
      if (const QtKroRename* c = KroCast<QtKroRename>(r))
        copy = RefPtrConst<QuantumS>(
            new QtKroRename(join(c->m_oldPath), join(c->m_newPath), c->m_flags, c->m_reqPathType));
      break;
    case KroRequestType::ReadLink:
      if (const QtKroReadLink* c = KroCast<QtKroReadLink>(r))
        copy = RefPtrConst<QuantumS>(new QtKroReadLink(join(c->m_path)));
      break;
    // Both paths get the prefix, for symbolic links as well, so the target is also expressed below
    // the root path.
    case KroRequestType::Link:
      if (const QtKroLink* c = KroCast<QtKroLink>(r))
        copy = RefPtrConst<QuantumS>(
            new QtKroLink(join(c->m_newLinkPath), join(c->m_existingPath), c->m_symlink, c->m_reqPathType));
      break;
    case KroRequestType::CheckFileName:
      if (const QtKroCheckFileName* c = KroCast<QtKroCheckFileName>(r))
        copy = RefPtrConst<QuantumS>(new QtKroCheckFileName(join(c->m_fileName), c->m_hashAlgList, c->m_startOffset,
                                                            c->m_length, c->m_blockSize));
      break;
    case KroRequestType::SpaceAvail:
      if (const QtKroSpaceAvail* c = KroCast<QtKroSpaceAvail>(r))
        copy = RefPtrConst<QuantumS>(new QtKroSpaceAvail(join(c->m_path)));
      break;
    case KroRequestType::FileCopy:
      if (const QtKroFileCopy* c = KroCast<QtKroFileCopy>(r))
        copy = RefPtrConst<QuantumS>(
            new QtKroFileCopy(join(c->m_srcFileName), join(c->m_dstFileName), c->m_overwrite));
      break;
    case KroRequestType::NativePath:
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r))
        if (c->m_mode == KroNativePath::FromPath)
          copy = RefPtrConst<QuantumS>(new QtKroNativePath(c->m_mode, c->m_handle, join(c->m_path)));
      break;
    case KroRequestType::Statvfs:
      if (const QtKroStatvfs* c = KroCast<QtKroStatvfs>(r)) copy = RefPtrConst<QuantumS>(new QtKroStatvfs(join(c->m_path)));
      break;
    default: break;
  }
  if (!copy) return request;
  // The id and the response and log ports are taken over, so the answer and the records still
  // reach the client that sent the request, under the id it knows.
  return RefPtrConst<QtKroRequest>(
      new QtKroRequest(r.m_id, r.m_type, copy, r.m_outResponse, r.m_outLog, r.m_internal));
}

void StrellKroEv::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                                uint64_t& index) {
  // Without a root path there is no copy to keep track of, and the request is dispatched directly.
  if (!HasRootPath()) return StrellKroProvider_Dispatcher::HandleRequest(request, batch, index);
  // Both are kept for the length of the dispatch, so that OnAnswered can recognise the copy and
  // report the original in its place.
  m_original = request;
  m_copy = PrefixPaths(request);
  // The destructor clears both references on a normal return and also when a handler leaves by
  // throwing a status, as WaitResponse and Expect do. Otherwise a later call of OnAnswered could
  // compare against a stale copy.
  struct Reset {
    StrellKroEv* self;
    ~Reset() {
      self->m_original.Reset();
      self->m_copy.Reset();
    }
  } reset{this};
  StrellKroProvider_Dispatcher::HandleRequest(m_copy, batch, index);
}

// The copy is recognised by address, not by id, because both requests carry the same id. Where
// PrefixPaths had nothing to change, copy and original are one object, and either branch reports
// the right request.
void StrellKroEv::OnAnswered(const QtKroRequest& request) {
  // An answer to the copy with the prefixed paths answers the request the
  // provider took.
  if (m_copy && &request == m_copy.Get() && m_original)
    StrellKroProvider_Dispatcher::OnAnswered(m_original.GetRef());
  else
    StrellKroProvider_Dispatcher::OnAnswered(request);
}

// --- the exchange ------------------------------------------------------------------------------

void StrellKroEv::Send(uint32_t id, KroRequestType type, RefPtrConst<QuantumS> content) {
  // The request is only queued on the port here. Whoever calls this has to collect the response,
  // through WaitNext or, at shut-down, by the count of outstanding closes.
  PutQuantum(m_requestOut, RefPtr<QtKroEvRequest>(new QtKroEvRequest(m_index, id, type, std::move(content))));
}

// Returns the response with this id and logs and drops whatever else arrives before it, such as a
// late answer to a request whose wait was given up. It serves one awaited id at a time: a second
// request in flight would have its answer thrown away here.
StrellKroEv::Response StrellKroEv::WaitNext(uint32_t id) {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_responseIn;
  // The order matters: the wait below takes the first one or two entries, so the close port has to
  // stay last to be left out when closing is not allowed.
  InPort* ports[] = {&m_responseIn, &m_inClose};
  for (;;) {
    // The queue is emptied before the link is tested, so a response that arrived just before the
    // handler went away is still returned instead of being lost to WaitAbandoned.
    while (RefPtr<Quantum> q = ctl->GetQuantum(&in, 1)) {
      QtKroEvResponse* r = q.DynCast<QtKroEvResponse>();
      if (r && r->m_id == id) return Response(r);
      // Not the answer to the request in flight: never taken for it.
      KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure),
                 u"A response of the event handler was dropped.", 0, 3);
      log.AddParameters();
      ncwstring text(u"The response's id ");
      // A quantum that is not a response at all is reported with the id 0.
      AppendDecimal(text, r ? r->m_id : 0);
      text.append(u" does not match the request's id ");
      AppendDecimal(text, id);
      text.push_back(u'.');
      log.AddResultText(text.AsSeq());
      SendLog(m_initLog, false, log);
    }
    if (!ctl->IsLinked(&m_responseIn)) throw StrellComponent::WaitAbandoned();
    // A close order ends a wait while requests are served, not during the
    // set-up or the shut-down.
    const bool closable = !m_destroying && !m_initializing;
    if (closable) CheckClosing();
    ctl->AddUnlinkWaitPort();
    ctl->WaitInPort(ports, closable ? 2 : 1);
  }
}

// Turns a lost link into a failure record and a thrown status, so that request handlers deal with
// one kind of exception. Code that calls WaitNext itself, such as CreateDir and the shut-down, has
// to catch WaitAbandoned instead.
StrellKroEv::Response StrellKroEv::WaitResponse(const QtKroRequest& request, const KroRequestPaths& paths) {
  try {
    return WaitNext(request.m_id);
  } catch (StrellComponent::WaitAbandoned&) {
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, kNoMedia, 3);
    log->AddResult(kNoMedia);
    SendLog(request, *log);
    throw RefPtrConst<QtKroStatus>(KroStatusFromCode(kNoMedia));
  }
}

StrellKroEv::Response StrellKroEv::ForwardRequest(const QtKroRequest& request, const KroRequestPaths& paths) {
  // The content goes out as it stands. On mounts with a root path HandleRequest has already put in
  // the prefix, so adding it here would double it.
  Send(request.m_id, request.m_type, request.m_content);
  return WaitResponse(request, paths);
}

StrellKroEv::Response StrellKroEv::ForwardRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path) {
  KroRequestPaths paths;
  paths.Add(path);
  return ForwardRequest(request, paths);
}

// --- handles ------------------------------------------------------------------------------------

StrellKroEv::HandleKey StrellKroEv::KeyOf(const RefPtrConst<QtBytes>& handle) {
  // A null handle and a handle of no bytes give the same empty key, so a lookup has to test for
  // null separately, as FindHandle does.
  if (!handle) return HandleKey();
  const SeqPtr<unsigned char> b = handle->GetData();
  return HandleKey(b.data(), b.size());
}

void StrellKroEv::FailInvalidHandle(const QtKroRequest& request) {
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, KroRequestPaths(), request, kInvalidHandle, 3);
  log->AddResult(kInvalidHandle);
  SendLog(request, *log);
  throw RefPtrConst<QtKroStatus>(KroStatusFromCode(kInvalidHandle));
}

// The returned pointer is owned by m_handles and is valid only while the entry stays in the map.
StrellKroEv::Handle* StrellKroEv::FindHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle) {
  auto it = m_handles.find(KeyOf(handle));
  // FailInvalidHandle leaves by throwing, so the iterator is used below only when it points to an
  // entry.
  if (!handle || it == m_handles.end()) FailInvalidHandle(request);
  return it->second.get();
}

// A directory handle given to a file operation is answered just like an unknown one, with
// InvalidHandle, so callers receive a file or an exception and need no null test. FindDirHandle
// does the same the other way round.
StrellKroEv::FileHandle* StrellKroEv::FindFileHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle) {
  FileHandle* f = FindHandle(request, handle)->AsFile();
  if (!f) FailInvalidHandle(request);
  return f;
}

StrellKroEv::DirHandle* StrellKroEv::FindDirHandle(const QtKroRequest& request, const RefPtrConst<QtBytes>& handle) {
  DirHandle* d = FindHandle(request, handle)->AsDir();
  if (!d) FailInvalidHandle(request);
  return d;
}

// --- responses -----------------------------------------------------------------------------------

const QtKroEvAuxInfo* StrellKroEv::FindAuxError(const QtKroEvResponse& response) {
  // Gives the first operating-system error in the list, or null. The pointer leads into the
  // response, so the caller has to hold the response while using it.
  if (!response.m_auxInfos) return nullptr;
  for (uint64_t i = 0; i < response.m_auxInfos->Size(); ++i) {
    const QtKroEvAuxInfo* a = response.m_auxInfos->At(i);
    if (a && (a->m_type == KroEvAuxInfo::WinApiError || a->m_type == KroEvAuxInfo::AfsError)) return a;
  }
  return nullptr;
}

const QtKroEvAuxNr* StrellKroEv::FindAuxNr(KroEvAuxInfo kind, const QtKroEvResponse& response) {
  if (!response.m_auxInfos) return nullptr;
  for (uint64_t i = 0; i < response.m_auxInfos->Size(); ++i) {
    const QtKroEvAuxInfo* a = response.m_auxInfos->At(i);
    // The first entry of the kind decides: if its content is not a number the result is null, even
    // if a later entry of the same kind would fit.
    if (a && a->m_type == kind) return a->m_content.DynCast<QtKroEvAuxNr>();
  }
  return nullptr;
}

// The caller must already know that the response is a status. HandleStatusResponse makes sure with
// Expect, and CreateDir replaces anything else by a status, so a failure of this check points to
// an error in the provider and not to an odd answer.
const QtKroStatus* StrellKroEv::StatusOf(const QtKroEvResponse& response) {
  const QtKroStatus* s = response.m_content.DynCast<QtKroStatus>();
  KRO_ENSURE_TEXT(response.m_type == KroResponseType::Status && s != nullptr,
                  "response->m_type == KroResponseType::Status", "StrellKroEv::HandleStatusResponse");
  return s;
}

// An operating-system error says more than the status derived for the client, so it is preferred,
// and the status is logged only when there is none.
void StrellKroEv::AddEvResult(KroLog& log, const QtKroEvResponse& response) {
  if (const QtKroEvAuxInfo* aux = FindAuxError(response))
    log.AddEvAuxInfo(*aux);
  else if (const QtKroStatus* s = response.m_content.DynCast<QtKroStatus>())
    log.AddKroStatus(*s);
}

void StrellKroEv::LogSuccess(const QtKroRequest& request, const KroRequestPaths& paths,
                             const std::function<void(KroLog&)>& items) {
  OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*this, paths, request, 6);
  if (items) items(*log);
  SendLog(request, *log);
}

// Completes a request whose answer is a plain status. Expect comes first, because a response of
// another type must end as a logged OpUnsuccessful and not in the check inside StatusOf. The
// handler's own status object is then passed on for success and failure alike.
void StrellKroEv::HandleStatusResponse(const QtKroRequest& request, const KroRequestPaths& paths,
                                       const Response& response, const std::function<void()>& onSuccess) {
  Expect(response->m_type == KroResponseType::Status && response->m_content.DynCast<QtKroStatus>(), request, paths,
         response.GetRef());
  const QtKroStatus* s = StatusOf(response.GetRef());
  const uint32_t code = static_cast<uint32_t>(s->m_statusCode);
  if (code != 0) {
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, code, 6);
    AddEvResult(*log, response.GetRef());
    SendLog(request, *log);
  } else {
    // Runs before the success record and the answer, so the provider's state is up to date by the
    // time the client learns of the success.
    if (onSuccess) onSuccess();
    LogSuccess(request, paths);
  }
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(s));
}

// For requests that expect something other than a status on success, such as a handle: the caller
// comes here when that is not what arrived. A response that is not a status either is turned into
// OpUnsuccessful by Expect.
void StrellKroEv::HandleFailureResponse(const QtKroRequest& request, const KroRequestPaths& paths,
                                        const Response& response) {
  const QtKroStatus* s = response->m_content.DynCast<QtKroStatus>();
  Expect(response->m_type == KroResponseType::Status && s != nullptr, request, paths, response.GetRef());
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, static_cast<uint32_t>(s->m_statusCode), 6);
  AddEvResult(*log, response.GetRef());
  SendLog(request, *log);
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(s));
}

// The request is null for directories the provider creates on its own. The record then goes to the
// log port of the set-up and carries no paths.
void StrellKroEv::LogBadResponse(const QtKroRequest* request, const KroRequestPaths& paths,
                                 const QtKroEvResponse& response) {
  ncwstring text(u"The event handler's answer of response type ");
  AppendDecimal(text, static_cast<uint32_t>(response.m_type));
  text.append(u" does not fit the request.");
  if (!request) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure), 3);
    log.AddResultText(text.AsSeq());
    return SendLog(m_initLog, false, log);
  }
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, *request,
                                                 static_cast<uint32_t>(KroStatusCode::OpUnsuccessful), 3);
  log->AddResultText(text.AsSeq());
  SendLog(*request, *log);
}

// Returns only if the response fits. Otherwise it logs the mismatch and throws OpUnsuccessful, so
// the code after a call can rely on the tested condition.
void StrellKroEv::Expect(bool fits, const QtKroRequest& request, const KroRequestPaths& paths,
                         const QtKroEvResponse& response) {
  if (fits) return;
  LogBadResponse(&request, paths, response);
  throw RefPtrConst<QtKroStatus>(KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::OpUnsuccessful)));
}

// Open handles are looked up by their bytes, so two entries with equal bytes could not be told
// apart, and a later request might reach the wrong file. The open is therefore refused with
// OpUnsuccessful.
void StrellKroEv::RefuseDuplicateHandle(const QtKroRequest& request, const KroRequestPaths& paths) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, request, code, 3);
  log->AddResultText(u"The event handler returned a handle that is already open.");
  SendLog(request, *log);
  throw RefPtrConst<QtKroStatus>(KroStatusFromCode(code));
}

// Passes on the three warning kinds that LogNewItemWarning can word and skips null entries and
// other kinds, among them the errors FindAuxError looks for.
void StrellKroEv::ForEachAuxWarning(const QtKroEvResponse& response,
                                    const std::function<void(const QtKroEvAuxInfo&)>& fn) {
  if (!response.m_auxInfos) return;
  for (uint64_t i = 0; i < response.m_auxInfos->Size(); ++i) {
    const QtKroEvAuxInfo* a = response.m_auxInfos->At(i);
    if (a && (a->m_type == KroEvAuxInfo::InvalidCreateTimeWarning || a->m_type == KroEvAuxInfo::InvalidModifyTimeWarning ||
              a->m_type == KroEvAuxInfo::FailedAfsSetStatWarning))
      fn(*a);
  }
}

// Expects one of the kinds ForEachAuxWarning lets through: after the attribute warning is dealt
// with, whatever is not a create-time warning is logged as a modify-time one. The log code is the
// request's base code plus 602 for attributes or 601 for times.
void StrellKroEv::LogNewItemWarning(const QtKroRequest& request, SeqPtr<WCHAR> path, const QtKroAttrs* attrs,
                                    bool dir, const QtKroEvAuxInfo& aux) {
  const uint32_t base = KroLogCodeOfRequest(request);
  if (aux.m_type == KroEvAuxInfo::FailedAfsSetStatWarning) {
    KroLog log(*this, base + 602,
               dir ? SeqPtr<WCHAR>(u"File attributes could not be set for the newly created directory.")
                   : SeqPtr<WCHAR>(u"File attributes could not be set for the newly created file."),
               0, 8);
    log.AddParameters();
    log.AddPath(path);
    log.AddEvAuxInfo(aux);
    SendLog(request, log);
    return;
  }
  const bool create = aux.m_type == KroEvAuxInfo::InvalidCreateTimeWarning;
  // Nanoseconds count only if the client marked them as valid. Without that flag, or without
  // attributes, 0 is logged.
  const bool subseconds = attrs && (attrs->m_validAttrFlags & KroAttrFlag::Subseconds) != 0;
  KroLog log(*this, base + 601, u"File time could not be converted to the native form while creating a new file.", 0,
             6);
  log.AddParameters();
  log.AddPath(path);
  log.AddTimeOrigin(create ? SeqPtr<WCHAR>(u"CreateTime") : SeqPtr<WCHAR>(u"ModifyTime"));
  log.AddTimeS(attrs ? (create ? attrs->m_createTime : attrs->m_modifyTime) : 0);
  log.AddTimeNs(subseconds ? (create ? attrs->m_createTimeNs : attrs->m_modifyTimeNs) : 0);
  SendLog(request, log);
}

// The whole course of a request answered by a status: forward it, wait, log and answer. If the
// link is lost, WaitResponse throws before onSuccess can run.
void StrellKroEv::ForwardForStatus(const RefPtrConst<QtKroRequest>& request, const KroRequestPaths& paths,
                                   const std::function<void()>& onSuccess) {
  const QtKroRequest& r = request.GetRef();
  HandleStatusResponse(r, paths, ForwardRequest(r, paths), onSuccess);
}

// --- directories ------------------------------------------------------------------------------------

StrellKroEv::Response StrellKroEv::CreateDir(SeqPtr<WCHAR> path) {
  // A MkDir of the provider's own, sent under the id 0 in place of a client's id. It does not pass
  // through PrefixPaths, so the path must already include the root path.
  Send(0, KroRequestType::MkDir, RefPtrConst<QuantumS>(new QtKroMkDir(Str(path), KroDirAttrs())));
  Response r = WaitNext(0);
  if (r->m_type == KroResponseType::Status && r->m_content.DynCast<QtKroStatus>()) return r;
  // Anything but a status counts as a failed creation.
  LogBadResponse(nullptr, KroRequestPaths(), r.GetRef());
  return Response(new QtKroEvResponse(0, KroResponseType::Status,
                                      RefPtrConst<QuantumS>(KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::OpUnsuccessful))),
                                      nullptr));
}

// Creates path and as many missing directories above it as needed. It climbs until a creation
// succeeds or finds the directory there, then comes back down. With only "/a" present, "/a/b/c"
// gives NoSuchPath and is remembered, "/a/b" is created and ends the climb, and then "/a/b/c" is
// created. On false, directories already made stay in place.
bool StrellKroEv::CreateParentDirs(SeqPtr<WCHAR> path, const std::function<bool(SeqPtr<WCHAR>)>& mayCreate,
                                   const std::function<void(SeqPtr<WCHAR>)>& onCreated) {
  std::vector<ncwstring> missing;
  ncwstring current(path);
  for (;;) {
    const WStrPair split = WStrPair::SplitSlashPath(current.AsSeq());
    // An empty last component means the climb has reached the top without finding a directory to
    // build on.
    if (split.second.empty()) return false;
    // Asked for each path before its first attempt, so the way down needs no second question. One
    // refusal ends the climb before anything has been created.
    if (!mayCreate(current.AsSeq())) return false;
    const KroStatusCode code = StatusOf(CreateDir(current.AsSeq()).GetRef())->m_statusCode;
    if (code == KroStatusCode::Ok) {
      onCreated(current.AsSeq());
      break;
    }
    if (code == KroStatusCode::FileAlreadyExists) break;
    // Only a missing parent is a reason to go one level up. Any other failure, such as a refused
    // permission, would not be cured by that.
    if (code != KroStatusCode::NoSuchPath) return false;
    missing.push_back(current);
    current = split.first;
  }
  // The deepest path was remembered first, so the list is walked backwards to create each parent
  // before its child. A directory that has appeared in the meantime counts as present, but is not
  // reported to onCreated.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const KroStatusCode code = StatusOf(CreateDir(it->AsSeq()).GetRef())->m_statusCode;
    if (code == KroStatusCode::Ok)
      onCreated(it->AsSeq());
    else if (code != KroStatusCode::FileAlreadyExists)
      return false;
  }
  return true;
}

// Only lengths are compared with the root path, so path has to be one that was joined to it. With
// the root "/srv", "/" is shorter and refused, which keeps the climb of CreateParentDirs from
// going above the root. A path the name filter matches is refused too, except the root directory
// itself.
bool StrellKroEv::MayCreateParentDir(SeqPtr<WCHAR> path) const {
  const uint64_t rootLen = RootView().size();
  if (HasRootPath() && path.size() < rootLen) return false;
  if (MatchNameFilter(path, m_dirWhitelist.Get(), m_dirBlacklist.Get())) return HasRootPath() && path.size() == rootLen;
  return true;
}

// --- shut-down ----------------------------------------------------------------------------------------

bool StrellKroEv::DrainResponses() {
  // Waits until the closes sent so far are answered and returns false if the link was lost on the
  // way. The closes all use the id 0, so it is enough to count their answers.
  while (!m_evGone && m_closesOutstanding != 0) {
    try {
      WaitNext(0);
      --m_closesOutstanding;
    } catch (StrellComponent::WaitAbandoned&) {
      m_evGone = true;
    }
  }
  return !m_evGone;
}

// Closes what is still open, handle by handle: the close goes out, the transfer or listing is
// summed up in the log, an incomplete upload is deleted if so configured, and the close is
// recorded. Once m_evGone is set nothing more is sent, but the records are still written for the
// remaining handles.
void StrellKroEv::HandleDestroy() {
  StrellCtlST* ctl = GetController();
  // Has to be set before the first wait, since from here on WaitNext must no longer let a close
  // order cut the clean-up short.
  m_destroying = true;
  m_evGone = !ctl->IsLinked(&m_responseIn);
  m_closesOutstanding = 0;
  InPort* in = &m_responseIn;
  for (auto& [key, h] : m_handles) {
    if (!m_evGone) {
      Send(0, KroRequestType::Close, RefPtrConst<QuantumS>(new QtKroClose(h->m_evHandle)));
      ++m_closesOutstanding;
      // Takes what has already arrived without waiting, so the closes overlap instead of each
      // costing a round trip. The test before the decrement keeps the unsigned count from wrapping
      // below 0.
      while (RefPtr<Quantum> q = ctl->GetQuantum(&in, 1))
        if (m_closesOutstanding) --m_closesOutstanding;
      if (m_closesOutstanding > 2 && !ctl->IsLinked(&m_responseIn)) m_evGone = true;
    }
    if (FileHandle* f = h->AsFile()) {
      TransferStats& stats = f->m_stats;
      if (h->m_logPort && stats.GetEventCount() != 0) {
        if (!h->m_internal) NotifyTransfer(h->m_path, stats, KroEndedBy::Cleanup);
        SendLog(h->m_logPort, h->m_internal,
                *KroLog::ForTransferEnd(*this, View(h->m_path), stats, static_cast<uint32_t>(KroEndedBy::Cleanup)));
      }
      // An upload counts as incomplete only if this handle changed the file. One that was opened
      // but neither created, resized nor written to is kept.
      const bool touched = stats.m_createdNewFile || stats.m_resizedFile || stats.m_write.totalBytes != 0;
      // DrainResponses stands last so that the wait happens only when a removal is really due. It
      // is needed because WaitNext would drop outstanding close answers while looking for the
      // removal's id, and the final drain would then wait for answers that had already come. It
      // also means the file's close is answered before its removal is asked for.
      if (!h->m_internal && m_deleteIncompleteUploads && touched && DrainResponses()) {
        Send(kCleanupRemoveId, KroRequestType::Remove, RefPtrConst<QuantumS>(new QtKroRemove(h->m_path)));
        try {
          Response r = WaitNext(kCleanupRemoveId);
          const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>();
          if (r->m_type != KroResponseType::Status || !s) {
            // After an answer of the wrong kind the exchange is given up: the remaining handles
            // are only logged.
            m_evGone = true;
          } else if (s->m_statusCode == KroStatusCode::Ok) {
            KroLog log(*this, static_cast<uint32_t>(KroLogCode::RemoveSuccess), 4);
            log.AddParameters();
            log.AddPath(View(h->m_path));
            log.AddHow(u"DeleteIncompleteUpload");
            SendLog(h->m_logPort, h->m_internal, log);
          } else if (s->m_statusCode != KroStatusCode::NoSuchFile && s->m_statusCode != KroStatusCode::NoSuchPath) {
            // A file that is already gone needs no removal, so those two statuses leave no record.
            KroLog log(*this, static_cast<uint32_t>(KroLogCode::RemoveFailure), 8);
            log.AddParameters();
            log.AddPath(View(h->m_path));
            log.AddStatusCode(static_cast<uint32_t>(s->m_statusCode));
            log.AddHow(u"DeleteIncompleteUpload");
            log.AddKroStatus(*s);
            SendLog(h->m_logPort, h->m_internal, log);
          }
        } catch (StrellComponent::WaitAbandoned&) {
          m_evGone = true;
        }
      }
    } else if (DirHandle* d = h->AsDir()) {
      // A directory that was opened but not read has nothing to sum up.
      if (h->m_logPort && d->m_listStats.readDirCount != 0)
        SendLog(h->m_logPort, h->m_internal, *KroLog::ForListingEnd(*this, View(h->m_path), d->m_listStats));
    }
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::CloseSuccess), 6);
    log.AddParameters();
    log.AddPath(View(h->m_path));
    log.AddStr(u"type", h->AsFile() ? SeqPtr<WCHAR>(u"File") : SeqPtr<WCHAR>(u"Directory"), 0);
    log.AddHow(u"ByCleanup");
    SendLog(h->m_logPort, h->m_internal, log);
  }
  m_handles.clear();
  // The last closes may still be unanswered. They are waited for before the shut-down returns,
  // unless the link is lost.
  DrainResponses();
}
