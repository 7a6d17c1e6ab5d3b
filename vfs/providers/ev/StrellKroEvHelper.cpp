#include "vfs/providers/ev/StrellKroEvHelper.h"

#include "base/ErrCls.h"
#include "base/TextConv.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellDeMultiplexer.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellMultiplexer.h"
#include "fsproto/KroEnums.h"
#include "platform/WinError.h"
#include "vfs/KroLog.h"

namespace {

constexpr uint64_t kPipeBufferSize = 0x4000;

// The query side: every request becomes one frame of the multiplexer
// stream (grouped like the front end's output, no merged bytes).
class EvMultiplexer : public StrellMultiplexer {
 public:
  EvMultiplexer() : StrellMultiplexer(1, 0), m_requestIn(this) {}
  AutoInPort<QtKroEvRequest> m_requestIn;
};

// The answer side: frames above the limit end the stream; each decoded
// response goes on the one data out-port. A text of the handler's that is
// not UTF-8 keeps its bad bytes as the units 0xDC00 + byte: replaced by
// U+FFFD, the name `x\xff` would read as `x<U+FFFD>`, another file's. So
// kept, such a name is one the providers leave out or refuse.
class EvDeMultiplexer : public StrellDeMultiplexer {
 public:
  EvDeMultiplexer() : StrellDeMultiplexer(StrellKroEvHelper::kMaxFrameSize), m_responseOut(this) {
    m_keepBadUtf8 = true;
  }
  AutoOutPort<QtKroEvResponse> m_responseOut;
};

const RefPtrConst<QtStr>& HelperName() {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroEvHelper"));
  return name;
}

SeqPtr<WCHAR> TextOf(const RefPtr<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

// The error of a pipe component that is the ordinary end of a session: the
// event handler closed its end of a pipe.
bool IsBrokenPipe(const QtError& e) {
  return e.m_cls == ErrCls::WinApi && e.m_code == ERROR_BROKEN_PIPE;
}

}  // namespace

StrellKroEvHelper::StrellKroEvHelper(uint64_t timeoutMs, RefPtr<QtOutPort<QtKroLog>> logPort)
    : m_eofIn(this),
      m_queryHandleIn(this),
      m_answerHandleIn(this),
      m_errorIn(this),
      m_responseIn(this),
      m_pipeEndIn(this),
      m_eofOut(this),
      m_requestOut(this),
      m_abortOut(this),
      m_timeoutMs(timeoutMs),
      m_logPort(std::move(logPort)) {}

StrellKroEvHelper::~StrellKroEvHelper() {
  // The provider records own ports of this component: they go first.
  m_providers.clear();
}

void StrellKroEvHelper::AddProvider(StrellCtlST& ctl, OutPort& requestOut, InPort& responseIn) {
  std::unique_ptr<Provider> p(new Provider);
  AddInPort(&p->in);
  AddOutPort(&p->out);
  StrellLinks links;
  links.Add(&requestOut, &p->in);
  links.Add(&p->out, &responseIn);
  ctl.AddLinks(links);
  m_providers.push_back(std::move(p));
}

bool StrellKroEvHelper::NextPacketId(const std::map<uint32_t, EvInFlight>& inFlight, uint32_t& id) {
  if (inFlight.empty()) {
    id = 0;
    return true;
  }
  const uint32_t smallest = inFlight.begin()->first;
  const uint32_t largest = inFlight.rbegin()->first;
  if (largest != 0xFFFFFFFFu) {
    id = largest + 1;
    return true;
  }
  if (smallest == 0) return false;
  id = smallest - 1;
  return true;
}

void StrellKroEvHelper::Run() {
  if (RunSetup()) RunMain();
}

bool StrellKroEvHelper::RunSetup() {
  StrellCtlST* ctl = GetController();
  InPort* ports[] = {&m_eofIn, &m_queryHandleIn, &m_answerHandleIn};
  for (;;) {
    if (m_querySide && m_answerSide) return true;
    ctl->WaitInPort(ports, 3);
    if (ctl->HasInput(&m_eofIn)) {
      PutQuantum(m_eofOut, ctl->GetQuantum(ports, 1));
      return false;
    }
    if (!m_querySide && ctl->HasInput(&m_queryHandleIn)) {
      InPort* p = &m_queryHandleIn;
      SetUpQuerySide(RefPtr<QtHandle>(ctl->GetQuantum(&p, 1).DynCast<QtHandle>()));
    }
    if (!m_answerSide && ctl->HasInput(&m_answerHandleIn)) {
      InPort* p = &m_answerHandleIn;
      SetUpAnswerSide(RefPtr<QtHandle>(ctl->GetQuantum(&p, 1).DynCast<QtHandle>()));
    }
  }
}

void StrellKroEvHelper::SetUpQuerySide(const RefPtr<QtHandle>& handle) {
  StrellCtlST* ctl = GetController();
  auto* mux = new EvMultiplexer;
  {
    StrellLinks links;
    links.Add(&mux->GetErrorOutPort(), &m_errorIn);
    links.Add(&m_requestOut, &mux->m_requestIn);
    links.Add(&m_eofOut, &mux->m_eofIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(mux), u"multiplexer", links, ComponentRole::Dependent);
  }
  auto* writer = new StrellHandleWriter(kPipeBufferSize);
  {
    StrellLinks links;
    links.Add(&writer->GetErrorOutPort(), &mux->m_errorIn);
    links.Add(&mux->m_framesOut, &writer->m_bytesIn);
    links.Add(&mux->m_eofOut, &writer->m_eofIn);
    links.Add(&m_abortOut, &writer->m_abortIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(writer), u"pipeWriter", links, ComponentRole::Dependent);
  }
  ctl->Deliver(&writer->m_handleIn, RefPtr<Quantum>(handle.Get()));
  m_querySide = true;
}

void StrellKroEvHelper::SetUpAnswerSide(const RefPtr<QtHandle>& handle) {
  StrellCtlST* ctl = GetController();
  auto* demux = new EvDeMultiplexer;
  {
    StrellLinks links;
    links.Add(&demux->GetErrorOutPort(), &m_errorIn);
    links.Add(&demux->m_responseOut, &m_responseIn);
    links.Add(&demux->m_eofOut, &m_pipeEndIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(demux), u"demultiplexer", links, ComponentRole::Dependent);
  }
  auto* reader = new StrellHandleReader(kPipeBufferSize);
  {
    StrellLinks links;
    links.Add(&reader->GetErrorOutPort(), &demux->m_errorIn);
    links.Add(&reader->m_dataOut, &demux->m_bytesIn);
    links.Add(&reader->m_eofOut, &demux->m_eofIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(reader), u"pipeReader", links, ComponentRole::Dependent);
  }
  ctl->Deliver(&reader->m_handleIn, RefPtr<Quantum>(handle.Get()));
  m_answerSide = true;
}

void StrellKroEvHelper::RunMain() {
  StrellCtlST* ctl = GetController();
  InPort* fixed[] = {&m_eofIn, &m_errorIn, &m_responseIn, &m_pipeEndIn};
  InPort* endPorts[] = {&m_errorIn, &m_pipeEndIn, &m_eofIn};
  datavect<InPort*> providerPorts;
  for (std::unique_ptr<Provider>& p : m_providers) providerPorts.push_back(&p->in);
  OutPort* requestOut[] = {&m_requestOut};

  for (;;) {
    // 1. Wait; with a request held, for room on the query side instead of
    // for more requests.
    if (m_held && GetController()->TryPutQuantum(&m_requestOut, RefPtr<Quantum>(m_held.Get()))) m_held.Reset();
    if (m_timeoutMs != 0 && !m_inFlight.empty()) {
      uint64_t oldest = ~uint64_t(0);
      for (const auto& [id, f] : m_inFlight)
        if (f.sentTick < oldest) oldest = f.sentTick;
      if (Now() - oldest >= m_timeoutMs) {
        ncwstring reason(u"The event handler did not answer a request within ");
        AppendDecimal(reason, m_timeoutMs / 1000);
        reason.append(u" seconds.");
        return EndSession(reason.AsSeq());
      }
      ctl->AddTimer(oldest + m_timeoutMs, TimerType::Soft);
    }
    if (m_held)
      ctl->WaitInPort(fixed, 4, nullptr, 0, requestOut, 1);
    else
      ctl->WaitInPort(fixed, 4, providerPorts.p_, providerPorts.size(), nullptr, 0);

    // 2. Responses go back to their providers.
    RouteResponses();

    // 3-4. New requests, unless one is still held.
    if (m_held && GetController()->TryPutQuantum(&m_requestOut, RefPtr<Quantum>(m_held.Get()))) m_held.Reset();
    if (!m_held && !TakeRequests())
      return EndSession(u"StrellKroEvHelper: Unable to allocate a free packet ID");

    // 6. The end of the session.
    if (ctl->HasInput(endPorts, 3)) break;
  }

  // The root's end of service is the normal end; the handler leaving first
  // or failing is told in the log.
  if (ctl->HasInput(&m_eofIn)) {
    // With nothing in flight the handler has read every request, so the
    // query pipe closes after the last byte; otherwise it may never read
    // again and what it has not taken is dropped.
    if (m_inFlight.empty())
      PutQuantum(m_eofOut, RefPtr<QtEof>(new QtEof));
    else
      PutQuantum(m_abortOut, RefPtr<QtAbort>(new QtAbort));
    return;
  }
  InPort* errorIn = &m_errorIn;
  if (RefPtr<Quantum> q = ctl->GetQuantum(&errorIn, 1)) {
    QtError* e = q.DynCast<QtError>();
    if (!e || IsBrokenPipe(*e)) return EndSession(u"The event handler closed its pipe.");
    ncwstring reason(u"The event pipe failed: ");
    reason.append(TextOf(e->m_desc));
    return EndSession(reason.AsSeq());
  }
  EndSession(u"The event handler closed its pipe.");
}

void StrellKroEvHelper::RouteResponses() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_responseIn;
  while (RefPtr<Quantum> q = ctl->GetQuantum(&in, 1)) {
    QtKroEvResponse* r = q.DynCast<QtKroEvResponse>();
    if (!r) continue;
    auto it = m_inFlight.find(r->m_id);
    if (it == m_inFlight.end()) {
      LogStrayResponse(r->m_id);
      continue;
    }
    const EvInFlight f = it->second;
    m_inFlight.erase(it);
    if (f.providerIdx >= m_providers.size()) continue;
    RefPtr<QtKroEvResponse> back(new QtKroEvResponse(f.requestId, r->m_type, r->m_content, r->m_auxInfos));
    PutQuantum(m_providers[f.providerIdx]->out, back);
  }
}

