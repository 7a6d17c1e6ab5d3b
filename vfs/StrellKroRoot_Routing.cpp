// StrellKroRoot: the request loop, the dispatch by request type, the
// forwarding into per-provider batches, the delayed start of providers and
// the small path helpers every handler shares.
#include "framework/StrellCtlST.h"
#include "fsproto/FsEnumNames.h"
#include "vfs/FsResult.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootPath.h"
#include "vfs/StrellKroRoot.h"

namespace {

// A null reference reads as an empty text, so callers need no test of their own. The result points
// into the string and must not outlive it.
SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

}  // namespace

// --- the request loop --------------------------------------------------------------------

void StrellKroRoot::ProcessRequests() {
  // Each pass moves waiting batches out, takes new requests, handles responses, sends again what
  // those steps queued, and then sleeps until a port it cares about changes. All handlers run on
  // this one thread of control, so a handler that queues a forward can rely on a flush before the
  // loop waits.
  StrellCtlST* ctl = GetController();
  InPort* errors[] = {&m_inErrors[kErrEmulators], &m_inErrors[kErrProviders], &m_inErrors[kErrHelpers],
                      &m_inErrors[kErrUpload]};
  // The end mark is read through the same call as the requests. It ends only the intake: the loop
  // goes on until the open responses and the queued batches are done.
  InPort* requests[] = {&m_inRequests, &m_inKroEof};
  bool eofSeen = false;
  datavect<InPort*> ins;
  datavect<OutPort*> outs;

  for (;;) {
    // A child's error or the front end's abort ends the loop; the clean-up
    // takes it from there.
    if (ctl->HasInput(errors, 4) || ctl->HasInput(&m_inEof)) return;

    FlushForwardBatches();

    if (!eofSeen) {
      // Clears whatever the flag holds from before this point, so that the test inside the loop
      // reports only a loss of the processor that happened while requests were being taken.
      ctl->TestAndClearFlag();
      while (RefPtr<Quantum> q = ctl->GetQuantum(requests, 2)) {
        // The root gave up the processor since the last look: an abort that
        // came in meanwhile wins over the request just taken.
        if (ctl->TestAndClearFlag() && ctl->HasInput(&m_inEof)) return;
        if (q.DynCast<QtKroEof>()) {
          eofSeen = true;
          break;
        }
        // A quantum that is neither the end mark nor a request batch is dropped here without an
        // answer. The requests of a batch are handled in their order.
        if (QtVect<QtKroRequest>* batch = q.DynCast<QtVect<QtKroRequest>>())
          for (uint64_t i = 0; i < batch->Size(); ++i) HandleRequest(batch->ConstPtrAt(i));
      }
    }

    // Runs on every pass, also after the end mark, because responses routed to the root can lead
    // to further forwards that the flush below must see.
    ProcessResponse();

    // What was just forwarded goes now where the providers have room: a
    // wait for room would hand it on only in the controller's next cycle.
    FlushForwardBatches();

    // The end is tested after the last step that can empty the batches:
    // once the flush above has sent the last one, nothing is left that
    // could wake the wait below.
    if (eofSeen && m_waitResponses.empty() && m_forwardBatches.empty()) return;

    // Port addresses only: emptied without a wipe.
    ins.ClearUnwiped();
    // After the end mark nobody reads these two ports, so input left in them would wake the wait
    // without any step that takes it.
    if (!eofSeen) {
      ins.push_back(&m_inRequests);
      ins.push_back(&m_inKroEof);
    }
    ins.push_back(&m_inEof);
    for (InPort* p : errors) ins.push_back(p);
    // Only the ports that ForwardRequest registered and linked for this entry are listened to; its
    // flags say which of the two those are.
    for (const std::unique_ptr<WaitResponse>& w : m_waitResponses) {
      if (w->m_flags & ForwardFlag::RespToRoot) ins.push_back(&w->m_responsePort);
      if (w->m_flags & ForwardFlag::LogsToRoot) ins.push_back(&w->m_logPort);
    }
    outs.ClearUnwiped();
    if (!m_forwardBatches.empty()) {
      // The new value makes all older marks stale, including those ForwardRequest has set. Each
      // handler with queued work then adds its port once: batches for handlers 2, 5 and 2 give two
      // ports, not three.
      ++m_passMark;
      for (const ForwardRequestBatch& b : m_forwardBatches) {
        Handler& h = HandlerAt(b.m_handlerIdx);
        if (h.m_passMark == m_passMark) continue;
        h.m_passMark = m_passMark;
        outs.push_back(&h.m_outPort);
      }
    }
    // Wakes on input at one of the first set or on room at one of the second. With no batches
    // queued the second set is empty, and only input can wake the loop.
    ctl->WaitInPort(ins.p_, ins.size(), nullptr, 0, outs.p_, outs.size());
  }
}

