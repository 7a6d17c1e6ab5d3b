// StrellKroRoot: the relay of the answers the root intercepts, root handles
// and the sending of the per-provider batches.
//
// A forwarded request that carries reply ports of a wait record answers
// into that record; an answer is matched to its request by the port it
// arrives on, never by its id. Each pass takes in what every record
// received, applies the record's instructions (wrap a provider handle into
// a root handle, track open handles, keep the new-file table, turn a
// provider's answer into the refusal the root would have given) and relays
// the held logs and then the response to the reply ports of the request as
// the front end sent it.
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "vfs/KroCarriedPort.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/StrellKroRoot.h"

namespace {

using FF = StrellKroRoot::ForwardFlag;

// The instruction's bits are all set (each goes with RespToRoot, and some
// with LogsToRoot).
bool Has(uint32_t flags, uint32_t instruction) { return (flags & instruction) == instruction; }

constexpr uint32_t kNewFileLifeMs = 60000;

}  // namespace

// --- batches ------------------------------------------------------------------------------

void StrellKroRoot::FlushForwardBatches() {
  StrellCtlST* ctl = GetController();
  for (uint64_t i = 0; i < m_forwardBatches.size();) {
    ForwardRequestBatch& b = m_forwardBatches[i];
    // A provider that refuses one batch refuses the later ones too, since
    // nothing runs in between: each provider's batches keep their order.
    if (ctl->TryPutQuantum(&HandlerAt(b.m_handlerIdx).m_outPort, RefPtr<Quantum>(b.m_requests.Get())))
      m_forwardBatches.erase(m_forwardBatches.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

// --- root handles and paths --------------------------------------------------------------------

RefPtr<QtBytes> StrellKroRoot::MakeRootHandle(SeqPtr<unsigned char> providerHandle, uint64_t handlerIdx) const {
  if (handlerIdx >= m_handlers.size()) return nullptr;
  RefPtr<QtBytes> k(new QtBytes);
  datavect<unsigned char>& bytes = k->GetWritable();
  bytes.reserve(m_handleIdxWidth + providerHandle.size());
  for (uint64_t b = 0; b < m_handleIdxWidth; ++b) bytes.push_back(static_cast<unsigned char>((handlerIdx >> (8 * b)) & 0xFF));
  bytes.append(providerHandle.data(), providerHandle.size());
  return k;
}

RefPtrConst<QtStr> StrellKroRoot::ToRootPath(const RefPtrConst<QtStr>& providerPath, uint64_t handlerIdx) const {
  if (handlerIdx >= m_handlers.size()) return nullptr;
  const Handler& h = *m_handlers[handlerIdx];
  if (h.m_mountPath->AsSeq().Equals(u"/")) return providerPath;
  // A relative name (the text of a relative link) means the same under
  // any mount: it stays as it is.
  if (providerPath && !providerPath->empty() && providerPath->AsSeq()[0] != u'/') return providerPath;
  // The root of the mount is the mount point itself, with no "/" after it.
  if (!providerPath || providerPath->AsSeq().Equals(u"/")) return h.m_mountPath;
  RefPtr<QtStr> out(new QtStr(h.m_mountPath->AsSeq()));
  out->append(providerPath->AsSeq());
  return out;
}

void StrellKroRoot::MarkLogsInternal(std::vector<RefPtr<QtKroLog>>& logs) {
  // Log quanta are shared and never changed in place.
  for (RefPtr<QtKroLog>& log : logs)
    if (log && !log->m_internal) log = RefPtr<QtKroLog>(new QtKroLog(log->m_code, log->m_data, true));
}

// --- relaying -----------------------------------------------------------------------------------

void StrellKroRoot::RelayLog(const QtKroRequest& request, const RefPtr<QtKroLog>& log) {
  // A request without a log port wants no logs: whatever the root held for
  // it is dropped.
  if (!request.m_outLog) return;
  if (!PutThroughCarried(*this, request.m_outLog.GetRef(), log) && !GetController()->HasInput(&m_inEof))
    FlushForwardBatches();
}

void StrellKroRoot::RelayResponse(const QtKroRequest& request, const RefPtr<QtKroResponse>& response) {
  if (!PutThroughCarried(*this, request.m_outResponse.GetRef(), response) && !GetController()->HasInput(&m_inEof))
    FlushForwardBatches();
}

void StrellKroRoot::DropWaitResponse(uint64_t index) {
  // The record's in-ports unlink themselves and leave the root's port list.
  m_waitResponses.erase(m_waitResponses.begin() + static_cast<std::ptrdiff_t>(index));
}

// --- one pass ---------------------------------------------------------------------------------

void StrellKroRoot::ProcessResponse() {
  StrellCtlST* ctl = GetController();
  for (uint64_t i = 0; i < m_waitResponses.size();) {
    WaitResponse& w = *m_waitResponses[i];
    const QtKroRequest& request = w.m_request.GetRef();

    if (w.m_flags & FF::LogsToRoot) {
      InPort* logPort[] = {&w.m_logPort};
      while (RefPtr<Quantum> q = ctl->GetQuantum(logPort, 1)) {
        RefPtr<QtKroLog> log(q.DynCast<QtKroLog>());
        if (!log) continue;
        // Logs of the root's own requests pass while nothing is held before
        // them; the others wait for the response, which may mark them internal.
        if (log->m_internal && w.m_logs.empty())
          RelayLog(request, log);
        else
          w.m_logs.push_back(log);
      }
    }

    RefPtr<QtKroResponse> r;
    InPort* responsePort[] = {&w.m_responsePort};
    if (RefPtr<Quantum> q = ctl->GetQuantum(responsePort, 1))
      r = RefPtr<QtKroResponse>(q.DynCast<QtKroResponse>());
    if (!r) {
      // The provider's reply port is gone with the provider: the request
      // will never be answered, and its held logs go with the record.
      if (ctl->IsLinked(&w.m_responsePort))
        ++i;
      else
        DropWaitResponse(i);
      continue;
    }

    RelayResult out;
    switch (r->m_type) {
      case KroResponseType::Status: ProcessStatus(w, r.GetRef(), out); break;
      case KroResponseType::Handle: ProcessHandle(w, r.GetRef(), out); break;
      case KroResponseType::Names:
        if (Has(w.m_flags, FF::ReadDirHandle | FF::RespToRoot)) ProcessReadDirHandle(w, r.GetRef(), out);
        break;
      case KroResponseType::Attrs:
        if (Has(w.m_flags, FF::MountRootAttrs | FF::RespToRoot)) ProcessMountRootAttrs(w, r.GetRef(), out);
        if (request.m_type == KroRequestType::Stat) RefreshNewFile(w, 0);
        break;
      case KroResponseType::Name:
        if (Has(w.m_flags, FF::PrefixMountPath | FF::RespToRoot)) {
          if (const QtKroName* name = r->m_content.DynCast<QtKroName>()) {
            // A real path asked with a trailing "/" (only a folder may
            // answer it) names the folder without it, as every other one.
            RefPtrConst<QtStr> named = name->m_fileName;
            if (request.m_type == KroRequestType::RealPath && named && named->size() > 1 &&
                named->AsSeq().back() == u'/')
              named = RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(named->AsSeq().data(), named->size() - 1)));
            out.content = RefPtrConst<QuantumS>(new QtKroName(
                ToRootPath(named, w.m_handlerIdx),
                request.m_type == KroRequestType::RealPath ? RealPathAttrs(w, name->m_attrs) : name->m_attrs));
          }
        }
        if (request.m_type == KroRequestType::ReadLink || request.m_type == KroRequestType::RealPath)
          RefreshNewFile(w, 0);
        break;
      case KroResponseType::CheckFileReply:
        if (request.m_type == KroRequestType::CheckFileName) RefreshNewFile(w, 0);
        break;
      case KroResponseType::SpaceAvailReply:
        if (request.m_type == KroRequestType::SpaceAvail) RefreshNewFile(w, 0);
        break;
      case KroResponseType::StatvfsReply:
        if (request.m_type == KroRequestType::Statvfs) RefreshNewFile(w, 0);
        break;
      default: break;
    }
    // Whatever the answer, the request's hold on new-file entries ends.
    if (Has(w.m_flags, FF::HoldsNewFiles | FF::RespToRoot) && w.m_param) {
      for (RefPtr<NewFile>& f : w.m_param->m_newFileRefs)
        if (f && f->m_useCount) --f->m_useCount;
    }
    if (out.content && !out.response)
      out.response = RefPtr<QtKroResponse>(new QtKroResponse(r->m_id, r->m_type, out.content));

    // The held logs go first, then the response.
    for (RefPtr<QtKroLog>& log : w.m_logs) RelayLog(request, log);
    w.m_logs.clear();
    if (!out.suppress) {
      if (w.m_flags & FF::LogsToRoot) {
        // Later logs of this request go straight to the front end.
        if (request.m_outLog)
          ctl->RedirectInPort(&w.m_logPort, request.m_outLog.Get());
        else
          ctl->RemoveInPort(&w.m_logPort);
      }
      RelayResponse(request, out.response ? out.response : r);
    }
    DropWaitResponse(i);
  }
}

void StrellKroRoot::RefreshNewFile(WaitResponse& w, uint32_t slot) {
  if (!Has(w.m_flags, FF::HoldsNewFiles | FF::RespToRoot) || !w.m_param) return;
  if (RefPtr<NewFile>& f = w.m_param->m_newFileRefs[slot]) f->m_expiry = TickCountMs() + kNewFileLifeMs;
}

// --- statuses --------------------------------------------------------------------------------

RefPtr<QtKroLog> StrellKroRoot::MakeOpenFailureLog(const WaitResponse& w) const {
  const QtKroRequest& request = w.m_request.GetRef();
  const QtKroOpen* open = KroCast<QtKroOpen>(request);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure), 12);
  log.AddParameters();
  RefPtr<QtStr> path = SanitizePath(open && open->m_fileName ? open->m_fileName->AsSeq() : SeqPtr<WCHAR>());
  log.AddPath(path->AsSeq());
  log.AddOpenFlags(open ? open->m_flags : 0);
  log.AddDesiredAccess(open ? open->m_desiredAccess : 0);
  log.AddStatusCode(static_cast<uint32_t>(KroStatusCode::PermissionDenied));
  AddHandlerGroup(log, w.m_handlerIdx);
  log.AddResultText(w.m_param && w.m_param->m_deniedText ? w.m_param->m_deniedText->AsSeq() : SeqPtr<WCHAR>());
  return log.MakeQuantum(request.m_internal);
}

