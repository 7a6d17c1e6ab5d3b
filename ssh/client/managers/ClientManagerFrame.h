// The frame every client manager of the SSH client shares.
//
// A client manager is a component on the connection's thread that opens
// channels of one kind for a client running on another thread. The client
// never touches the component: it holds the manager's interface object
// (Manager), whose operations any thread may call, submits requests through
// it and gets a Result per request that completes by a manual-reset event.
//
// ClientManagerFrame<Traits> holds the parts that do not depend on the kind
// of manager; Traits names the interfaces and types of one family:
//   ManagerIface   the client's manager interface (it declares SetLogger
//                  and GetEvent; each family names its state accessor)
//   ResultIface    the client's result interface
//   Logger, Event  the family's logger interface and event base; the
//                  logger has Log(const RefPtr<Event>&)
//   Payload        what a request carries to the component
//
// The rules, as both threads see them:
// - The component's SharedMutex guards the request queue, the running
//   state and the Manager's pointer to the component. Events are signalled
//   or reset under it; no logger call and no wait happens under it.
// - A request is queued only while the component runs; otherwise its
//   result completes at once with state 3 (not accepted). The request event
//   is signalled when the queue goes from empty to one entry and reset
//   under the same lock when the component finds it empty, so no wake-up is
//   lost and back-to-back requests wake the component once.
// - A result's outcome is written before its event is signalled and never
//   changed afterwards; the client reads it only after seeing the event, so
//   a pending result shows its initial values.
// - When Run has left (by an exception) the component accepts nothing
//   more: the state reads 2, queued results complete with 3 and new
//   requests are refused at once, instead of waiting in a queue nobody
//   reads until the component is destroyed.
// - Destroying the component signals the Manager's event and completes
//   every queued result with state 3; a result whose request is released
//   while still pending completes with 3 as well.
#pragma once

#include <cstdint>
#include <deque>

#include "base/CritSec.h"
#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "base/WaitForManyObjects.h"
#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/messages/SshConnectionInterfaces.h"

namespace ClientManager {

// Result states shared by every manager; values above 3 are each manager's.
enum : uint8_t { kSucceeded = 0, kPending = 1, kNotAccepted = 3 };
// Manager states.
enum : uint8_t { kNotStarted = 0, kRunning = 1, kGone = 2 };

// One critical section shared by a manager component and its interface.
class SharedMutex : public RefCountable, public CritSec {};

// Hands a channel component to the connection layer once: CreateChannel
// gives it away with its ownership; a factory released before that destroys
// the channel with itself.
class Factory : public SshLocalChannelFactory {
 public:
  explicit Factory(OwnPtr<StrellComponent>&& channel) : m_channel(static_cast<OwnPtr<StrellComponent>&&>(channel)) {}
  OwnPtr<StrellComponent> CreateChannel() override {
    OwnPtr<StrellComponent> out(m_channel.Get(), m_channel.Owns(), false);
    m_channel.Release();
    return out;
  }

 private:
  OwnPtr<StrellComponent> m_channel;
};

template <class Traits>
class Frame {
 public:
  using Logger = typename Traits::Logger;
  using Event = typename Traits::Event;
  using Payload = typename Traits::Payload;

  // The client's logger as both threads share it: replaced under the lock,
  // called outside it.
  class SharedLogger : public RefCountable {
   public:
    void SetLogger(const RefPtr<Logger>& logger) {
      RefPtr<Logger> old;
      {
        CsLock lock(m_cs);
        old = m_logger;
        m_logger = logger;
      }
    }
    void Log(const RefPtr<Event>& event) {
      RefPtr<Logger> logger;
      {
        CsLock lock(m_cs);
        logger = m_logger;
      }
      if (logger) logger->Log(event);
    }

   private:
    CritSec m_cs;
    RefPtr<Logger> m_logger;
  };

  class Result : public Traits::ResultIface {
   public:
    Result() : m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}

    const RefPtr<QtHandle>& EventRef() const { return m_event; }
    bool Done() const { return IsSignaledT(m_event->Get()); }
    // The state, 1 (pending) while the event is not signalled.
    uint8_t StateNow() const { return Done() ? m_state : uint8_t(kPending); }
    // An empty error while pending.
    const SshClient::ErrorInfo& ErrorNow() const { return Done() ? m_errorInfo : m_noErrorInfo; }

    // Component side: the outcome fields are written, then the event set.
    void Complete(uint8_t state) {
      m_state = state;
      SetEventOrThrow(m_event->Get());
    }
    // The same for the paths that must not throw (releases); a failing
    // SetEvent leaves the result pending, as nothing else can be done.
    void CompleteNoThrow(uint8_t state) noexcept {
      m_state = state;
      SetEvent(m_event->Get());
    }

    RefPtr<QtHandle> m_event;
    uint8_t m_state = kPending;
    SshClient::ErrorInfo m_errorInfo;
    SshClient::ErrorInfo m_noErrorInfo;
  };