bool StrellKroEvHelper::TakeRequests() {
  StrellCtlST* ctl = GetController();
  datavect<InPort*> ports;
  for (std::unique_ptr<Provider>& p : m_providers) ports.push_back(&p->in);
  for (;;) {
    uint64_t index = 0;
    RefPtr<Quantum> q = ctl->GetQuantum(ports.p_, ports.size(), &index);
    if (!q) return true;
    QtKroEvRequest* request = q.DynCast<QtKroEvRequest>();
    KRO_ENSURE(request != nullptr, "StrellKroEvHelper::Run_Main");
    uint32_t id = 0;
    if (!NextPacketId(m_inFlight, id)) return false;
    m_inFlight[id] = EvInFlight{request->m_id, index, Now()};
    RefPtr<QtKroEvRequest> numbered(new QtKroEvRequest(request->m_index, id, request->m_type, request->m_content));
    if (!GetController()->TryPutQuantum(&m_requestOut, RefPtr<Quantum>(numbered.Get()))) {
      m_held = numbered;
      return true;
    }
  }
}

void StrellKroEvHelper::SendLog(const KroLog& log) {
  // A port of its own, linked like the carried one, for this one record.
  AutoOutPort<QtKroLog> out(this);
  GetController()->LinkOutPort(&out, m_logPort.Get());
  PutQuantum(out, log.MakeQuantum(false));
}

