// StrellKroEv: the request handlers. Each turns its request into at most one
// exchange with the event handler (a directory creation with missing
// parents and a directory read may take more), accepts only the response
// types that fit the request, keeps the handle table and the per-handle
// statistics, writes the operation's log record and answers exactly once.
#include "base/Ensure.h"
#include "base/PathSyntax.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "vfs/KroLinkText.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/ev/StrellKroEv.h"

namespace {

constexpr uint32_t kNoMedia = static_cast<uint32_t>(KroStatusCode::NoMedia);
constexpr uint32_t kInvalidHandle = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
constexpr uint32_t kNoSuchPath = static_cast<uint32_t>(KroStatusCode::NoSuchPath);

// A null string reads as an empty one, so optional texts such as a link target or an algorithm
// name can be passed on without a test at the call.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

// The first path is added even when it is null, the second only when there is one. A request on
// one path therefore carries one entry, while a rename, link or copy carries two, in the order
// given here, and the log records and failure helpers receive them in that order.
KroRequestPaths Paths(const RefPtrConst<QtStr>& a, const RefPtrConst<QtStr>& b = nullptr) {
  KroRequestPaths p;
  p.Add(a);
  if (b) p.Add(b);
  return p;
}

// The request's content as its class; the root only forwards requests whose
// content fits their type.
template <class T>
const T& ContentOf(const QtKroRequest& r) {
  // The returned reference points into the request, so it holds only as long as the request does.
  // The handlers keep the request alive through their whole exchange, which is why their callbacks
  // may capture the content by reference.
  const T* c = KroCast<T>(r);
  KRO_ENSURE_TEXT(c != nullptr, "content of the request's class", "StrellKroEv::HandleRequest");
  return *c;
}

void Ensure(bool ok, const char* text, const char* where) { KRO_ENSURE_TEXT(ok, text, where); }

// Both entries are built on the first call and shared by the listings after it. They are constant
// for that reason: a change made for one listing would show up in the others.
const RefPtrConst<QtKroName>& DotName(bool dotdot) {
  static const RefPtrConst<QtKroName> dot(new QtKroName(RefPtrConst<QtStr>(new QtStr(u".")), KroDirAttrs()));
  static const RefPtrConst<QtKroName> dots(new QtKroName(RefPtrConst<QtStr>(new QtStr(u"..")), KroDirAttrs()));
  return dotdot ? dots : dot;
}

}  // namespace

// --- open and close -------------------------------------------------------------------------

void StrellKroEv::HandleOpen(const RefPtrConst<QtKroRequest>& request) {
  // An open leads to one exchange. A handle in the answer becomes a FileHandle record in
  // m_handles, which reads, writes and the close look up later by the handle's bytes. Any other
  // answer goes to HandleFailureResponse and leaves the table as it was.
  const QtKroRequest& r = request.GetRef();
  const QtKroOpen& c = ContentOf<QtKroOpen>(r);
  const KroRequestPaths paths = Paths(c.m_fileName);
  Response resp = ForwardRequest(r, paths);
  // h is a plain pointer into the response's content; resp has to stay in scope until the handle
  // has been sent.
  const QtKroHandle* h = resp->m_content.DynCast<QtKroHandle>();
  if (resp->m_type != KroResponseType::Handle || !h) return HandleFailureResponse(r, paths, resp);

  std::unique_ptr<FileHandle> f(new FileHandle);
  f->m_internal = r.m_internal;
  f->m_path = c.m_fileName;
  // An answer without handle bytes is stored as an empty handle, so KeyOf gets an object to work
  // on and the record can be filed like the others.
  f->m_evHandle = h->m_handle ? h->m_handle : RefPtrConst<QtBytes>(new QtBytes);
  f->m_logPort = r.m_outLog;
  // The flags are read in two parts: bit 0x20 makes it a text-mode file, the low three bits give
  // the disposition. With flags 0x24, m_textMode is true and the disposition is 4. HandleTextSeek
  // and HandleCheckFile rely on this flag later, because their requests carry just the handle.
  f->m_textMode = (c.m_flags & 0x20) != 0;
  ForEachAuxWarning(resp.GetRef(), [&](const QtKroEvAuxInfo& a) { LogNewItemWarning(r, View(c.m_fileName), c.m_attrs.Get(), false, a); });
  const uint32_t disposition = c.m_flags & 0x7;
  // The starting size for the transfer record is settled in order of certainty. A new file starts
  // at 0; dispositions 1 and 4 count as a resize that also starts at 0; otherwise the size the
  // event handler reported is taken. If it reported none, m_startSize keeps its default.
  if (h->m_createdNewFile) {
    f->m_stats.m_createdNewFile = true;
    f->m_stats.m_startSize = 0;
  } else if (disposition == 1 || disposition == 4) {
    f->m_stats.m_resizedFile = true;
    f->m_stats.m_startSize = 0;
  } else if (const QtKroEvAuxNr* size = FindAuxNr(KroEvAuxInfo::FileSize, resp.GetRef())) {
    f->m_stats.m_startSize = size->m_nr;
  }
  // The key is made before f is moved into the table. If the key is taken already, emplace leaves
  // the older record in place and RefuseDuplicateHandle throws, so two open files can't share one
  // entry and mix their statistics.
  const HandleKey key = KeyOf(f->m_evHandle);
  if (!m_handles.emplace(key, std::move(f)).second) RefuseDuplicateHandle(r, paths);
  LogSuccess(r, paths, [&](KroLog& log) { log.AddBln(u"createdNewFile", h->m_createdNewFile, 0); });
  // The record is in the table before the answer leaves, so the client's first request on the new
  // handle finds it.
  SendHandleResponse(r, RefPtrConst<QtKroHandle>(h));
}