// --- dispatch ---------------------------------------------------------------------------

void StrellKroRoot::HandleRequest(const RefPtrConst<QtKroRequest>& request) {
  // A path holding U+0000 never reaches a provider.
  if (RefuseNulPaths(request.GetRef())) return;
  switch (request->m_type) {
    case KroRequestType::Open: HandleOpen(request); break;
    case KroRequestType::Close: HandleClose(request); break;
    case KroRequestType::Read: HandleRead(request); break;
    case KroRequestType::Write: HandleWrite(request); break;
    case KroRequestType::FStat: HandleFStat(request); break;
    case KroRequestType::SetStat: HandleSetStat(request); break;
    case KroRequestType::FSetStat: HandleFSetStat(request); break;
    case KroRequestType::OpenDir: HandleOpenDir(request); break;
    case KroRequestType::ReadDir: HandleReadDir(request); break;
    case KroRequestType::Remove: HandleRemove(request); break;
    case KroRequestType::MkDir: HandleMkDir(request); break;
    case KroRequestType::RmDir: HandleRmDir(request); break;
    case KroRequestType::RealPath: HandleRealPath(request); break;
    case KroRequestType::Stat: HandleStat(request); break;
    case KroRequestType::ReadLink: HandleReadLink(request); break;
    case KroRequestType::Block: HandleBlock(request); break;
    case KroRequestType::Unblock: HandleUnblock(request); break;
    case KroRequestType::TextSeek: HandleTextSeek(request); break;
    case KroRequestType::SpaceAvail: HandleSpaceAvail(request); break;
    case KroRequestType::HomeDir: HandleHomeDir(request); break;
    case KroRequestType::FSync: HandleFSync(request); break;
    case KroRequestType::Statvfs: HandleStatvfs(request); break;
    case KroRequestType::FStatvfs: HandleFStatvfs(request); break;
    case KroRequestType::Rename: HandleRename(request); break;
    case KroRequestType::Link: HandleLink(request); break;
    case KroRequestType::FileCopy: HandleFileCopy(request); break;
    case KroRequestType::CheckFileHandle: HandleCheckFileHandle(request); break;
    case KroRequestType::CheckFileName: HandleCheckFileName(request); break;
    case KroRequestType::DataCopy: HandleDataCopy(request); break;
    // Types without a case of their own still get an answer, because a request that was dropped
    // here would leave its sender waiting.
    default: HandleUnsupported(request); break;
  }
}

// Writes the log record and then answers with the same status code, so the record and the reply
// cannot disagree.
void StrellKroRoot::HandleUnsupported(const RefPtrConst<QtKroRequest>& request) {
  const uint32_t type = static_cast<uint32_t>(request->m_type);
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsupported);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure), 5);
  log.AddParameters();
  log.AddStr(u"request", KroRequestTypeName(type).AsSeq(), 0);
  log.AddStatusCode(code);
  log.AddResultText(u"Unsupported request received.");
  SendLog(request.GetRef(), log);
  SendStatus(request.GetRef(), code);
}

// --- forwarding -------------------------------------------------------------------------