void StrellKroEvHelper::EndSession(SeqPtr<WCHAR> reason) {
  // What the handler has not taken yet is dropped and the query pipe closed.
  PutQuantum(m_abortOut, RefPtr<QtAbort>(new QtAbort));
  if (!m_logPort) return;
  KroLog log(HelperName(), nullptr, nullptr, static_cast<uint32_t>(KroLogCode::OtherFailure),
             u"The event handler's session ended.", 0, 3);
  log.AddParameters();
  log.AddResultText(reason);
  SendLog(log);
}

void StrellKroEvHelper::LogStrayResponse(uint32_t packetId) {
  // One record for the first few, then at each power of two, so that a
  // handler that sends nothing else cannot flood the log.
  ++m_strayResponses;
  if (m_strayResponses > 8 && (m_strayResponses & (m_strayResponses - 1)) != 0) return;
  if (!m_logPort) return;
  KroLog log(HelperName(), nullptr, nullptr, static_cast<uint32_t>(KroLogCode::OtherFailure),
             u"A response of the event handler was dropped.", 0, 4);
  log.AddParameters();
  ncwstring text(u"Received a response with unrecognized packet ID ");
  AppendDecimal(text, packetId);
  text.append(u" (");
  AppendDecimal(text, m_strayResponses);
  text.append(u" so far).");
  log.AddResultText(text.AsSeq());
  SendLog(log);
}
