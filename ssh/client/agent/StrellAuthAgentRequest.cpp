/*
 * Turns agent requests into decoded replies, strictly one at a time. Run waits for the control
 * quantum, starts a child client that is linked for errors and data in both directions, and passes
 * the control quantum on to it. Then it loops: take a request, encode it to the child, collect
 * bytes until one whole reply is queued, decode it and put it out. Every blocking wait goes
 * through WaitOrAbandon, which also watches the caller's abandon event, and an error from the
 * child ends Run as a relayed exit.
 */
#include "ssh/client/agent/StrellAuthAgentRequest.h"

#include "base/NoCrtAllocFail.h"
#include "framework/StrellCtlST.h"
#include "platform/Wait.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/client/agent/StrellAuthAgentClient.h"

using namespace SshClient::AuthAgent;

namespace {

[[noreturn]] void Fail(StrellErr code, SeqPtr<WCHAR> text) {
  throw StrellComponent::Exit(ErrCls::Strell, static_cast<uint64_t>(code), text);
}

constexpr uint64_t kAbandonCheckMs = 100;

}  // namespace

// Each pass checks in a fixed order: abandon event, queued input, links, then sleep. A set event
// therefore wins even when input is already queued. Once an event is held, the abandon port is not
// read again.
RefPtr<Quantum> StrellAuthAgentRequest::WaitOrAbandon(InPort* const* ins, uint64_t count) {
  StrellCtlST* ctl = GetController();
  for (;;) {
    if (!m_abandon) {
      InPort* a = &m_abandonIn;
      m_abandon = ctl->GetQuantum(&a, 1).DynCast<QtHandle>();
    }
    if (m_abandon && WaitForSingleObject(m_abandon->Get(), 0) == WAIT_OBJECT_0)
      Fail(StrellErr::TimedOut, u"StrellAuthAgentRequest: The caller stopped waiting for the agent's reply");
    if (ctl->HasInput(ins, count)) return ctl->GetQuantum(ins, count);
    // Nobody left to feed the ports: the wait could never end.
    bool fed = false;
    // One linked port is enough to go on waiting. Queued input was served above, so what a
    // departed sender left behind is still delivered before the wait is given up.
    for (uint64_t i = 0; i < count; ++i) fed = fed || ctl->IsLinked(ins[i]);
    if (!fed) throw WaitAbandoned();
    // The event is not one of the ports waited on, so this timer is what brings the loop back to
    // look at it.
    if (m_abandon) ctl->AddTimer(Now() + kAbandonCheckMs, TimerType::Hard);
    ctl->WaitInPort(ins, count);
  }
}

StrellAuthAgentRequest::StrellAuthAgentRequest()
    : m_ctrlIn(this), m_requestIn(this), m_replyOut(this), m_abandonIn(this), m_inError(this), m_inData(this),
      m_outData(this) {}

void StrellAuthAgentRequest::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtAuthAgentCtrl> ctrl;
  {
    InPort* ins[1] = {&m_ctrlIn};
    ctrl = WaitOrAbandon(ins, 1).DynCast<QtAuthAgentCtrl>();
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
  // Declared after the queue and so destroyed before it: leftover bytes are wiped on every way out
  // of Run, exceptions included.
  struct WipeQueue {
    datavect<unsigned char>& q;
    ~WipeQueue() {
      if (q.size()) WipeMemory(q.data(), q.size());
    }
  } wipe{queue};

  for (;;) {
    RefPtr<QtAuthAgentPacket> request;
    while (!request) {
      // The error port can stay linked to the child after the requests have ended, so
      // WaitOrAbandon alone would not notice the end; this check does.
      if (!ctl->HasInput(&m_requestIn) && !ctl->IsLinked(&m_requestIn)) return;
      InPort* ins[2] = {&m_inError, &m_requestIn};
      RefPtr<Quantum> q;
      try {
        q = WaitOrAbandon(ins, 2);
      } catch (const WaitAbandoned&) {
        return;
      }
      if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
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
      // The length excludes its own 4-byte field: a length of 5 needs 9 queued bytes.
      if (known && queue.size() >= 4 + length) break;
      // A queued error holds this exit back, so that the child's own error is reported and not a
      // bare EOF.
      if (!ctl->HasInput(&m_inData) && !ctl->IsLinked(&m_inData) && !ctl->HasInput(&m_inError))
        Fail(StrellErr::PrematureEod, u"StrellAuthAgentRequest: EOF received while waiting for response packet");
      InPort* ins[2] = {&m_inError, &m_inData};
      RefPtr<Quantum> q;
      try {
        q = WaitOrAbandon(ins, 2);
      } catch (const WaitAbandoned&) {
        Fail(StrellErr::PrematureEod, u"StrellAuthAgentRequest: EOF received while waiting for response packet");
      }
      if (RefPtr<QtError> e = q.DynCast<QtError>()) throw RelayedExit{e};
      if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) {
        const SeqPtr<unsigned char> d = b->GetData();
        for (uint64_t i = 0; i < d.size(); ++i) queue.push_back(d[i]);
      }
    }
    RefPtr<QtAuthAgentPacket> reply =
        DecodeReply(requestType, SeqPtr<unsigned char>(queue.data() + 4, static_cast<uint64_t>(length)));
    const uint64_t used = 4 + length;
    WipeMemory(queue.data(), used);
    // Bytes beyond this reply stay queued and begin the next one.
    queue.erase(0, used);
    PutQuantum(m_replyOut, reply);
  }
}
