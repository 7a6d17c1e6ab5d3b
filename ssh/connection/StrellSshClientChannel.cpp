/*
 * Connects application threads with the channel components of an SSH client connection. The
 * application puts quanta into lock-protected queues and sets an event; the channel, woken through
 * a trigger child, moves them to its out-ports and fills the receive queues from its in-ports.
 * Callbacks report the channel's start, its end and changes in the queues. A starter component
 * turns queued factories into channel-open requests in a similar way, and a separate handler
 * forwards a host-keys request and confirms it if a reply is wanted.
 */
#include "ssh/connection/StrellSshClientChannel.h"

#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "net/StrellEventTrigger.h"
#include "platform/Event.h"

namespace {

// Manual reset and initially unset: a signal given while nobody waits stays until it is reset.
RefPtr<QtHandle> NewEvent() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) throw StrellComponent::Exit(ErrCls::WinApi, GetLastError(), u"StrellSshClientChannel: CreateEventW() failed");
  return QtHandle::Create(h);
}

}  // namespace

// --- activity ------------------------------------------------------------------

SshClient::ActivitySetter::ActivitySetter(const RefPtr<ActivityTracker>& tracker, bool active) : m_tracker(tracker) {
  if (active) Set(true);
}

SshClient::ActivitySetter::~ActivitySetter() { Set(false); }

void SshClient::ActivitySetter::Set(bool active) {
  // Repeating the current state does nothing, so each start passed to the shared tracker is
  // matched by one end, at the latest from the destructor.
  if (!m_tracker || active == m_active) return;
  m_tracker->SetActive(active);
  m_active = active;
}

// Only the edges reach the sink. With two overlapping users the count goes 0, 1, 2, 1, 0: the
// first step reports the start, the last one the end, and the steps between report nothing.
void UserActivityTracker::SetActive(bool active) {
  if (active) {
    if (m_count.fetch_add(1) == 0 && m_sink) m_sink->ActivityStarted();
  } else {
    if (m_count.fetch_sub(1) == 1 && m_sink) m_sink->ActivityEnded();
  }
}

// --- the queues, application side ------------------------------------------------

SshClient::Channel::Queues::Queues() : m_sendEvent(NewEvent()), m_recvEvent(NewEvent()) {}

void SshClient::Channel::Queues::Send(const RefPtr<Quantum>& q, bool queueA) {
  {
    CsLock lock(m_cs.Get());
    (queueA ? m_sendA : m_sendB).push_back(q);
  }
  // Set after the lock is released, so the woken channel does not run straight into it. The push
  // comes first, so whoever sees the event also finds the quantum.
  SetEvent(m_sendEvent->Get());
}

// Does not block: null means that the chosen queue is empty.
RefPtr<Quantum> SshClient::Channel::Queues::Receive(bool fromR) {
  RefPtr<Quantum> q;
  {
    CsLock lock(m_cs.Get());
    std::deque<RefPtr<Quantum>>& queue = fromR ? m_recvR : m_recvD;
    if (queue.empty()) return q;
    q = queue.front();
    queue.pop_front();
  }
  // The channel stops reading its ports while a receive queue is full, and this event is what lets
  // it resume.
  SetEvent(m_recvEvent->Get());
  return q;
}

// Wakes the channel so that it notices the change: it sends what is still queued and then adds a
// close of its own.
void SshClient::Channel::Queues::Detach() {
  {
    CsLock lock(m_cs.Get());
    m_attached = false;
  }
  SetEvent(m_sendEvent->Get());
}

// --- factory and channel ---------------------------------------------------------

StrellSshClientChannel::Factory::Factory(const RefPtr<SshClient::ActivityTracker>& tracker,
                                         const RefPtr<SshClient::Channel::Queues>& queues,
                                         const RefPtr<SshClient::Channel::Callbacks>& callbacks)
    : m_tracker(tracker), m_queues(queues), m_callbacks(callbacks) {}

StrellSshClientChannel::Factory::~Factory() {
  // The callbacks are still set only if no channel was made from this factory, so the application
  // hears of the end even for a channel that never came to exist.
  if (m_callbacks) m_callbacks->ChannelEnded();
}

