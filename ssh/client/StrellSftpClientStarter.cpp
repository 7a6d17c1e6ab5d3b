/*
 * Hands session starts from callers' threads to the connection thread through one queue under
 * m_lock and one manual-reset event. StartSession appends a factory; Run sleeps on the event,
 * takes the factories one by one and puts a channel-open quantum for each session that still
 * lives. Releasing a factory can end its session, so factories are let go outside the lock.
 */
#include "ssh/client/StrellSftpClientStarter.h"

#include "framework/StrellCtlST.h"
#include "platform/Event.h"

using SshClient::Sftp::Session;

namespace {

// Whether the session behind the exchange has gone.
bool Stopped(const RefPtr<Session::Exchange>& x) {
  CsLock lock(x->m_lock);
  return x->m_stop;
}

}  // namespace

StrellSftpClientStarter::Starter::Starter(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_tracker(tracker), m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}

StrellSftpClientStarter::Starter::~Starter() { Stop(); }

void StrellSftpClientStarter::Starter::StartSession(const RefPtr<Session::Exchange>& exchange,
                                                    const RefPtr<Session::Callbacks>& callbacks,
                                                    const RefPtr<QtStr>& command, uint32_t flags) {
  RefPtr<StrellSftpClient::Factory> f(new StrellSftpClient::Factory(m_tracker, exchange, callbacks, command, flags));
  // Factories dropped here end their sessions (OnEnded) once the lock is
  // released.
  std::deque<RefPtr<StrellSftpClient::Factory>> dropped;
  {
    CsLock lock(m_lock);
    if (m_stopped) {
      dropped.push_back(f);
    } else {
      m_queue.push_back(f);
      if (m_queue.size() == 1) {
        // A longer queue means that the event is still set, because Run resets it only under the
        // lock and with the queue empty.
        SetEventOrThrow(m_event->Get());
      } else {
        // Sessions that have stopped meanwhile leave the queue here. Stopped takes the exchange's
        // lock inside m_lock, so a thread that holds an exchange's lock must not start a session.
        for (auto it = m_queue.begin(); it != m_queue.end();) {
          if (Stopped((*it)->m_exchange)) {
            dropped.push_back(*it);
            it = m_queue.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }
}

void StrellSftpClientStarter::Starter::Stop() {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::deque<RefPtr<StrellSftpClient::Factory>> dropped;
  CsLock lock(m_lock);
  m_stopped = true;
  dropped.swap(m_queue);
}

StrellSftpClientStarter::StrellSftpClientStarter(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_outSendChannelOpen(this), m_starter(new Starter(tracker)) {}

StrellSftpClientStarter::~StrellSftpClientStarter() { m_starter->Stop(); }

void StrellSftpClientStarter::Run() {
  StrellCtlST* ctl = GetController();
  Starter& s = m_starter.GetRef();
  for (;;) {
    ctl->AddWaitObject(s.m_event->Get(), SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
    s.m_lock.Enter();
    while (!s.m_queue.empty()) {
      RefPtr<StrellSftpClient::Factory> f = s.m_queue.front();
      s.m_queue.pop_front();
      s.m_lock.Leave();
      // The put may suspend the component: the lock is not held then.
      if (!Stopped(f->m_exchange))
        PutQuantum(m_outSendChannelOpen,
                   RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(f.Get()))));
      // A dropped factory ends its session (OnEnded) here, outside the lock.
      f.Reset();
      s.m_lock.Enter();
    }
    // Reset under the lock that saw the queue empty: the next start finds size 1 and sets the
    // event again.
    ResetEvent(s.m_event->Get());
    s.m_lock.Leave();
  }
}