// Works like HandleOpen, with a DirHandle in the same table. Files and directories share one key
// space, so a directory handle equal to an open file's handle is refused as a duplicate too.
void StrellKroEv::HandleOpenDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroOpenDir& c = ContentOf<QtKroOpenDir>(r);
  const KroRequestPaths paths = Paths(c.m_path);
  Response resp = ForwardRequest(r, paths);
  const QtKroHandle* h = resp->m_content.DynCast<QtKroHandle>();
  if (resp->m_type != KroResponseType::Handle || !h) return HandleFailureResponse(r, paths, resp);
  std::unique_ptr<DirHandle> d(new DirHandle);
  d->m_internal = r.m_internal;
  d->m_path = c.m_path;
  d->m_evHandle = h->m_handle ? h->m_handle : RefPtrConst<QtBytes>(new QtBytes);
  d->m_logPort = r.m_outLog;
  const HandleKey key = KeyOf(d->m_evHandle);
  if (!m_handles.emplace(key, std::move(d)).second) RefuseDuplicateHandle(r, paths);
  LogSuccess(r, paths);
  SendHandleResponse(r, RefPtrConst<QtKroHandle>(h));
}

// Takes the record out of the table, tells the event handler, writes the end-of-transfer or
// end-of-listing record from the collected statistics and then answers. These steps run even when
// no answer comes from the event handler, so the statistics of a handle are not lost with the
// session.
void StrellKroEv::HandleClose(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroClose& c = ContentOf<QtKroClose>(r);
  // Called for its check alone: the extract below uses the node it gets without testing it, so an
  // unknown handle has to be turned away here.
  FindHandle(r, c.m_handle);
  // The handle leaves the table now, whatever the event handler answers.
  std::unique_ptr<Handle> h = std::move(m_handles.extract(KeyOf(c.m_handle)).mapped());
  const KroRequestPaths paths = Paths(h->m_path);
  // Send and WaitNext are used in place of ForwardRequest, which would throw status 13 when the
  // wait is abandoned and skip the statistics records below. Here the exception is caught, resp
  // stays null, and the NoMedia answer is given at the end.
  Send(r.m_id, r.m_type, r.m_content);
  Response resp;
  try {
    resp = WaitNext(r.m_id);
  } catch (StrellComponent::WaitAbandoned&) {
  }
  // Listing and transfer records are written only if the handle was used: a directory opened and
  // closed without a counted read, or a file with no events, leaves no such record.
  if (DirHandle* d = h->AsDir()) {
    if (h->m_logPort && d->m_listStats.readDirCount != 0)
      SendLog(h->m_logPort, h->m_internal, *KroLog::ForListingEnd(*this, View(h->m_path), d->m_listStats));
  } else if (FileHandle* f = h->AsFile()) {
    if (h->m_logPort && f->m_stats.GetEventCount() != 0) {
      // The final size is known only from the event handler's answer to the Close. Without an
      // answer, or without a FileSize in it, m_finalSize keeps the value it had.
      if (resp)
        if (const QtKroEvAuxNr* size = FindAuxNr(KroEvAuxInfo::FileSize, resp.GetRef())) f->m_stats.m_finalSize = size->m_nr;
      // Handles opened by internal requests write their log record but send no transfer
      // notification.
      if (!h->m_internal) NotifyTransfer(h->m_path, f->m_stats, KroEndedBy::Client);
      SendLog(h->m_logPort, h->m_internal,
              *KroLog::ForTransferEnd(*this, View(h->m_path), f->m_stats, static_cast<uint32_t>(KroEndedBy::Client)));
    }
  }
  if (resp) return HandleStatusResponse(r, paths, resp);
  // Reached when the wait was abandoned. The handle is gone from the table all the same, so a
  // second close of it finds nothing.
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, kNoMedia, 3);
  log->AddResult(kNoMedia);
  SendLog(r, *log);
  SendStatus(r, kNoMedia);
}

// --- reads and writes ------------------------------------------------------------------------------

