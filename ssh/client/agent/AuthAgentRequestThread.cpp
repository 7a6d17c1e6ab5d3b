/*
 * Runs one agent request on its own thread and turns the outcome into a result that the caller
 * shares. StartRequest fills in the thread object and starts it; Body sets up a private controller
 * with two components, one that talks to the agent and one that keeps the first reply and the
 * first error, and maps these to a state once the controller has run. The done event is what
 * orders the two threads: the result's fields are written before it is signalled and have to be
 * read after it.
 */
#include "ssh/client/agent/AuthAgentRequestThread.h"

#include <exception>

#include "base/TextConv.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "ssh/client/agent/StrellAuthAgentRequest.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"

namespace SshClient::AuthAgent {

namespace {

using WStr = basic_ncstring<WCHAR>;

bool IsTrimmed(WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// Collects what the request component hands out: its reply and its error.
class Collector : public StrellComponent {
 public:
  Collector() : m_replyIn(this), m_errorIn(this) {}
  // Goes on taking quanta after the first one, until the wait ends with WaitAbandoned, which is
  // the normal end here and not a failure.
  void Run() override {
    StrellCtlST* ctl = GetController();
    for (;;) {
      InPort* ins[2] = {&m_replyIn, &m_errorIn};
      RefPtr<Quantum> q;
      try {
        q = ctl->WaitQuantum(ins, 2);
      } catch (const WaitAbandoned&) {
        return;
      }
      if (RefPtr<QtAuthAgentPacket> p = q.DynCast<QtAuthAgentPacket>()) {
        if (!*m_replyOutTo) *m_replyOutTo = p;
      } else if (RefPtr<QtError> e = q.DynCast<QtError>()) {
        if (!*m_errorOutTo) *m_errorOutTo = e;
      }
    }
  }
  AutoInPort<QtAuthAgentPacket> m_replyIn;
  AutoInPort<QtError> m_errorIn;
  // Run dereferences both without a check, so they have to be set before the controller runs and
  // point to storage that outlives it.
  RefPtr<QtAuthAgentPacket>* m_replyOutTo = nullptr;
  RefPtr<QtError>* m_errorOutTo = nullptr;
};

}  // namespace

RequestResult::RequestResult()
    : m_done(QtHandle::Create(CreateManualResetEventOrThrow())),
      m_abandon(QtHandle::Create(CreateManualResetEventOrThrow())) {}

uint32_t RequestResult::GetState() const {
  // A wait of 0 ms only probes the event. Until it is signalled m_state is not read, so a state
  // that Body sets in passing is not seen.
  if (WaitForSingleObject(m_done->Get(), 0) != WAIT_OBJECT_0) return StateRunning;
  return m_state;
}

void RequestResult::Abandon() { SetEvent(m_abandon->Get()); }

basic_ncstring<WCHAR> RequestResult::Describe() const {
  switch (GetState()) {
    case StateAnswered:
      return WStr(u"Operation completed successfully.");
    case StateRunning:
      return WStr(u"Operation is in progress.");
    case StateAgentFailure:
      return WStr(u"The SSH agent has responded with Failure.");
    case StateUnavailable: {
      WStr text(u"The SSH agent is not available.");
      if (const ::QtError* e = m_error.GetQtError()) {
        if (e->m_desc && e->m_desc->AsSeq().size()) {
          SeqPtr<WCHAR> d = e->m_desc->AsSeq();
          // a and b bound the trimmed text: " gone.\r\n" has 8 characters and gives a = 1 and b =
          // 6, so the 5 characters "gone." are appended and no second full stop follows.
          uint64_t a = 0, b = d.size();
          while (a < b && IsTrimmed(d[a])) ++a;
          while (b > a && IsTrimmed(d[b - 1])) --b;
          text.append(SeqPtr<WCHAR>(u" Details: "));
          text.append(SeqPtr<WCHAR>(d.data() + a, b - a));
          if (text[text.size() - 1] != u'.') text.push_back(u'.');
        }
      }
      return text;
    }
    default: {
      WStr text = m_error.Describe();
      if (text.size() == 0) return WStr(u"Operation failed.");
      return text;
    }
  }
}

void RequestThread::ThreadMain() {
  try {
    Body();
  } catch (const WException& e) {
    m_result->m_state = StateFailed;
    m_result->m_error.SetException(e);
  } catch (const std::exception& e) {
    m_result->m_state = StateFailed;
    WStr text;
    const char* what = e.what();
    size_t n = 0;
    while (what[n]) ++n;
    Utf8ToUtf16(SeqPtr<char>(what, n), text);
    m_result->m_error.SetException(WStrException(static_cast<WStr&&>(text)));
  }
  // Comes last, and after both catch branches too: the caller may read the result from here on,
  // and would go on waiting after a failure without it.
  SetEvent(m_result->m_done->Get());
}

void RequestThread::Body() {
  StrellCtlST ctl;
  auto* request = new StrellAuthAgentRequest;
  auto* collector = new Collector;
  // Kept beyond the controller's life: the controller frees its components.
  RefPtr<QtAuthAgentPacket>* reply = &m_reply;
  RefPtr<QtError>* error = &m_error;
  collector->m_replyOutTo = reply;
  collector->m_errorOutTo = error;
  {
    StrellLinks links;
    links.Add(&request->GetErrorOutPort(), &collector->m_errorIn);
    links.Add(&request->m_replyOut, &collector->m_replyIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(request), u"request", StrellLinks(), ComponentRole::Root);
    ctl.AddComponent(OwnPtr<StrellComponent>(collector), u"collector", links, ComponentRole::Root);
  }
  // The three inputs are queued before Run starts the components. The first is the result's own
  // event, which is how Abandon, called on another thread, reaches the request.
  ctl.Deliver(&request->m_abandonIn, RefPtr<Quantum>(m_result->m_abandon.Get()));
  ctl.Deliver(&request->m_ctrlIn, RefPtr<Quantum>(m_ctrl.Get()));
  ctl.Deliver(&request->m_requestIn, RefPtr<Quantum>(m_request.Get()));
  ctl.Run();

  RequestResult& r = m_result.GetRef();
  if (RefPtr<QtAuthAgentPacket> reply = m_reply) {
    // A reply counts as an agent failure unless its type fits the request: 12 answers 11 and 14
    // answers 13. A reply of type 5, say, leaves this state in place.
    r.m_state = StateAgentFailure;
    const uint32_t type = static_cast<uint32_t>(reply->m_type);
    const uint32_t asked = static_cast<uint32_t>(m_request->m_type);
    if (type == 12) {
      r.m_identities = RefPtr<QtAuthAgentIdentitiesAnswer>(
          const_cast<QtAuthAgentIdentitiesAnswer*>(dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(reply->m_content.Get())));
      if (asked == 11) r.m_state = StateAnswered;
    } else if (type == 14) {
      r.m_signature = RefPtr<QtAuthAgentSignResponse>(
          const_cast<QtAuthAgentSignResponse*>(dynamic_cast<const QtAuthAgentSignResponse*>(reply->m_content.Get())));
      if (asked == 13) r.m_state = StateAnswered;
    }
  } else if (RefPtr<QtError> e = m_error) {
    r.m_state = uint32_t(e->m_cls) == 1 && e->m_code == 9 ? StateUnavailable : StateFailed;
    r.m_error.SetQtError(e);
  } else {
    r.m_state = StateFailed;
  }
}

RefPtr<RequestResult> StartRequest(const RefPtr<QtAuthAgentCtrl>& ctrl, const RefPtr<QtAuthAgentPacket>& request) {
  RefPtr<RequestResult> result(new RequestResult);
  try {
    auto* t = new ThreadFinal<RequestThread>;
    // This reference holds the object through Setup and Start and is given back on both paths, so
    // that a failed start does not leak it.
    t->AddRef();
    t->m_ctrl = ctrl;
    t->m_request = request;
    t->m_result = result;
    try {
      t->Setup(ThreadFinal<RequestThread>::kFlags, ThreadFinal<RequestThread>::kStackSize);
      t->Start();
    } catch (...) {
      t->Release();
      throw;
    }
    t->Release();
  } catch (const SystemError& e) {
    result->m_state = StateFailed;
    result->m_error.SetSystemError(e);
    // No thread runs that could signal the event, so it is set here, after the state and the
    // error; a caller would otherwise wait for ever.
    SetEvent(result->m_done->Get());
  } catch (const WException& e) {
    result->m_state = StateFailed;
    result->m_error.SetException(e);
    SetEvent(result->m_done->Get());
  }
  return result;
}

RefPtr<RequestResult> StartRequestIdentities(const RefPtr<QtAuthAgentCtrl>& ctrl, const RefPtrConst<QuantumS>& content) {
  return StartRequest(ctrl, RefPtr<QtAuthAgentPacket>(new QtAuthAgentPacket(AuthAgentPacket::RequestIdentities, content)));
}

RefPtr<QtAuthAgentCtrl> AgentCtrl(uint32_t kind) {
  RefPtr<QtAuthAgentCtrl> c(new QtAuthAgentCtrl);
  c->m_type = static_cast<AuthAgentType>(kind);
  return c;
}

}  // namespace SshClient::AuthAgent