void StrellKroRoot::ProcessStatus(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  const QtKroStatus* status = r.m_content.DynCast<QtKroStatus>();
  const KroStatusCode code = status ? status->m_statusCode : KroStatusCode::OpUnsuccessful;
  const uint32_t f = w.m_flags;
  ProcessParam* p = w.m_param.Get();
  const KroRequestType type = w.m_request->m_type;
  auto deny = [&](std::initializer_list<RefPtr<QtKroLog>> logs) {
    MarkLogsInternal(w.m_logs);
    for (const RefPtr<QtKroLog>& l : logs)
      if (l) w.m_logs.push_back(l);
    out.content = RefPtrConst<QuantumS>(KroStatusFromCode(static_cast<uint32_t>(KroStatusCode::PermissionDenied)));
  };

  if (Has(f, FF::UseStoredResponse | FF::RespToRoot)) {
    if (p) out.response = p->m_storedResponse;
    return;
  }
  if (Has(f, FF::MountRootAttrs | FF::RespToRoot)) {
    ProcessMountRootAttrs(w, r, out);
    return;
  }
  if (Has(f, FF::ProbeEmptyDir | FF::Internal | FF::RespToRoot)) {
    ProcessProbeEmptyDir(w, r, out);
    return;
  }
  switch (code) {
    case KroStatusCode::Ok: {
      if (Has(f, FF::CloseHandle | FF::RespToRoot)) {
        if (!p || !p->m_openHandle)
          throw Exit(ErrCls::Strell, 0, u"StrellKroRoot: Invalid parameter supplied with CloseHandle instruction");
        m_openHandles.erase(KeyOf(p->m_openHandle->m_handle->GetData()));
      }
      const uint64_t now = TickCountMs();
      if (Has(f, FF::HoldsNewFiles | FF::RespToRoot) && p) {
        if (type == KroRequestType::Close) {
          // The record keeps the close as the client sent it: with the root handle.
          if (const QtKroClose* c = KroCast<QtKroClose>(w.m_request.GetRef())) {
            auto it = c->m_handle ? m_newFileHandles.find(KeyOf(c->m_handle->GetData())) : m_newFileHandles.end();
            if (it != m_newFileHandles.end()) {
              if (it->second->m_newFile) {
                if (it->second->m_newFile->m_useCount) --it->second->m_newFile->m_useCount;
                it->second->m_newFile->m_expiry = now + kNewFileLifeMs;
              }
              m_newFileHandles.erase(it);
            }
          }
        } else if (type == KroRequestType::SetStat || type == KroRequestType::FileCopy) {
          if (p->m_newFileRefs[0]) p->m_newFileRefs[0]->m_expiry = now + kNewFileLifeMs;
        } else if (type == KroRequestType::Remove || type == KroRequestType::RmDir ||
                   type == KroRequestType::Rename) {
          if (p->m_newFileRefs[0]) p->m_newFileRefs[0]->m_expiry = 0;
          // A rename of an object not created here over one that was: the
          // target is no new file any more.
          if (type == KroRequestType::Rename && !Has(f, FF::RegisterNewFile | FF::RespToRoot) && p->m_newFileRefs[1])
            p->m_newFileRefs[1]->m_expiry = 0;
        }
      }
      if (Has(f, FF::RegisterNewFile | FF::RespToRoot) && p &&
          (type == KroRequestType::MkDir || type == KroRequestType::Rename || type == KroRequestType::Link ||
           type == KroRequestType::FileCopy)) {
        const uint32_t k = (type == KroRequestType::Rename || type == KroRequestType::FileCopy) ? 1 : 0;
        if (Has(f, FF::HoldsNewFiles | FF::RespToRoot) && p->m_newFileRefs[k]) {
          p->m_newFileRefs[k]->m_expiry = now + kNewFileLifeMs;
          TakeIdentity(p->m_newFileRefs[k].GetRef());
        } else if (p->m_newFullPath) {
          RefPtr<NewFile>& entry = m_newFiles[KeyOf(p->m_newFullPath->AsSeq())];
          if (!entry) {
            entry = RefPtr<NewFile>(new NewFile);
            entry->m_path = p->m_newFullPath;
          }
          entry->m_expiry = now + kNewFileLifeMs;
          TakeIdentity(entry.GetRef());
        }
      }
      break;
    }
    case KroStatusCode::Eof:
      if (Has(f, FF::ReadDirHandle | FF::RespToRoot)) ProcessReadDirHandle(w, r, out);
      break;
    case KroStatusCode::NoSuchFile:
      if (Has(f, FF::DenyOpenIfMissing | FF::LogsToRoot | FF::RespToRoot)) deny({MakeOpenFailureLog(w)});
      break;
    case KroStatusCode::PermissionDenied:
      if (Has(f, FF::EmptyDirIfDenied | FF::LogsToRoot | FF::RespToRoot)) ProcessEmptyDirIfDenied(w, r, out);
      break;
    case KroStatusCode::OpUnsupported:
      if (Has(f, FF::FailIfUnsupported | FF::LogsToRoot | FF::RespToRoot) && p) {
        MarkLogsInternal(w.m_logs);
        if (p->m_unsupportedLog) w.m_logs.push_back(p->m_unsupportedLog);
        out.content = p->m_unsupportedStatus;
      }
      if (Has(f, FF::EmulateIfUnsupported | FF::LogsToRoot | FF::RespToRoot) && p && p->m_emulator) {
        // The provider does not serve it: an emulator does, on the same
        // mount, and answers the client in place of this answer. The
        // provider's logs of the refused attempt are the system's own.
        MarkLogsInternal(w.m_logs);
        for (RefPtr<QtKroLog>& log : w.m_logs) RelayLog(w.m_request.GetRef(), log);
        w.m_logs.clear();
        // The emulator's answer comes back here only where a new file must
        // be registered; the hold on new-file entries ends with this answer.
        const uint32_t again = Has(f, FF::RegisterNewFile | FF::RespToRoot) ? (FF::RegisterNewFile | FF::RespToRoot) : 0;
        RefPtr<ProcessParam> param(p);
        if (again) {
          RefPtr<ProcessParam> copy(new ProcessParam);
          copy->m_newFullPath = p->m_newFullPath;
          param = copy;
        }
        StartEmulator(p->m_emulator->m_handlerIdx, p->m_emulator->m_handlerIdx, w.m_request, p->m_emulator->m_content,
                      again, again ? param : nullptr);
        out.suppress = true;
      }
      break;
    case KroStatusCode::FileAlreadyExists:
      if (Has(f, FF::DenyOpenIfExists | FF::LogsToRoot | FF::RespToRoot)) {
        deny({MakeOpenFailureLog(w)});
      } else if (p && (Has(f, FF::DenyIfExists | FF::LogsToRoot | FF::RespToRoot) ||
                       Has(f, FF::DenyCopyIfExists | FF::LogsToRoot | FF::RespToRoot))) {
        deny({Has(f, FF::DenyIfExists) ? p->m_existsLog : nullptr,
              Has(f, FF::DenyCopyIfExists) ? p->m_copyExistsLog : nullptr});
      }
      break;
    case KroStatusCode::ReqPathTypeMismatch:
      if (Has(f, FF::DenyIfTypeMismatch | FF::LogsToRoot | FF::RespToRoot) && p) deny({p->m_mismatchLog});
      break;
    default: break;
  }
}