void StrellKroEv::HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>&, uint64_t&) {
  const QtKroRequest& r = request.GetRef();
  const QtKroRead& c = ContentOf<QtKroRead>(r);
  FileHandle* f = FindFileHandle(r, c.m_handle);
  // The path is kept by reference count apart from f, because the handle record may be destroyed
  // during the wait while the log records still need the path.
  const RefPtrConst<QtStr> path = f->m_path;
  Response resp = ForwardRequest(r, Paths(path));
  // The wait may have let a close of this handle through: look it up anew.
  auto it = m_handles.find(KeyOf(c.m_handle));
  // f is null from here on if the handle has been closed meanwhile. The client still gets its
  // answer; just the statistics are skipped.
  f = it == m_handles.end() ? nullptr : it->second->AsFile();
  const QtKroEvAuxNr* at = FindAuxNr(KroEvAuxInfo::FileOffset, resp.GetRef());
  // An offset reported by the event handler takes precedence over the requested one, so log and
  // statistics show where the data really came from.
  const uint64_t offset = at ? at->m_nr : c.m_offset;
  auto head = [&](KroLog& log) {
    log.AddParameters();
    log.AddPath(View(path));
    log.AddOffset(offset);
    log.AddLength(c.m_length);
  };
  if (const QtKroData* d = resp->m_content.DynCast<QtKroData>(); d && resp->m_type == KroResponseType::Data) {
    // With a requested length of 4096, an answer of 4096 bytes or fewer is passed on, even an
    // empty one. An answer of 5000 fails the check below, which throws, so neither the statistics
    // nor the success record see it.
    const uint64_t n = d->m_data ? d->m_data->GetData().size() : 0;
    // More bytes than asked for would reach the client as if they were the
    // file's: such an answer fits no read.
    Expect(n <= c.m_length, r, Paths(path), resp.GetRef());
    if (!r.m_internal && f) TransferStats::AddRange(f->m_stats.m_read, offset, n);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadSuccess), 10);
    head(log);
    log.AddNum(u"bytesRead", n, 0);
    log.AddReachedEof(d->m_endOfFile);
    SendLog(r, log);
    return SendDataResponse(r, RefPtrConst<QtKroData>(d));
  }
  const QtKroStatus* s = resp->m_content.DynCast<QtKroStatus>();
  Expect(resp->m_type == KroResponseType::Status && s, r, Paths(path), resp.GetRef());
  if (s->m_statusCode == KroStatusCode::Eof) {
    // The read is counted without adding a range, since no bytes were transferred.
    if (!r.m_internal && f) SaturatingIncrement(f->m_stats.m_read.count);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadSuccess), 10);
    head(log);
    log.AddNum(u"bytesRead", 0, 0);
    log.AddReachedEof(true);
    log.AddStatusCode(static_cast<uint32_t>(KroStatusCode::Eof));
    SendLog(r, log);
  } else {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadFailure), 10);
    head(log);
    log.AddStatusCode(static_cast<uint32_t>(s->m_statusCode));
    AddEvResult(log, resp.GetRef());
    SendLog(r, log);
  }
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(s));
}

// The answer to a write is a status and carries no byte count, so a success is taken to mean that
// the whole block was written. As in HandleRead, the path is held separately and the handle is
// looked up again after the wait.
void StrellKroEv::HandleWrite(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>&, uint64_t&) {
  const QtKroRequest& r = request.GetRef();
  const QtKroWrite& c = ContentOf<QtKroWrite>(r);
  FileHandle* f = FindFileHandle(r, c.m_handle);
  const RefPtrConst<QtStr> path = f->m_path;
  Response resp = ForwardRequest(r, Paths(path));
  auto it = m_handles.find(KeyOf(c.m_handle));
  f = it == m_handles.end() ? nullptr : it->second->AsFile();
  const QtKroStatus* s = resp->m_content.DynCast<QtKroStatus>();
  Expect(resp->m_type == KroResponseType::Status && s, r, Paths(path), resp.GetRef());
  const QtKroEvAuxNr* at = FindAuxNr(KroEvAuxInfo::FileOffset, resp.GetRef());
  const uint64_t offset = at ? at->m_nr : c.m_offset;
  // The length comes from the client's own data; a request without data counts as 0 bytes.
  const uint64_t n = c.m_data ? c.m_data->GetData().size() : 0;
  const bool ok = s->m_statusCode == KroStatusCode::Ok;
  // Failed writes add nothing to the statistics, so the transfer record at close sums up just the
  // blocks the event handler accepted.
  if (ok && !r.m_internal && f) TransferStats::AddRange(f->m_stats.m_write, offset, n);
  KroLog log(*this, static_cast<uint32_t>(ok ? KroLogCode::WriteSuccess : KroLogCode::WriteFailure), 10);
  log.AddParameters();
  log.AddPath(View(path));
  log.AddOffset(offset);
  log.AddLength(n);
  if (!ok) {
    log.AddStatusCode(static_cast<uint32_t>(s->m_statusCode));
    AddEvResult(log, resp.GetRef());
  }
  SendLog(r, log);
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(s));
}

// --- attributes ---------------------------------------------------------------------------------------

void StrellKroEv::HandleStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  RefPtrConst<QtStr> path;
  if (r.m_type == KroRequestType::FStat)
    path = FindHandle(r, ContentOf<QtKroFStat>(r).m_handle)->m_path;
  else
    path = ContentOf<QtKroStat>(r).m_path;
  const KroRequestPaths paths = Paths(path);
  Response resp = ForwardRequest(r, paths);
  const QtKroAttrs* a = resp->m_content.DynCast<QtKroAttrs>();
  if (resp->m_type != KroResponseType::Attrs || !a) return HandleFailureResponse(r, paths, resp);
  LogSuccess(r, paths);
  SendAttrsResponse(r, RefPtrConst<QtKroAttrs>(a));
}