void StrellKroRoot::ForwardRequest(uint64_t handlerIdx, const RefPtrConst<QtKroRequest>& request,
                                   RefPtrConst<QuantumS> newContent, uint32_t flags, RefPtr<ProcessParam> param) {
  // There are three ways to forward. With flags, the root keeps a WaitResponse and puts its own
  // ports into a rebuilt request; with only new content, the request is rebuilt but answers go
  // straight to the original ports; with neither, the same request object is passed on.
  StrellCtlST* ctl = GetController();
  const QtKroRequest& r = request.GetRef();
  RefPtrConst<QtKroRequest> forwarded;
  if (flags != 0) {
    std::unique_ptr<WaitResponse> w(new WaitResponse);
    // The original request is kept, not the rebuilt one, because its ports are where the final
    // answer must go once the root has dealt with the provider's response.
    w->m_request = request;
    w->m_handlerIdx = handlerIdx;
    w->m_flags = flags;
    w->m_param = std::move(param);
    RefPtr<QtOutPort<QtKroResponse>> outResponse = r.m_outResponse;
    RefPtr<QtOutPort<QtKroLog>> outLog = r.m_outLog;
    StrellLinks links;
    if (flags & ForwardFlag::RespToRoot) {
      // The links hold the address of this port. It stays valid when the entry is moved into
      // m_waitResponses below, since only the owning pointer moves and the entry itself stays
      // where it was allocated.
      AddInPort(&w->m_responsePort);
      outResponse = RefPtr<QtOutPort<QtKroResponse>>(new QtOutPort<QtKroResponse>);
      links.Add(outResponse.Get(), &w->m_responsePort);
    }
    if (flags & ForwardFlag::LogsToRoot) {
      AddInPort(&w->m_logPort);
      outLog = RefPtr<QtOutPort<QtKroLog>>(new QtOutPort<QtKroLog>);
      links.Add(outLog.Get(), &w->m_logPort);
    }
    // The links must exist before the request is queued, or a provider could answer into a port
    // that leads nowhere.
    ctl->AddLinks(links);
    // Id and type are carried over, so the provider's answer still matches the original request.
    // The Internal flag can only turn the internal mark on; without it the original's mark is
    // kept.
    forwarded = RefPtrConst<QtKroRequest>(new QtKroRequest(r.m_id, r.m_type, newContent ? newContent : r.m_content,
                                                          outResponse, outLog,
                                                          (flags & ForwardFlag::Internal) ? true : r.m_internal));
    m_waitResponses.push_back(std::move(w));
  } else if (newContent) {
    forwarded = RefPtrConst<QtKroRequest>(
        new QtKroRequest(r.m_id, r.m_type, newContent, r.m_outResponse, r.m_outLog, r.m_internal));
  } else {
    forwarded = request;
  }

  Handler& h = HandlerAt(handlerIdx);
  // A mount with a delayed start comes up here, at its first request. For one that already runs
  // the call returns at once.
  StartProvider(h);
  // Only the last batch is extended, which keeps the order of requests across providers. Requests
  // for handlers 2, 2, 5, 2 become three batches: two requests for 2, one for 5, one for 2.
  if (m_forwardBatches.empty() || m_forwardBatches.back().m_handlerIdx != handlerIdx)
    m_forwardBatches.push_back(ForwardRequestBatch{handlerIdx, RefPtr<QtVect<QtKroRequest>>(new QtVect<QtKroRequest>)});
  m_forwardBatches.back().m_requests->Add(forwarded);
  // ProcessRequests raises m_passMark before it compares, so this mark does not hide the handler's
  // port from the wait there.
  h.m_passMark = m_passMark;
}

// Turns a pending provider into a running component. It takes the Handler itself, not an index,
// because AddMount calls it before the handler is in the table.
void StrellKroRoot::StartProvider(Handler& h) {
  if (!h.IsPending()) return;
  StrellCtlST* ctl = GetController();
  StrellKroProvider* p = h.m_pendingProvider.Get();
  // Copied while the provider still belongs to the handler; further down the controller takes it
  // over.
  h.m_fileIdentity = p->m_fileIdentity;
  AddOutPort(&h.m_outPort);
  StrellLinks links;
  links.Add(&m_outKroEof, &p->m_inEof);
  links.Add(&m_outEof[0], &p->m_inClose);
  links.Add(&h.m_outPort, &p->m_inRequests);
  links.Add(&p->GetErrorOutPort(), &m_inErrors[kErrProviders]);
  // Ownership passes to the controller here, while p is still used for the addresses of the
  // provider's ports.
  ctl->AddComponent(OwnPtr<StrellComponent>(h.m_pendingProvider.Release()), h.m_providerName.AsSeq(), links,
                    ComponentRole::Dependent);
  ctl->LinkOutPort(&p->m_outNotifyTransfer, &m_outNotifyTransfer);
  ctl->LinkOutPort(&p->m_outNotifyRename, &m_outNotifyRename);
  ctl->LinkOutPort(&p->m_outNotifyRemove, &m_outNotifyRemove);
  ctl->Deliver(&p->m_inInit, RefPtr<Quantum>(h.m_initQuantum.Get()));
  // Name and settings serve only for the start, so the handler lets go of them.
  h.m_providerName = ncwstring();
  h.m_initQuantum.Reset();
}

