// The generic client channel and what the client session installs beside
// the connection layer:
// - an application on another thread asks the channel starter for a
//   channel (StartChannel); the starter component turns each request into a
//   locally opened channel, and each StrellSshClientChannel then pumps
//   quanta between the connection and four queues shared with the
//   application under a critical section;
// - UserActivityTracker counts the open client channels and tells an
//   activity sink when the first starts and the last ends;
// - the handler of the server's "hostkeys-00@openssh.com" global request,
//   which passes the request to the client session and answers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/CritSec.h"
#include "framework/QtHandle.h"
#include "framework/QtOutPort.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshRequestHandler.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

namespace SshClient {

class ActivityTracker : public virtual RefCountable {
 public:
  virtual void SetActive(bool active) = 0;
};

// Reports to the tracker whether its channel is busy: only on changes, and
// inactive before it goes. A channel built active counts as busy for its
// whole life unless it calls Set.
class ActivitySetter {
 public:
  explicit ActivitySetter(const RefPtr<ActivityTracker>& tracker, bool active = true);
  ~ActivitySetter();
  ActivitySetter(const ActivitySetter&) = delete;
  ActivitySetter& operator=(const ActivitySetter&) = delete;

  void Set(bool active);
  bool IsActive() const { return m_active; }

 private:
  RefPtr<ActivityTracker> m_tracker;
  bool m_active = false;
};

// What the client session does when channel activity starts and ends.
class ActivitySink : public virtual RefCountable {
 public:
  virtual void ActivityStarted() = 0;
  virtual void ActivityEnded() = 0;
};

namespace Channel {

// The state one client channel shares with the application. Everything is
// read and written under m_cs. The application appends to the send queues
// (A is drained first) and sets the send event; it takes from the receive
// queues (D: data and events; R: responses, and requests unless
// m_requestsWithData) and sets the receive event.
class Queues : public virtual RefCountable {
 public:
  // Creates the two events (manual reset, not signalled).
  Queues();

  bool m_requestsWithData = false;
  CritSec m_cs;
  bool m_attached = true;
  uint32_t m_channelNr = StrellSshChannel::kNoChannelNr;
  std::deque<RefPtr<Quantum>> m_sendB;
  std::deque<RefPtr<Quantum>> m_sendA;
  std::deque<RefPtr<Quantum>> m_recvD;
  std::deque<RefPtr<Quantum>> m_recvR;
  RefPtr<QtHandle> m_sendEvent;
  RefPtr<QtHandle> m_recvEvent;

  // Appends to a send queue and wakes the channel (application side).
  void Send(const RefPtr<Quantum>& q, bool queueA = false);
  // Takes the front of a receive queue and wakes the channel; null when
  // empty (application side).
  RefPtr<Quantum> Receive(bool fromR = false);
  // Lets the channel go (application side).
  void Detach();
};

class Callbacks : public virtual RefCountable {
 public:
  virtual void ChannelStarted() = 0;
  virtual void ChannelEnded() = 0;
  // changed[0]: send queue B has room again; [1]: send queue A has room
  // again; [2]: receive queue D is no longer empty; [3]: receive queue R is
  // no longer empty.
  virtual void QueuesChanged(const bool* changed) = 0;
};

class Starter : public virtual RefCountable {
 public:
  virtual void StartChannel(const RefPtr<Queues>& queues, const RefPtr<Callbacks>& callbacks) = 0;
};

}  // namespace Channel
}  // namespace SshClient

class UserActivityTracker : public SshClient::ActivityTracker {
 public:
  explicit UserActivityTracker(const RefPtr<SshClient::ActivitySink>& sink) : m_sink(sink) {}
  void SetActive(bool active) override;
  uint32_t Count() const { return m_count.load(); }

 private:
  RefPtr<SshClient::ActivitySink> m_sink;
  std::atomic<uint32_t> m_count{0};
};

class StrellSshClientChannel : public StrellSshChannel, public SshClient::ActivitySetter {
 public:
  // The queue limit: a send queue has room again below it, a receive queue
  // is not filled beyond it.
  static constexpr uint64_t kQueueLimit = 8;

  class Factory : public SshLocalChannelFactory {
   public:
    Factory(const RefPtr<SshClient::ActivityTracker>& tracker, const RefPtr<SshClient::Channel::Queues>& queues,
            const RefPtr<SshClient::Channel::Callbacks>& callbacks);
    // Tells the application that no channel came of the request when none
    // was created.
    ~Factory() override;
    OwnPtr<StrellComponent> CreateChannel() override;

    RefPtr<SshClient::ActivityTracker> m_tracker;
    RefPtr<SshClient::Channel::Queues> m_queues;
    RefPtr<SshClient::Channel::Callbacks> m_callbacks;
  };

  explicit StrellSshClientChannel(Factory& factory);
  ~StrellSshClientChannel() override;

  void SetUpChildren() override;
  void RunChannel() override;

  AutoInPort<QtError> m_inTriggerError;
  AutoInPort<QtTrigger> m_inSendTrigger;
  AutoInPort<QtTrigger> m_inRecvTrigger;

 private:
  void AddEventTrigger(SeqPtr<WCHAR> name, InPort& triggerIn, const RefPtr<QtHandle>& event);

  RefPtr<SshClient::Channel::Queues> m_queues;
  RefPtr<SshClient::Channel::Callbacks> m_callbacks;
};

class StrellSshClientChannelStarter : public StrellComponent {
 public:
  // The object the application calls, on any thread.
  class Starter : public SshClient::Channel::Starter {
   public:
    explicit Starter(const RefPtr<SshClient::ActivityTracker>& tracker);
    ~Starter() override;
    void StartChannel(const RefPtr<SshClient::Channel::Queues>& queues,
                      const RefPtr<SshClient::Channel::Callbacks>& callbacks) override;
    // The starter component has ended: later requests are dropped.
    void Close();

    RefPtr<SshClient::ActivityTracker> m_tracker;
    CritSec m_cs;
    bool m_closed = false;
    std::deque<RefPtr<StrellSshClientChannel::Factory>> m_queue;
    RefPtr<QtHandle> m_event;
  };

  explicit StrellSshClientChannelStarter(const RefPtr<SshClient::ActivityTracker>& tracker);
  ~StrellSshClientChannelStarter() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  // A new reference to the application's object.
  RefPtr<SshClient::Channel::Starter> GetStarter() const {
    return RefPtr<SshClient::Channel::Starter>(m_starter.Get());
  }

  AutoOutPort<QtSshSendChannelOpen> m_outSendChannelOpen;

 private:
  RefPtr<Starter> m_starter;
};

namespace StrellSshClientHostKeysRequest {

constexpr const WCHAR* kRequestName = u"hostkeys-00@openssh.com";

class HandlerFactory : public SshRequestHandlerFactory {
 public:
  explicit HandlerFactory(const RefPtr<QtOutPort<QtSshRequest>>& port) : m_port(port) {}
  bool HandlesRequest(const QtSshRequest& request) const override;
  OwnPtr<StrellComponent> CreateHandler() override;

  RefPtr<QtOutPort<QtSshRequest>> m_port;
};

class Handler : public StrellSshRequestHandler {
 public:
  explicit Handler(const RefPtr<QtOutPort<QtSshRequest>>& port) : m_port(port) {}
  void Run() override;

  RefPtr<QtOutPort<QtSshRequest>> m_port;
};

}  // namespace StrellSshClientHostKeysRequest