// Sets attributes by path or by handle. A request made up of nothing but unsupported attributes is
// refused here without an exchange; a mixed one is forwarded and its unsupported part is noted in
// the log as ignored.
void StrellKroEv::HandleSetStat(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  RefPtrConst<QtStr> path;
  RefPtrConst<QtKroAttrs> attrs;
  RefPtrConst<QtBytes> handle;
  if (r.m_type == KroRequestType::FSetStat) {
    const QtKroFSetStat& c = ContentOf<QtKroFSetStat>(r);
    path = FindHandle(r, c.m_handle)->m_path;
    attrs = c.m_attrs;
    handle = c.m_handle;
  } else {
    const QtKroSetStat& c = ContentOf<QtKroSetStat>(r);
    path = c.m_path;
    attrs = c.m_attrs;
  }
  const KroRequestPaths paths = Paths(path);
  const uint32_t a = attrs ? attrs->m_validAttrFlags : 0;
  // Flags outside the mask 0x331 count as unsupported. For 0x600 that leaves 0x400, but bit 0x200
  // makes the request worth forwarding, so it goes out and 0x400 is logged as ignored. A request
  // with no flags at all has nothing unsupported and is forwarded as well.
  const uint32_t unsupported = a & ~0x331u;
  const bool forward = (a & (KroAttrFlag::Size | KroAttrFlag::CreateTime | KroAttrFlag::ModifyTime | 0x200u)) != 0 ||
                       (a & KroAttrFlag::Permissions) != 0 || unsupported == 0;
  if (!forward) {
    ncwstring text(u"The following attributes are not supported: ");
    text.append(DescribeAttrFlags(unsupported).AsSeq());
    text.push_back(u'.');
    const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, code, 3);
    log->AddResultText(text.AsSeq());
    SendLog(r, *log);
    return SendStatusWithText(r, code, text.AsSeq());
  }
  Response resp = ForwardRequest(r, paths);
  const QtKroStatus* s = resp->m_content.DynCast<QtKroStatus>();
  Expect(resp->m_type == KroResponseType::Status && s, r, paths, resp.GetRef());
  if (s->m_statusCode != KroStatusCode::Ok) return HandleFailureResponse(r, paths, resp);
  // A FileSize in the answer to an FSetStat marks the open file as resized for its transfer
  // record. The handle is looked up anew because the wait may have let a close through, and it may
  // belong to a directory, which has no such statistics.
  if (handle && FindAuxNr(KroEvAuxInfo::FileSize, resp.GetRef())) {
    auto it = m_handles.find(KeyOf(handle));
    if (it != m_handles.end())
      if (FileHandle* f = it->second->AsFile()) f->m_stats.m_resizedFile = true;
  }
  LogSuccess(r, paths, [&](KroLog& log) {
    if (unsupported) log.AddAttrsIgnored(unsupported);
  });
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(s));
}

// --- directories ------------------------------------------------------------------------------------------