// --- handles -----------------------------------------------------------------------------------

void StrellKroRoot::ProcessHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out) {
  const uint32_t f = w.m_flags;
  const QtKroHandle* reply = r.m_content.DynCast<QtKroHandle>();
  ProcessParam* p = w.m_param.Get();
  if (Has(f, FF::WrapHandle | FF::RespToRoot) && reply) {
    RefPtr<QtBytes> k = MakeRootHandle(reply->m_handle ? reply->m_handle->GetData() : SeqPtr<unsigned char>(),
                                       w.m_handlerIdx);
    out.content = RefPtrConst<QuantumS>(new QtKroHandle(k, reply->m_createdNewFile));
    if (Has(f, FF::TrackFileHandle | FF::WrapHandle | FF::RespToRoot)) {
      RefPtr<FileHandle> fh(new FileHandle);
      fh->m_handle = k;
      fh->m_textMode = p && p->m_textMode;
      fh->m_appendMode = p && p->m_appendMode;
      m_openHandles[KeyOf(k->GetData())] = RefPtr<Handle>(fh.Get());
    } else if (Has(f, FF::TrackDirHandle | FF::WrapHandle | FF::RespToRoot)) {
      ProcessTrackDirHandle(w, r, out);
    }
    const KroRequestType type = w.m_request->m_type;
    if (Has(f, FF::RegisterNewFile | FF::RespToRoot) && p &&
        (type == KroRequestType::Open || type == KroRequestType::OpenDir)) {
      RefPtr<NewFile> entry;
      if (Has(f, FF::HoldsNewFiles | FF::RespToRoot)) {
        entry = p->m_newFileRefs[0];
      } else if (type == KroRequestType::Open && reply->m_createdNewFile && p->m_newFullPath) {
        RefPtr<NewFile>& slot = m_newFiles[KeyOf(p->m_newFullPath->AsSeq())];
        if (!slot) {
          slot = RefPtr<NewFile>(new NewFile);
          slot->m_path = p->m_newFullPath;
        }
        TakeIdentity(slot.GetRef());
        entry = slot;
      }
      if (entry) {
        ++entry->m_useCount;
        RefPtr<NewFileHandle> nfh(new NewFileHandle);
        nfh->m_handle = k;
        nfh->m_newFile = entry;
        m_newFileHandles[KeyOf(k->GetData())] = nfh;
      }
    }
  } else if (Has(f, FF::ProbeEmptyDir | FF::Internal | FF::RespToRoot)) {
    ProcessProbeEmptyDir(w, r, out);
  }
}
