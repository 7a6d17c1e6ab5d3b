#include "ssh/client/agent/StrellAuthAgentRequest.h"

#include "base/NoCrtAllocFail.h"
#include "framework/StrellCtlST.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/client/agent/StrellAuthAgentClient.h"

using namespace SshClient::AuthAgent;

namespace {

[[noreturn]] void Fail(StrellErr code, SeqPtr<WCHAR> text) {
  throw StrellComponent::Exit(ErrCls::Strell, static_cast<uint64_t>(code), text);
}

}  // namespace

StrellAuthAgentRequest::StrellAuthAgentRequest()
    : m_ctrlIn(this), m_requestIn(this), m_replyOut(this), m_abandonIn(this), m_inError(this), m_inData(this),
      m_outData(this) {}

void StrellAuthAgentRequest::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtAuthAgentCtrl> ctrl;
  {
    InPort* ins[2] = {&m_ctrlIn, &m_abandonIn};
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2);
    if (q.DynCast<QtTrigger>()) return;
    ctrl = q.DynCast<QtAuthAgentCtrl>();
  }
  auto* client = new StrellAuthAgentClient;
  {
    StrellLinks links;
    links.Add(&client->GetErrorOutPort(), &m_inError);
    links.Add(&client->m_dataOut, &m_inData);
    links.Add(&m_outData, &client->m_dataIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(client), u"client", links, ComponentRole::Dependent);
  }
  ctl->Deliver(&client->m_ctrlIn, RefPtr<Quantum>(ctrl.Get()));

  datavect<unsigned char> queue;
  struct WipeQueue {
    datavect<unsigned char>& q;
    ~WipeQueue() {
      if (q.size()) WipeMemory(q.data(), q.size());
    }
  } wipe{queue};
  const auto abandoned = [] {
    Fail(StrellErr::TimedOut, u"StrellAuthAgentRequest: The caller stopped waiting for the agent's reply");
  };

  for (;;) {
    RefPtr<QtAuthAgentPacket> request;
    while (!request) {
      if (!ctl->HasInput(&m_requestIn) && !ctl->IsLinked(&m_requestIn)) return;
      InPort* ins[3] = {&m_inError, &m_requestIn, &m_abandonIn};
      RefPtr<Quantum> q;
      try {
        q = ctl->WaitQuantum(ins, 3);
      } catch (const WaitAbandoned&) {
        return;
      }
      if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
      if (q.DynCast<QtTrigger>()) abandoned();
      request = q.DynCast<QtAuthAgentPacket>();
    }
    const uint32_t requestType = static_cast<uint32_t>(request->m_type);
    {
      RefPtr<QtBytes> packet(new QtBytes);
      EncodeRequest(request.GetRef(), packet->GetWritable());
      PutQuantum(m_outData, packet);
    }
    uint64_t length = 0;
    bool known = false;
    for (;;) {
      if (!known && queue.size() >= 4) {
        length = DecodeReplyLength(SeqPtr<unsigned char>(queue.data(), 4));
        known = true;
      }
      if (known && queue.size() >= 4 + length) break;
      if (!ctl->HasInput(&m_inData) && !ctl->IsLinked(&m_inData) && !ctl->HasInput(&m_inError))
        Fail(StrellErr::PrematureEod, u"StrellAuthAgentRequest: EOF received while waiting for response packet");
      InPort* ins[3] = {&m_inError, &m_inData, &m_abandonIn};
      RefPtr<Quantum> q;
      try {
        q = ctl->WaitQuantum(ins, 3);
      } catch (const WaitAbandoned&) {
        Fail(StrellErr::PrematureEod, u"StrellAuthAgentRequest: EOF received while waiting for response packet");
      }
      if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
      if (q.DynCast<QtTrigger>()) abandoned();
      if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) {
        const SeqPtr<unsigned char> d = b->GetData();
        for (uint64_t i = 0; i < d.size(); ++i) queue.push_back(d[i]);
      }
    }
    RefPtr<QtAuthAgentPacket> reply =
        DecodeReply(requestType, SeqPtr<unsigned char>(queue.data() + 4, static_cast<uint64_t>(length)));
    const uint64_t used = 4 + length;
    WipeMemory(queue.data(), used);
    queue.erase(0, used);
    PutQuantum(m_replyOut, reply);
  }
}