void StrellKroEv::HandleReadDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroReadDir& c = ContentOf<QtKroReadDir>(r);
  DirHandle* d = FindDirHandle(r, c.m_handle);
  const RefPtrConst<QtStr> path = d->m_path;
  const KroRequestPaths paths = Paths(path);
  std::vector<RefPtrConst<QtKroName>> result;
  // Moves names from the front of the list into the result until the result is full, and removes
  // them from the list. What stays in the list afterwards is the surplus, still in order.
  auto take = [&](std::vector<RefPtrConst<QtKroName>>& from) {
    uint64_t n = 0;
    while (n < from.size() && result.size() < kNamesPerRead) result.push_back(from[n++]);
    from.erase(from.begin(), from.begin() + static_cast<int64_t>(n));
  };
  // Leftovers of the previous read go first. If they fill the result, the loop is not entered and
  // the event handler is not asked.
  take(d->m_pendingNames);
  // A handler that answers with nothing at all, again and again, must not
  // keep the provider busy for ever.
  uint32_t emptyAnswers = 0;
  // One read may need several exchanges. The end and failure marks live in the handle, so once
  // either is set, later reads no longer ask the event handler and repeat the same outcome.
  while (result.size() < kNamesPerRead && !d->m_reachedEof && !d->m_failureResponse) {
    Response resp = ForwardRequest(r, paths);
    auto it = m_handles.find(KeyOf(c.m_handle));
    // The handle may have been closed during the exchange, which would leave d pointing at a
    // destroyed record. It is fetched again after each answer, before anything is stored through
    // it.
    if (it == m_handles.end() || !it->second->AsDir()) FailInvalidHandle(r);
    d = it->second->AsDir();
    const QtKroNames* names = resp->m_content.DynCast<QtKroNames>();
    const QtKroStatus* s = resp->m_content.DynCast<QtKroStatus>();
    Expect((resp->m_type == KroResponseType::Status && s) || (resp->m_type == KroResponseType::Names && names), r, paths, resp.GetRef());
    if (s) {
      if (s->m_statusCode == KroStatusCode::Eof)
        d->m_reachedEof = true;
      else
        d->m_failureResponse = resp;
    }
    // The two dot entries are added after the first answer that is not a failure. An empty
    // directory that reports Eof at once therefore still lists them, while a directory that can't
    // be read gives just its failure. The parent entry is left out when mount path and directory
    // are both "/".
    if (!d->m_dotsAdded && !d->m_failureResponse) {
      result.push_back(DotName(false));
      if (!(View(m_mountPath).Equals(u"/") && View(d->m_path).Equals(u"/"))) result.push_back(DotName(true));
      d->m_dotsAdded = true;
    }
    if (names) {
      std::vector<RefPtrConst<QtKroName>> got;
      if (names->m_names)
        for (uint64_t i = 0; i < names->m_names->Size(); ++i) {
          const QtKroName* n = names->m_names->At(i);
          const SeqPtr<WCHAR> name = n ? View(n->m_fileName) : SeqPtr<WCHAR>();
          // "." and ".." go on to the root, which lists its own; what
          // cannot be a name here ("a/b", U+0000, an empty name, half a
          // surrogate pair) is left out, with one record per listing.
          if (name.Equals(u".") || name.Equals(u"..") || KroIsListableName(name)) {
            got.push_back(n);
            continue;
          }
          // The mark is kept in the handle, so the limit of one record holds across all reads of
          // this listing, not just within one.
          if (d->m_leftOutLogged) continue;
          d->m_leftOutLogged = true;
          KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadDirSuccess) + 250,
                     KroLastingText{u"Entries left out of the listing: the event handler sent a name that is not a "
                                    u"valid file name. The first is named; others of this listing are left out "
                                    u"without a record."},
                     3);
          log.AddParameters().AddPath(View(path));
          log.AddStr(u"name", KroShownName(name).AsSeq(), 0);
          SendLog(r, log);
        }
      // An answer whose names were all left out counts as empty too. The counter covers the whole
      // read and is not reset by a fuller answer in between. At the 100th empty answer a failure
      // is stored in place of a real response, which ends the loop; names gathered so far are
      // still sent first.
      if (got.empty() && !names->m_endOfList && ++emptyAnswers >= 100) {
        d->m_failureResponse = Response(new QtKroEvResponse(
            r.m_id, KroResponseType::Status,
            RefPtrConst<QuantumS>(KroStatusWithText(static_cast<uint32_t>(KroStatusCode::OpUnsuccessful),
                                                    u"The event handler returned no names.")),
            nullptr));
      }
      // If the first answer holds 120 names, two dot entries and 48 names are sent and 72 wait.
      // The next read sends 50 of them without an exchange, the third starts with the remaining 22
      // and asks for more. A surplus arises only when the result is full, when m_pendingNames is
      // empty, so appending keeps the order.
      take(got);
      d->m_pendingNames.insert(d->m_pendingNames.end(), got.begin(), got.end());
      if (names->m_endOfList) d->m_reachedEof = true;
    }
  }
  if (!result.empty()) {
    if (!r.m_internal) d->m_listStats.AddEntries(static_cast<uint32_t>(result.size()));
    // The end is announced only if no names are waiting: the event handler may have finished its
    // list while part of it is still held here, and a client told of the end would not ask for
    // that part.
    const bool end = d->m_reachedEof && d->m_pendingNames.empty();
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadDirSuccess), 6);
    log.AddParameters();
    log.AddPath(View(path));
    log.AddEntriesCount(result.size());
    log.AddReachedEof(end);
    SendLog(r, log);
    RefPtr<QtVectS<QtKroName>> list(new QtVectS<QtKroName>);
    for (const RefPtrConst<QtKroName>& n : result) list->Add(n);
    return SendNamesResponse(r, RefPtrConst<QtKroNames>(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(list.Get()), end)));
  }
  if (d->m_reachedEof) {
    if (!r.m_internal) SaturatingIncrement(d->m_listStats.readDirCount);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::ReadDirSuccess), 6);
    log.AddParameters();
    log.AddPath(View(path));
    log.AddEntriesCount(0);
    log.AddReachedEof(true);
    log.AddStatusCode(static_cast<uint32_t>(KroStatusCode::Eof));
    SendLog(r, log);
    return SendStatus(r, static_cast<uint32_t>(KroStatusCode::Eof));
  }
  // The loop stops with an empty result only at the end of the list or on a failure. The end was
  // dealt with above, so a failure must be stored here.
  Ensure(d->m_failureResponse.Get() != nullptr, "dir->m_failureResponse.Get()", "StrellKroEv::HandleReadDir");
  HandleFailureResponse(r, paths, d->m_failureResponse);
}