OwnPtr<StrellComponent> StrellSshClientChannel::Factory::CreateChannel() {
  return OwnPtr<StrellComponent>(new StrellSshClientChannel(*this));
}

StrellSshClientChannel::StrellSshClientChannel(Factory& factory)
    : SshClient::ActivitySetter(factory.m_tracker),
      m_inTriggerError(this),
      m_inSendTrigger(this),
      m_inRecvTrigger(this),
      m_queues(factory.m_queues),
      m_callbacks(factory.m_callbacks) {
  // The channel takes over both references, which leaves reporting the end to its destructor
  // alone. A factory can therefore supply just one working channel.
  factory.m_queues.Reset();
  factory.m_callbacks.Reset();
}

StrellSshClientChannel::~StrellSshClientChannel() {
  if (m_callbacks) m_callbacks->ChannelEnded();
  m_callbacks.Reset();
  m_queues.Reset();
}

// The trigger's error port leads to m_inTriggerError, where any input ends the loop in RunChannel.
// The handle is delivered last, once the links are in place.
void StrellSshClientChannel::AddEventTrigger(SeqPtr<WCHAR> name, InPort& triggerIn, const RefPtr<QtHandle>& event) {
  StrellCtlST* ctl = GetController();
  StrellEventTrigger* t = new StrellEventTrigger;
  StrellLinks links;
  links.Add(&t->GetErrorOutPort(), &m_inTriggerError);
  links.Add(&t->m_triggerOut, &triggerIn);
  ctl->AddComponent(OwnPtr<StrellComponent>(t), name, links, ComponentRole::Dependent);
  ctl->Deliver(&t->m_handleIn, event);
}

void StrellSshClientChannel::SetUpChildren() {
  AddEventTrigger(u"SendQueueEventTrigger", m_inSendTrigger, m_queues->m_sendEvent);
  AddEventTrigger(u"RecvQueueEventTrigger", m_inRecvTrigger, m_queues->m_recvEvent);
}