// --- shared records ------------------------------------------------------------------------

void StrellKroRoot::AddHandlerGroup(KroLog& log, uint64_t handlerIdx) const {
  const Handler& h = HandlerAt(handlerIdx);
  log.AddHandler();
  log.AddModuleName(View(h.m_moduleName));
  log.AddMountPath(View(h.m_mountPath));
}

void StrellKroRoot::LogPathProcessed(const QtKroRequest& request, SeqPtr<WCHAR> rawPath, const RoutedPath& routed) {
  const uint32_t code = KroLogCodeOfRequest(request) + 904;
  // Asked before the record is built, so that an unwanted one costs neither the texts nor the
  // lookup.
  if (!LogWanted(request, code)) return;
  KroLog log(*this, code,
             KroLastingText{KroPathsProcessedText(static_cast<uint32_t>(request.m_type))}, 6);
  log.AddParameters();
  log.AddStr(u"pathRaw", rawPath, 0);
  log.AddPath(View(routed.m_fullPath));
  // Without a route the index names no mount and must not be used for a lookup.
  if (routed.Found()) AddHandlerGroup(log, routed.m_handlerIdx);
  SendLog(request, log);
}

void StrellKroRoot::ReportInvalidHandle(const QtKroRequest& request, uint64_t first, uint64_t second,
                                        SeqPtr<WCHAR> text) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 10);
  log.AddParameters();
  switch (request.m_type) {
    case KroRequestType::FStat:
    case KroRequestType::FSetStat:
    case KroRequestType::CheckFileHandle:
    case KroRequestType::FStatvfs: log.AddHow(u"ByHandle"); break;
    default: break;
  }
  log.AddStatusCode(code);
  // An index outside the table stands for no handler and is left out, and a second index equal to
  // the first does not produce a second group.
  if (first < m_handlers.size()) AddHandlerGroup(log, first);
  if (second < m_handlers.size() && second != first) AddHandlerGroup(log, second);
  // An empty text selects the standard wording for the code. The same choice is made for the reply
  // below, so log and sender get the same explanation.
  if (text.empty())
    log.AddResult(code);
  else
    log.AddResultText(text);
  SendLog(request, log);
  if (text.empty())
    SendStatus(request, code);
  else
    SendStatusWithText(request, code, text);
}

void StrellKroRoot::ReportInvalidHandle(const QtKroRequest& request, SeqPtr<WCHAR> text) {
  ReportInvalidHandle(request, kNoHandler, kNoHandler, text);
}

// --- space queries on virtual mounts ----------------------------------------------------------

uint32_t StrellKroRoot::Handler::MatchScore(SeqPtr<WCHAR> dir, SeqPtr<WCHAR> mountPath) {
  // Counts the levels from a position on, which makes the score the depth of the mount below the
  // directory: for "/a", the mount "/a/b" scores 1 and "/a/b/c" scores 2. Zero means that the
  // mount is not below it.
  auto slashesFrom = [&](uint64_t from) {
    uint32_t n = 0;
    for (uint64_t i = from; i < mountPath.size(); ++i)
      if (mountPath[i] == u'/') ++n;
    return n;
  };
  // The root ends in a slash itself, so the general test does not fit it. "/a" gives 1 + 0 = 1 and
  // "/a/b" gives 1 + 1 = 2.
  if (dir.Equals(u"/")) return 1 + slashesFrom(1);
  // The length is tested first because it guards the index. The slash test keeps "/ab" from
  // counting as being below "/a", and the mount at the directory itself scores 0.
  if (mountPath.size() <= dir.size() || mountPath[dir.size()] != u'/') return 0;
  if (!SeqPtr<WCHAR>(mountPath.data(), dir.size()).Equals(dir)) return 0;
  return slashesFrom(dir.size());
}