// Tries the plain creation first. When the event handler answers NoSuchPath, the missing parents
// are created, as far as MayCreateParentDir lets them, and the request is sent a second time.
// There is one retry, so a second NoSuchPath goes to the client.
void StrellKroEv::HandleMkDir(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroMkDir& c = ContentOf<QtKroMkDir>(r);
  const KroRequestPaths paths = Paths(c.m_path);
  // Checks that the answer is a status and returns it; Expect throws otherwise. It is applied to
  // the retry as well, because the code after it relies on resp being a status.
  auto isStatus = [&](const Response& resp) {
    Expect(resp->m_type == KroResponseType::Status && resp->m_content.DynCast<QtKroStatus>(), r, paths, resp.GetRef());
    return resp->m_content.DynCast<QtKroStatus>();
  };
  Response resp = ForwardRequest(r, paths);
  if (isStatus(resp)->m_statusCode == KroStatusCode::NoSuchPath) {
    const WStrPair split = WStrPair::SplitSlashPath(View(c.m_path));
    // A parent of "/" needs no creating, so for a directory directly below it the first answer
    // stands.
    if (!split.first.AsSeq().Equals(u"/")) {
      try {
        auto may = [&](SeqPtr<WCHAR> p) { return MayCreateParentDir(p); };
        auto created = [&](SeqPtr<WCHAR> p) {
          KroLog log(*this, 29603, u"Parent directory created.", 0, 2);
          log.AddParameters();
          log.AddPath(p);
          SendLog(r, log);
        };
        // If the parents could not be created, resp still holds the first answer, and the client
        // gets the original NoSuchPath.
        if (CreateParentDirs(split.first.AsSeq(), may, created)) {
          resp = ForwardRequest(r, paths);
          isStatus(resp);
        }
      } catch (StrellComponent::WaitAbandoned&) {
        OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, kNoMedia, 3);
        log->AddResult(kNoMedia);
        SendLog(r, *log);
        return SendStatus(r, kNoMedia);
      }
    }
  }
  ForEachAuxWarning(resp.GetRef(), [&](const QtKroEvAuxInfo& a) { LogNewItemWarning(r, View(c.m_path), c.m_attrs.Get(), true, a); });
  HandleStatusResponse(r, paths, resp);
}

void StrellKroEv::HandleRmDir(const RefPtrConst<QtKroRequest>& request) {
  ForwardForStatus(request, Paths(ContentOf<QtKroRmDir>(request.GetRef()).m_path));
}

// --- names -------------------------------------------------------------------------------------------

void StrellKroEv::HandleRemove(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroRemove& c = ContentOf<QtKroRemove>(r);
  // The callback runs only when the event handler reports success, so a failed remove is not
  // announced. Internal removes stay silent too.
  ForwardForStatus(request, Paths(c.m_fileName), [&] {
    if (r.m_internal) return;
    RefPtr<QtKroNotifyRemove> n(new QtKroNotifyRemove);
    n->m_handlerIdx = m_handlerIdx;
    n->m_path = c.m_fileName;
    PutQuantum(m_outNotifyRemove, n);
  });
}

void StrellKroEv::HandleRename(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroRename& c = ContentOf<QtKroRename>(r);
  ForwardForStatus(request, Paths(c.m_oldPath, c.m_newPath), [&] {
    if (r.m_internal) return;
    RefPtr<QtKroNotifyRename> n(new QtKroNotifyRename);
    // Both paths belong to this one provider, hence the same handler index on both sides.
    n->m_oldHandlerIdx = m_handlerIdx;
    n->m_newHandlerIdx = m_handlerIdx;
    n->m_oldNativePath = c.m_oldPath;
    n->m_newNativePath = c.m_newPath;
    PutQuantum(m_outNotifyRename, n);
  });
}

// Resolves the path without the event handler's help, apart from an optional Stat. With NoCheck
// there is no exchange. With StatAlways a failed Stat is the answer. With another control byte a
// failed Stat is tolerated and the name goes back with empty attributes.
void StrellKroEv::HandleRealPath(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroRealPath& c = ContentOf<QtKroRealPath>(r);
  const KroRequestPaths paths = Paths(c.m_originalPath);
  RefPtrConst<QtKroAttrs> attrs;
  if (c.m_controlByte != KroControlByte::NoCheck) {
    // The event handler is sent a Stat in place of the client's request but under the client's id,
    // so WaitResponse can match the answer. ForwardRequest would send the RealPath itself.
    Send(r.m_id, KroRequestType::Stat,
         RefPtrConst<QuantumS>(new QtKroStat(c.m_originalPath, 0x331, true)));
    Response resp = WaitResponse(r, paths);
    if (const QtKroAttrs* a = resp->m_content.DynCast<QtKroAttrs>(); a && resp->m_type == KroResponseType::Attrs)
      attrs = RefPtrConst<QtKroAttrs>(a);
    else if (c.m_controlByte == KroControlByte::StatAlways)
      return HandleFailureResponse(r, paths, resp);
  }
  ncwstring mapped;
  // The path carries the root path at this point and is mapped back for the client: with the root
  // "/srv/data", "/srv/data/x" becomes "/x" and the root itself becomes "/". A failure here is no
  // client error, since the prefix was put on by the provider, and so it is thrown.
  if (!StripRootPath(RootView(), View(c.m_originalPath), mapped))
    throw StrellComponent::Exit(ErrCls::Strell, 0,
                                u"StrellKroEv::HandleRealPath(): The requested path points outside this provider");
  LogSuccess(r, paths, [&](KroLog& log) {
    log.AddControlByte(static_cast<uint32_t>(c.m_controlByte));
    if (attrs) log.AddHow(u"WithStat");
  });
  SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new QtStr(mapped)),
                                                           attrs ? attrs : RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
}