// Each pass does what it can without blocking while it holds the queue lock, and collects in
// waitIn and waitOut the ports that stopped it. It then releases the lock, reports changes and
// waits on just those ports.
void StrellSshClientChannel::RunChannel() {
  StrellCtlST* ctl = GetController();
  SshClient::Channel::Queues& q = *m_queues.Get();
  // The channel number is known once the set-up record is here: the
  // application reads it from the queues from ChannelStarted on.
  {
    CsLock lock(q.m_cs.Get());
    q.m_channelNr = GetChannelNr();
  }
  m_callbacks->ChannelStarted();
  bool closeSent = false, closeReceived = false;

  std::vector<InPort*> responsePorts = {&m_inResponse};
  std::vector<InPort*> dataPorts = {&m_inData, &m_inEof, &m_inClose, &m_inOpenCfm, &m_inOpenFailure, &m_inOpen};
  // Requests read with the data keep to the data queue and stop when it is full. Read with the
  // responses, they are still taken while the data queue is full.
  if (q.m_requestsWithData)
    dataPorts.push_back(&m_inRequest);
  else
    responsePorts.push_back(&m_inRequest);

  std::vector<InPort*> waitIn;
  std::vector<OutPort*> waitOut;
  while (!ctl->HasInput(&m_inTriggerError)) {
    waitIn.assign(1, &m_inTriggerError);
    waitOut.clear();
    bool notes[4] = {false, false, false, false};
    {
      CsLock lock(q.m_cs.Get());
      // The sizes before sending are kept to detect a queue that falls below the limit during this
      // pass.
      const uint64_t sizeB = q.m_sendB.size(), sizeA = q.m_sendA.size();

      // Sends the front quanta of a queue until it is empty (true) or an
      // out-port is full (false).
      auto send = [&](std::deque<RefPtr<Quantum>>& queue) -> bool {
        while (!queue.empty()) {
          const RefPtr<Quantum>& front = queue.front();
          OutPort* port = nullptr;
          if (front.DynCast<QtSshChannelData>()) port = &m_outData;
          else if (front.DynCast<QtSshRequest>()) port = &m_outRequest;
          else if (front.DynCast<QtSshResponse>()) port = &m_outResponse;
          else if (front.DynCast<QtEof>()) port = &m_outEof;
          else if (front.DynCast<QtSshChannelClose>()) port = &m_outClose;
          else if (front.DynCast<QtSshChannelOpen>()) port = &m_outOpen;
          else if (front.DynCast<QtSshChannelOpenCfm>()) port = &m_outOpenCfm;
          else if (front.DynCast<QtSshChannelOpenFailure>()) port = &m_outOpenFailure;
          else throw Exit(ErrCls::Strell, 0, u"StrellSshClientChannel: unrecognized quantum to send.");
          // If the port is full, the quantum stays at the front and is tried again once the port
          // has room, so the order within a queue is kept.
          if (!ctl->TryPutQuantum(port, front)) {
            waitOut.push_back(port);
            return false;
          }
          if (port == &m_outClose) closeSent = true;
          queue.pop_front();
        }
        return true;
      };
      // Queue A goes strictly first: B is not touched until A is empty.
      if (send(q.m_sendA)) {
        // Cleared while the lock is held: a quantum pushed later sets its event after this point,
        // so its wake-up is not lost.
        m_inSendTrigger.Clear();
        waitIn.push_back(&m_inSendTrigger);
        // The close is added only when B has run empty, so data queued before Detach goes out
        // ahead of it. A close that is still waiting for its port keeps B non-empty, and closeSent
        // covers one already sent, so no second one is added.
        if (q.m_sendB.empty() && !q.m_attached && !closeSent)
          q.m_sendB.push_back(RefPtr<Quantum>(new QtSshChannelClose));
        send(q.m_sendB);
      }
      // Reported only on crossing the limit: from kQueueLimit to one less gives a note, a further
      // drop does not.
      notes[0] = sizeB >= kQueueLimit && q.m_sendB.size() < kQueueLimit;
      notes[1] = sizeA >= kQueueLimit && q.m_sendA.size() < kQueueLimit;

      const bool emptyD = q.m_recvD.empty(), emptyR = q.m_recvR.empty();
      // Takes from the ports into the queue; false when receiving stops.
      auto receive = [&](std::vector<InPort*>& ports, std::deque<RefPtr<Quantum>>& queue) -> bool {
        for (;;) {
          // At the limit the ports are left unread, which holds the sender back, and the channel
          // waits for Receive to signal instead.
          if (queue.size() > kQueueLimit - 1) {
            m_inRecvTrigger.Clear();
            waitIn.push_back(&m_inRecvTrigger);
            return false;
          }
          RefPtr<Quantum> in = ctl->GetQuantum(ports.data(), ports.size());
          if (!in) {
            waitIn.insert(waitIn.end(), ports.begin(), ports.end());
            return true;
          }
          // Noted before the attached test, so a close counts towards ending the loop even if the
          // quantum itself is dropped.
          if (IsQtSshChannelClose(in.Get())) closeReceived = true;
          if (q.m_attached) queue.push_back(in);
        }
      };
      // Responses come first, and a full response queue also holds back the data ports for this
      // pass.
      if (receive(responsePorts, q.m_recvR)) receive(dataPorts, q.m_recvD);
      // Only the change from empty to non-empty is reported. A third quantum joining two unread
      // ones gives no note, so the application has to call Receive until it returns null.
      notes[2] = emptyD && !q.m_recvD.empty();
      notes[3] = emptyR && !q.m_recvR.empty();
    }
    // Called with the lock released, so other threads can use the queues while the callback runs.
    if (notes[0] || notes[1] || notes[2] || notes[3]) m_callbacks->QueuesChanged(notes);
    // The channel is finished only when a close has gone each way.
    if (closeSent && closeReceived) return;
    ctl->WaitInPort(waitIn.data(), waitIn.size(), nullptr, 0, waitOut.data(), waitOut.size());
  }
  // The loop is left this way only when a trigger has failed; its error becomes the channel's own.
  InPort* in = &m_inTriggerError;
  throw RelayedExit{RefPtr<QtError>(ctl->GetQuantum(&in, 1).DynCast<QtError>())};
}