  class Request : public RefCountable {
   public:
    Request(Payload&& payload, const RefPtr<Result>& result)
        : m_payload(static_cast<Payload&&>(payload)), m_result(result) {}
    // A result still pending when its request goes was abandoned.
    ~Request() override {
      if (m_result && !m_result->Done()) m_result->CompleteNoThrow(kNotAccepted);
    }

    Payload m_payload;
    RefPtr<Result> m_result;  // null for a request without an answer
  };

  class Core;

  class Manager : public Traits::ManagerIface {
   public:
    explicit Manager(Core* core)
        : m_sharedLogger(new SharedLogger),
          m_event(QtHandle::Create(CreateManualResetEventOrThrow())),
          m_mutex(core->m_mutex),
          m_component(core) {}

    void SetLogger(const RefPtr<Logger>& logger) override { m_sharedLogger->SetLogger(logger); }
    const RefPtr<QtHandle>& GetEvent() override { return m_event; }

    // 0 not started, 1 running, 2 gone (or Run has left); resets the
    // event first when asked.
    uint8_t StateNow(bool resetEvent) {
      CsLock lock(m_mutex.GetRef());
      if (resetEvent) ResetEventOrThrow(m_event->Get());
      return m_component ? m_component->m_running : uint8_t(kGone);
    }

    // Queues the request with its result (null: no answer) while the
    // component runs; otherwise completes the result with 3 at once.
    // Returns the result.
    RefPtr<Result> Submit(Payload&& payload, const RefPtr<Result>& result) {
      RefPtr<Request> request(new Request(static_cast<Payload&&>(payload), result));
      {
        CsLock lock(m_mutex.GetRef());
        if (m_component && m_component->m_running == kRunning) {
          m_component->m_requests.push_back(request);
          if (m_component->m_requests.size() == 1) SetEventOrThrow(m_component->m_requestEvent);
        } else if (result) {
          result->Complete(kNotAccepted);
        }
      }
      // A refused request goes here, outside the lock.
      request.Reset();
      return result;
    }

    SharedLogger& Log() { return m_sharedLogger.GetRef(); }
    SharedMutex& Mutex() { return m_mutex.GetRef(); }

   private:
    friend class Core;
    RefPtr<SharedLogger> m_sharedLogger;
    RefPtr<QtHandle> m_event;
    RefPtr<SharedMutex> m_mutex;
    Core* m_component;  // null once the component is gone; under m_mutex
  };

  // The component's part of the frame, a member of each manager component.
  // The concrete Manager type is built by the component (MakeManager), so
  // that each family adds its requests to it.
  class Core {
   public:
    Core() : m_mutex(new SharedMutex), m_requestEvent(CreateManualResetEventOrThrow()) {}
    ~Core() {
      std::deque<RefPtr<Request>> dropped;
      {
        CsLock lock(m_mutex.GetRef());
        if (m_manager) {
          m_manager->m_component = nullptr;
          SetEvent(m_manager->m_event->Get());
        }
        m_running = kGone;
        CompleteQueuedLocked(dropped);
      }
      dropped.clear();
      const DWORD lastError = GetLastError();
      CloseHandle(m_requestEvent);
      SetLastError(lastError);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Binds the interface object (built with this core) to the component.
    void SetManager(Manager* manager) { m_manager = manager; }
    Manager& GetManagerRef() const { return *m_manager.Get(); }
    RefPtr<Manager> GetManager() const { return m_manager; }

    // Run has received its start trigger: requests are queued from now on.
    void Start() {
      CsLock lock(m_mutex.GetRef());
      m_running = kRunning;
      SetEventOrThrow(m_manager->m_event->Get());
    }

    // Run has left: refuse what comes and complete what waits.
    void Stop() noexcept {
      std::deque<RefPtr<Request>> dropped;
      {
        CsLock lock(m_mutex.GetRef());
        if (m_running == kRunning) {
          m_running = kGone;
          SetEvent(m_manager->m_event->Get());
        }
        CompleteQueuedLocked(dropped);
      }
    }

    // The front request, or null after resetting the request event when
    // the queue is empty.
    RefPtr<Request> Take() {
      CsLock lock(m_mutex.GetRef());
      if (m_requests.empty()) {
        ResetEventOrThrow(m_requestEvent);
        return RefPtr<Request>();
      }
      RefPtr<Request> r = m_requests.front();
      m_requests.pop_front();
      return r;
    }

    HANDLE RequestEvent() const { return m_requestEvent; }
    SharedLogger& Log() { return m_manager->Log(); }
    void Log(const RefPtr<Event>& event) { m_manager->Log().Log(event); }

   private:
    friend class Manager;

    void CompleteQueuedLocked(std::deque<RefPtr<Request>>& dropped) noexcept {
      for (RefPtr<Request>& r : m_requests)
        if (r->m_result && !r->m_result->Done()) r->m_result->CompleteNoThrow(kNotAccepted);
      dropped.swap(m_requests);
    }

    RefPtr<SharedMutex> m_mutex;
    HANDLE m_requestEvent;
    RefPtr<Manager> m_manager;
    uint8_t m_running = kNotStarted;
    std::deque<RefPtr<Request>> m_requests;
  };
};

}  // namespace ClientManager