// Passes on a link's target after two checks: the text has to be readable as a link, and it has to
// lie below the root path. Without a root path the second check lets the target through unchanged.
void StrellKroEv::HandleReadLink(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroReadLink& c = ContentOf<QtKroReadLink>(r);
  const KroRequestPaths paths = Paths(c.m_path);
  Response resp = ForwardRequest(r, paths);
  if (resp->m_type == KroResponseType::Status) return HandleFailureResponse(r, paths, resp);
  const QtKroName* n = resp->m_content.DynCast<QtKroName>();
  Expect(resp->m_type == KroResponseType::Name && n, r, paths, resp.GetRef());
  if (!KroLinkText::IsReadable(View(n->m_fileName))) {
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, KroLinkText::kRefusalCode, 4);
    KroLinkText::DescribeRefusal(*log, View(n->m_fileName));
    SendLog(r, *log);
    return SendStatusResponse(r, RefPtrConst<QtKroStatus>(KroLinkText::Refusal()));
  }
  ncwstring mapped;
  if (StripRootPath(RootView(), View(n->m_fileName), mapped)) {
    LogSuccess(r, paths, [&](KroLog& log) { log.AddResolvedPath(View(n->m_fileName)); });
    return SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new QtStr(mapped)), n->m_attrs)));
  }
  // The target that was refused is written to the log, while the client gets only the status code
  // and so learns nothing of paths outside its root.
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, kNoSuchPath, 4);
  log->AddResolvedPath(View(n->m_fileName));
  log->AddResultText(u"The resolved path points outside this provider.");
  SendLog(r, *log);
  SendStatus(r, kNoSuchPath);
}

void StrellKroEv::HandleLink(const RefPtrConst<QtKroRequest>& request) {
  const QtKroLink& c = ContentOf<QtKroLink>(request.GetRef());
  ForwardForStatus(request, Paths(c.m_existingPath, c.m_newLinkPath));
}

void StrellKroEv::HandleFileCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroFileCopy& c = ContentOf<QtKroFileCopy>(request.GetRef());
  ForwardForStatus(request, Paths(c.m_srcFileName, c.m_dstFileName));
}

// Answered without an exchange, from the request or the handle table, so it works even when the
// event handler no longer responds. The path goes back as the event handler knows it, without
// StripRootPath.
void StrellKroEv::HandleNativePath(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroNativePath& c = ContentOf<QtKroNativePath>(r);
  if (c.m_mode == KroNativePath::FromPath) {
    LogSuccess(r, Paths(c.m_path));
    return SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(c.m_path, RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
  }
  Handle* h = FindHandle(r, c.m_handle);
  RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
  // The handle's kind in the table decides the type; the event handler is not asked.
  attrs->m_type = h->AsFile() ? KroType::Regular : KroType::Directory;
  LogSuccess(r, Paths(h->m_path));
  SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(h->m_path, RefPtrConst<QtKroAttrs>(attrs.Get()))));
}

// --- requests on an open file -----------------------------------------------------------------------------

void StrellKroEv::HandleBlock(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  ForwardForStatus(request, Paths(FindFileHandle(r, ContentOf<QtKroBlock>(r).m_handle)->m_path));
}

void StrellKroEv::HandleUnblock(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  ForwardForStatus(request, Paths(FindFileHandle(r, ContentOf<QtKroUnblock>(r).m_handle)->m_path));
}

void StrellKroEv::HandleFSync(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  ForwardForStatus(request, Paths(FindFileHandle(r, ContentOf<QtKroFSync>(r).m_handle)->m_path));
}

// Both handles must belong to open files. Each path is held by its own reference, source first, so
// the log names them in the direction of the copy.
void StrellKroEv::HandleDataCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const QtKroDataCopy& c = ContentOf<QtKroDataCopy>(r);
  const RefPtrConst<QtStr> from = FindFileHandle(r, c.m_readHandle)->m_path;
  const RefPtrConst<QtStr> to = FindFileHandle(r, c.m_writeHandle)->m_path;
  ForwardForStatus(request, Paths(from, to));
}

void StrellKroEv::HandleTextSeek(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  FileHandle* f = FindFileHandle(r, ContentOf<QtKroTextSeek>(r).m_handle);
  const KroRequestPaths paths = Paths(f->m_path);
  // The mode was fixed when the file was opened, so a seek by line on a binary file is turned down
  // here without an exchange.
  if (!f->m_textMode) {
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, paths, r, kInvalidHandle, 3);
    log->AddResultText(u"The file was not opened in text mode.");
    SendLog(r, *log);
    return SendStatusWithText(r, kInvalidHandle, u"The file was not opened in text mode.");
  }
  Response resp = ForwardRequest(r, paths);
  const QtKroStatus* s = resp->m_content.DynCast<QtKroStatus>();
  Expect(resp->m_type == KroResponseType::Status && s, r, paths, resp.GetRef());
  // Eof counts as success here: it is logged with its code, and the client receives the status
  // unchanged and can tell it from Ok.
  if (s->m_statusCode != KroStatusCode::Ok && s->m_statusCode != KroStatusCode::Eof)
    return HandleFailureResponse(r, paths, resp);
  LogSuccess(r, paths, [&](KroLog& log) {
    if (const QtKroEvAuxNr* at = FindAuxNr(KroEvAuxInfo::FileOffset, resp.GetRef())) log.AddOffset(at->m_nr);
    if (s->m_statusCode == KroStatusCode::Eof) log.AddStatusCode(static_cast<uint32_t>(KroStatusCode::Eof));
  });
  SendStatusResponse(r, RefPtrConst<QtKroStatus>(s));
}

