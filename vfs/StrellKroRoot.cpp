// StrellKroRoot: construction, the run order and the ordered shutdown.
#include "vfs/StrellKroRoot.h"

#include <exception>

#include "base/ThreadObject.h"
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/ev/StrellKroEvHelper.h"

namespace {

RefPtrConst<QtKroName> DotName(const WCHAR* name) {
  return RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(name, WideStrLen(name)))),
                                              KroDirAttrs()));
}

}  // namespace

StrellKroRoot::StrellKroRoot()
    : m_inInit(this),
      m_inRequests(this),
      m_inKroEof(this),
      m_inEof(this),
      m_outUpload(this),
      m_inErrors{AutoInPort<QtError>(this), AutoInPort<QtError>(this), AutoInPort<QtError>(this),
                 AutoInPort<QtError>(this)},
      m_outNotifyTransfer(this),
      m_outNotifyRename(this),
      m_outNotifyRemove(this),
      m_outKroEof(this),
      m_outEof{AutoOutPort<QtEof>(this), AutoOutPort<QtEof>(this)},
      m_homePath(new QtStr(u"/")) {
  m_dotNames[0] = DotName(u".");
  m_dotNames[1] = DotName(u"..");
}

StrellKroRoot::~StrellKroRoot() {
  // Wait records and placeholders own in-ports of this component: they go
  // before the component's port lists.
  m_waitResponses.clear();
  m_placeTransfer.reset();
  m_placeRename.reset();
  m_placeRemove.reset();
}

RefPtrConst<QtStr> StrellKroRoot::GetModuleName() const {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroRoot"));
  return name;
}

uint64_t StrellKroRoot::TickCountMs() const { return GetTickCount64Compat(); }

StrellKroRoot::Handler& StrellKroRoot::HandlerAt(uint64_t index) const {
  KRO_ENSURE(index < m_handlers.size(), "ncvector<class StrellKroRoot::Handler>::operator []");
  return *m_handlers[index];
}

// --- the component body --------------------------------------------------------------

void StrellKroRoot::Run() {
  try {
    if (Initialize()) ProcessRequests();
    Cleanup();
  } catch (WException&) {
    // Bring the file system down in order anyway, then end with the error.
    try {
      Cleanup();
    } catch (std::exception&) {
    }
    throw;
  }
}

// --- clean-up ----------------------------------------------------------------------------

void StrellKroRoot::Cleanup() {
  StrellCtlST* ctl = GetController();

  // 1. No more input from the front end.
  InPort* input[] = {&m_inInit, &m_inRequests, &m_inKroEof};
  ctl->UnlinkAndClear(input, 3);

  // 2. Batches that never left are dropped unanswered.
  m_forwardBatches.clear();

  // 3. Open virtual directories are reported closed.
  while (!m_rootHandles.empty()) {
    RefPtr<EmptyDirectory> dir = m_rootHandles.begin()->second;
    m_rootHandles.erase(m_rootHandles.begin());
    if (!dir || !dir->m_logReplyPort) continue;
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::CloseSuccess), 4);
    log.AddParameters();
    log.AddPath(dir->m_path ? dir->m_path->AsSeq() : SeqPtr<WCHAR>());
    log.AddStr(u"type", u"EmptyDirectory", 0);
    log.AddHow(u"ByCleanup");
    SendLog(dir->m_logReplyPort, dir->m_internal, log);
  }

  // 4. Every started provider sees the end of requests.
  PutQuantum(m_outKroEof, RefPtr<QtKroEof>(new QtKroEof));

  // 5. Nothing more is relayed to the upload tracker or the front end.
  ctl->RemoveOutPort(&m_outNotifyTransfer);
  ctl->RemoveOutPort(&m_outNotifyRename);
  ctl->RemoveOutPort(&m_outNotifyRemove);
  ctl->RemoveOutPort(&m_outUpload);
  // Without the upload tracker (initialisation ended early), the notices of
  // providers that started are dropped rather than left to fill a port
  // nobody reads.
  for (InPort* p : {static_cast<InPort*>(m_placeTransfer.get()), static_cast<InPort*>(m_placeRename.get()),
                    static_cast<InPort*>(m_placeRemove.get())})
    if (p) ctl->UnlinkAndClear(p);

  // 6. Wait for the providers and the upload tracker, relaying their errors
  // and the last answers of intercepted requests.
  bool abortPassed = false;
  auto relayErrors = [&](InPort* const* ports, uint64_t count) {
    while (RefPtr<Quantum> q = ctl->GetQuantum(ports, count)) {
      QtError* e = q.DynCast<QtError>();
      if (!e) continue;
      if (e->m_cls == ErrCls::Kro && e->m_code == 0xFFFFFFFFu) continue;  // a provider whose init said no
      PutQuantum(GetErrorOutPort(), RefPtr<QtError>(e));
    }
  };
  InPort* errors[] = {&m_inErrors[kErrEmulators], &m_inErrors[kErrProviders], &m_inErrors[kErrHelpers],
                      &m_inErrors[kErrUpload]};
  datavect<InPort*> waitList;
  for (;;) {
    waitList.clear();
    if (!abortPassed) waitList.push_back(&m_inEof);
    for (InPort* p : errors) waitList.push_back(p);
    for (const std::unique_ptr<WaitResponse>& w : m_waitResponses) {
      if (w->m_flags & ForwardFlag::RespToRoot) waitList.push_back(&w->m_responsePort);
      if (w->m_flags & ForwardFlag::LogsToRoot) waitList.push_back(&w->m_logPort);
    }
    if (!ctl->HasInput(waitList.p_, waitList.size())) {
      if (!ctl->IsLinked(&m_inErrors[kErrProviders]) && !ctl->IsLinked(&m_inErrors[kErrUpload])) break;
      ctl->AddExitChild();
      ctl->WaitInPort(waitList);
    }
    if (!abortPassed && ctl->HasInput(&m_inEof)) {
      PutQuantum(m_outEof[0], RefPtr<QtEof>(new QtEof));
      ctl->UnlinkAndClear(&m_inEof);
      abortPassed = true;
    }
    relayErrors(errors, 4);
    ProcessResponse();
  }

  // 7. The remaining error ports close.
  InPort* closing[] = {&m_inEof, &m_inErrors[kErrEmulators], &m_inErrors[kErrProviders], &m_inErrors[kErrUpload]};
  ctl->UnlinkAndClear(closing, 4);

  // 8-9. The helpers end last.
  PutQuantum(m_outEof[1], RefPtr<QtEof>(new QtEof));
  InPort* helpers[] = {&m_inErrors[kErrHelpers]};
  for (;;) {
    relayErrors(helpers, 1);
    if (!ctl->IsLinked(&m_inErrors[kErrHelpers])) break;
    ctl->AddExitChild();
    ctl->WaitInPort(helpers, 1);
  }
}