// --- starter -----------------------------------------------------------------------

StrellSshClientChannelStarter::Starter::Starter(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_tracker(tracker), m_event(NewEvent()) {}

StrellSshClientChannelStarter::Starter::~Starter() { Close(); }

void StrellSshClientChannelStarter::Starter::StartChannel(const RefPtr<SshClient::Channel::Queues>& queues,
                                                          const RefPtr<SshClient::Channel::Callbacks>& callbacks) {
  // Declared before the lock, so if the starter is closed the factory is destroyed after the lock
  // is released, and its ChannelEnded call runs outside it.
  RefPtr<StrellSshClientChannel::Factory> f(new StrellSshClientChannel::Factory(m_tracker, queues, callbacks));
  CsLock lock(m_cs.Get());
  if (m_closed) return;  // the factory goes with ChannelEnded
  m_queue.push_back(f);
  // Only the first entry needs the signal, because Run empties the whole queue before it resets
  // the event.
  if (m_queue.size() == 1) SetEvent(m_event->Get());
}

void StrellSshClientChannelStarter::Starter::Close() {
  // The factories are swapped out and destroyed after the inner block, so their ChannelEnded calls
  // do not run under the lock. A second Close finds an empty queue and does nothing.
  std::deque<RefPtr<StrellSshClientChannel::Factory>> dropped;
  {
    CsLock lock(m_cs.Get());
    m_closed = true;
    dropped.swap(m_queue);
  }
}

StrellSshClientChannelStarter::StrellSshClientChannelStarter(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_outSendChannelOpen(this), m_starter(new Starter(tracker)) {}

// The starter object is reference-counted and may outlive this component; once closed, it refuses
// new channels.
StrellSshClientChannelStarter::~StrellSshClientChannelStarter() { m_starter->Close(); }

void StrellSshClientChannelStarter::Run() {
  StrellCtlST* ctl = GetController();
  Starter& s = *m_starter.Get();
  for (;;) {
    ctl->AddWaitObject(s.m_event->Get(), SeqPtr<WCHAR>(), 0);
    // No ports are given, so the event added above is what ends the wait.
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
    s.m_cs.Enter();
    while (!s.m_queue.empty()) {
      RefPtr<StrellSshClientChannel::Factory> f = s.m_queue.front();
      s.m_queue.pop_front();
      s.m_cs.Leave();
      // The put may suspend the component: the section is not held then.
      PutQuantum(m_outSendChannelOpen,
                 RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(f.Get()))));
      s.m_cs.Enter();
    }
    // Reset while the lock is held and the queue is empty. After Leave, a StartChannel could
    // already have set the event again, and a reset then would leave its factory waiting
    // unnoticed.
    ResetEvent(s.m_event->Get());
    s.m_cs.Leave();
  }
}

// --- host-keys request handler --------------------------------------------------------

bool StrellSshClientHostKeysRequest::HandlerFactory::HandlesRequest(const QtSshRequest& request) const {
  // The name must match exactly, including case; a request without a name is declined.
  return request.m_name &&
         CompareSeq(request.m_name->AsSeq(), SeqPtr<WCHAR>(kRequestName), SeqCmpBinary) == 0;
}

OwnPtr<StrellComponent> StrellSshClientHostKeysRequest::HandlerFactory::CreateHandler() {
  return OwnPtr<StrellComponent>(new Handler(m_port));
}

void StrellSshClientHostKeysRequest::Handler::Run() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inRequest;
  RefPtr<QtSshRequest> request(ctl->WaitQuantum(&in, 1).DynCast<QtSshRequest>());
  {
    // A temporary port, linked to the receiver if there is one; the block ends its life before the
    // reply is sent.
    AutoOutPort<QtSshRequest> out(this);
    if (m_port) ctl->LinkOutPort(&out, m_port.Get());
    PutQuantum(out, request);
  }
  // The reply reports success with an empty payload, whatever the request contained.
  if (request->m_wantReply)
    PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(true, RefPtrConst<QtBytes>(new QtBytes))));
}