// Serves the hash request by name or by handle. A handle opened in text mode is refused before the
// exchange; for a request by name there is no handle whose mode could be tested.
void StrellKroEv::HandleCheckFile(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  RefPtrConst<QtStr> path;
  if (r.m_type == KroRequestType::CheckFileName) {
    path = ContentOf<QtKroCheckFileName>(r).m_fileName;
  } else {
    Ensure(r.m_type == KroRequestType::CheckFileHandle, "request->m_type == KroRequestType::CheckFileHandle",
           "StrellKroEv::HandleCheckFile");
    FileHandle* f = FindFileHandle(r, ContentOf<QtKroCheckFileHandle>(r).m_handle);
    path = f->m_path;
    if (f->m_textMode) {
      OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, Paths(path), r, kInvalidHandle, 3);
      log->AddResultText(u"The file was opened in text mode.");
      SendLog(r, *log);
      return SendStatusWithText(r, kInvalidHandle, u"The file was opened in text mode.");
    }
  }
  const KroRequestPaths paths = Paths(path);
  Response resp = ForwardRequest(r, paths);
  if (resp->m_type == KroResponseType::Status) return HandleFailureResponse(r, paths, resp);
  const QtKroCheckFileReply* reply = resp->m_content.DynCast<QtKroCheckFileReply>();
  Expect(resp->m_type == KroResponseType::CheckFileReply && reply, r, paths, resp.GetRef());
  LogSuccess(r, paths, [&](KroLog& log) {
    log.AddHashAlged(View(reply->m_hashAlgUsed));
    // A reply without hash data is logged with the Eof code but still sent as the reply it is, not
    // turned into a failure.
    if (!reply->m_hashData || reply->m_hashData->GetData().empty())
      log.AddStatusCode(static_cast<uint32_t>(KroStatusCode::Eof));
  });
  SendCheckFileReply(r, RefPtrConst<QtKroCheckFileReply>(reply));
}

// --- space ---------------------------------------------------------------------------------------------------

void StrellKroEv::HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  const KroRequestPaths paths = Paths(ContentOf<QtKroSpaceAvail>(r).m_path);
  Response resp = ForwardRequest(r, paths);
  // A status is sorted out first, as the regular way to report a failure. What is left must be the
  // reply type, and Expect treats the rest as a breach of the protocol. HandleStatvfs,
  // HandleCheckFile and HandleReadLink follow the same order.
  if (resp->m_type == KroResponseType::Status) return HandleFailureResponse(r, paths, resp);
  const QtKroSpaceAvailReply* s = resp->m_content.DynCast<QtKroSpaceAvailReply>();
  Expect(resp->m_type == KroResponseType::SpaceAvailReply && s, r, paths, resp.GetRef());
  LogSuccess(r, paths, [&](KroLog& log) {
    log.AddNum(u"bytesOnDevice", s->m_bytesOnDevice, 0);
    log.AddNum(u"unusedBytesOnDevice", s->m_unusedBytesOnDevice, 0);
    log.AddNum(u"unusedBytesAvailableToUser", s->m_unusedBytesAvailableToUser, 0);
  });
  SendSpaceAvailReply(r, RefPtrConst<QtKroSpaceAvailReply>(s));
}

void StrellKroEv::HandleStatvfs(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& r = request.GetRef();
  RefPtrConst<QtStr> path;
  if (r.m_type == KroRequestType::FStatvfs)
    path = FindHandle(r, ContentOf<QtKroFStatvfs>(r).m_handle)->m_path;
  else
    path = ContentOf<QtKroStatvfs>(r).m_path;
  const KroRequestPaths paths = Paths(path);
  Response resp = ForwardRequest(r, paths);
  if (resp->m_type == KroResponseType::Status) return HandleFailureResponse(r, paths, resp);
  const QtKroStatvfsReply* s = resp->m_content.DynCast<QtKroStatvfsReply>();
  Expect(resp->m_type == KroResponseType::StatvfsReply && s, r, paths, resp.GetRef());
  LogSuccess(r, paths, [&](KroLog& log) {
    // The block counts below are in units of m_frsize, so that is the size logged with them: 1000
    // blocks of 4096 bytes mean 4096000 bytes.
    log.AddBlockSize(s->m_frsize);
    log.AddNum(u"totalBlocks", s->m_blocks, 0);
    log.AddNum(u"freeBlocks", s->m_bfree, 0);
    log.AddNum(u"availBlocks", s->m_bavail, 0);
  });
  SendStatvfsReply(r, RefPtrConst<QtKroStatvfsReply>(s));
}