StrellKroRoot::RoutedPath StrellKroRoot::FindHandler(const RoutedPath& routed) const {
  // Only a route to a readable virtual mount is changed; any other comes back as it was. In its
  // place goes the nearest readable real mount below the path, with Win mounts preferred at equal
  // depth.
  if (!routed.Found() || routed.m_handlerIdx >= m_handlers.size()) return routed;
  const Handler& g = *m_handlers[routed.m_handlerIdx];
  if (!(g.m_mountMode & MountMode::ReadExist) || g.m_kind != ProviderKind::Virtual) return routed;
  const SeqPtr<WCHAR> dir = View(routed.m_fullPath);
  uint64_t other = kNoHandler, win = kNoHandler;
  uint32_t otherScore = 0, winScore = 0;
  for (uint64_t i = 0; i < m_handlers.size(); ++i) {
    const Handler& h = *m_handlers[i];
    if (!(h.m_mountMode & MountMode::ReadExist)) continue;
    if (h.m_kind == ProviderKind::Null || h.m_kind == ProviderKind::Virtual) continue;
    const uint32_t s = Handler::MatchScore(dir, View(h.m_mountPath));
    if (s == 0) continue;
    if (h.m_kind == ProviderKind::Win) {
      // The strict comparison keeps the earliest mount among those of equal depth.
      if (win == kNoHandler || s < winScore) {
        win = i;
        winScore = s;
      }
      // A Win mount at depth 1 cannot be beaten: no score is lower, and a tie with another kind
      // goes to Win.
      if (s == 1) break;
    } else if (other == kNoHandler || s < otherScore) {
      other = i;
      otherScore = s;
    }
  }
  uint64_t chosen = kNoHandler;
  // With Win at 2 and another kind at 2, Win is taken; with Win at 2 and the other at 1, the other
  // one is.
  if (win != kNoHandler && (other == kNoHandler || otherScore >= winScore))
    chosen = win;
  else
    chosen = other;
  if (chosen == kNoHandler) return routed;
  RoutedPath out = routed;
  out.m_handlerIdx = chosen;
  // The query goes to the top of the chosen mount, while m_fullPath still holds the path that was
  // asked for.
  out.m_providerPath = RefPtrConst<QtStr>(new QtStr(u"/"));
  return out;
}

// --- root-owned handles, the new-file table ------------------------------------------------

StrellKroRoot::EmptyDirectory* StrellKroRoot::FindRootOwnedHandle(SeqPtr<unsigned char> handle) const {
  // A root-owned handle is the prefix built in Initialize followed by the key in m_rootHandles.
  // With 3 mounts the prefix is the byte 3, so the bytes 3, 7 look up the key 7. The length test
  // keeps the subtraction below from wrapping.
  const uint64_t n = m_rootHandlePrefix.size();
  if (handle.size() < n || ByteKey(handle.data(), n) != m_rootHandlePrefix) return nullptr;
  auto it = m_rootHandles.find(ByteKey(handle.data() + n, handle.size() - n));
  // The pointer is borrowed from the table's reference, so it must not be kept past the removal of
  // the entry.
  return it == m_rootHandles.end() ? nullptr : it->second.Get();
}

// An entry goes only when it is both unused and expired; one still in use stays however old it is.
// The time is read once, so all entries are judged by the same moment.
void StrellKroRoot::PurgeNewFiles() {
  const uint64_t now = TickCountMs();
  for (auto it = m_newFiles.begin(); it != m_newFiles.end();) {
    if (it->second->m_useCount == 0 && it->second->m_expiry <= now)
      it = m_newFiles.erase(it);
    else
      ++it;
  }
}

// --- path syntax -----------------------------------------------------------------------------

bool StrellKroRoot::IsAbsolutePath(SeqPtr<WCHAR> path) { return KroRootPath::IsAbsolute(path); }

// Puts exactly one slash at the seam: "/a" with "b" and "/a/" with "/b" both give "/a/b". Only one
// leading slash of the name is dropped, and an empty dir gives the name without it, so the result
// is then relative.
RefPtr<QtStr> StrellKroRoot::JoinPath(SeqPtr<WCHAR> dir, SeqPtr<WCHAR> name) {
  RefPtr<QtStr> out(new QtStr(dir));
  if (dir.empty() || dir[dir.size() - 1] == u'/') {
    if (!name.empty() && name[0] == u'/') name = SeqPtr<WCHAR>(name.data() + 1, name.size() - 1);
  } else if (!name.empty()) {
    // A name of just "/" adds nothing: "/a" stays "/a", because no slash is appended here and the
    // name's own is removed below.
    if (!name.Equals(u"/")) out->append(u"/");
    if (name[0] == u'/') name = SeqPtr<WCHAR>(name.data() + 1, name.size() - 1);
  }
  out->append(name);
  return out;
}
