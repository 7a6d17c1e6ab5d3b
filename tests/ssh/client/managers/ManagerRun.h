// Client managers on a real SSH connection, without the test framework (the
// benches use it too): the manager component is added to a logged-in session
// (tests/ssh/SshClientLogin.h) as the client session would add it, and a
// client thread drives it through its Manager while the session's fiber
// waits. Errors that reach the session are collected.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Time.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/ssh/SshClientLogin.h"

namespace mgrtest {

// How long a bench's client may run: a GiB on a slow, shared machine.
constexpr uint64_t kLongRunMs = 3600000;

// How long errors are still collected after the client has finished.
constexpr uint64_t kErrorsAfterClientMs = 300;

// Adds the manager as a dependent of the session with its start trigger and
// error linked, lets `link` link its other ports, sends the trigger and runs
// the client on a thread of its own until it returns (or `ms` pass).
// Returns false when the client did not finish in time.
inline bool RunManager(logintest::LoginSession& session, StrellComponent* manager, InPort* managerTrigger,
                       const std::function<void(StrellCtlST&)>& link, const std::function<void()>& client,
                       std::string& errors, uint64_t ms = 300000) {
  StrellCtlST& ctl = *session.GetController();
  StrellComponent::AutoOutPort<QtTrigger> trigger(&session);
  StrellComponent::AutoInPort<QtError> managerError(&session);
  StrellLinks l;
  l.Add(&trigger, managerTrigger);
  // A component whose error goes nowhere is removed at once.
  l.Add(&manager->GetErrorOutPort(), &managerError);
  ctl.AddComponent(OwnPtr<StrellComponent>(manager), u"manager", l, ComponentRole::Dependent);
  link(ctl);
  session.PutQuantum(trigger, RefPtr<QtTrigger>(new QtTrigger));
  std::atomic<bool> done{false};
  std::thread t([&] {
    client();
    done = true;
  });
  InPort* errs[] = {&session.m_inChannelError, &session.m_inRequestHandlerError, &managerError};
  const uint64_t deadline = GetTickCount64() + ms;
  // An error that follows the client's last step (a channel refused while
  // its request ends) is still collected for a moment after the client.
  uint64_t end = deadline;
  try {
    while (GetTickCount64() < end) {
      while (RefPtr<Quantum> q = ctl.GetQuantum(errs, 3))
        if (QtError* e = q.DynCast<QtError>()) errors += logintest::ErrorText(*e) + "; ";
      if (done && end == deadline) end = std::min(deadline, GetTickCount64() + kErrorsAfterClientMs);
      // A re-exchange (after a GiB or so) asks the session for the host key
      // again.
      session.WaitAnsweringHostKeys(errs, 3, 20);
    }
  } catch (...) {
    // The session is going (the connection ended): the client still runs
    // to its end. After the client, that end is the session's own.
    t.join();
    if (done) return true;
    throw;
  }
  const bool finished = done;
  t.join();
  return finished;
}

// A manager that only opens channels: its channel-open port linked to the
// session.
template <class ManagerT>
std::function<void(StrellCtlST&)> ChannelOpenLink(logintest::LoginSession& session, ManagerT* m) {
  return [&session, m](StrellCtlST& ctl) { ctl.LinkOutPort(&m->m_channelOpenOut, &session.m_outSendChannelOpen); };
}

// Runs a manager that only opens channels (terminal, FTP bridge, public-key
// subsystem) on `session`: made without an activity tracker, its events go
// to `logger` (may be null), and `client(manager)` runs on a thread of its
// own once the manager is ready. What RunManager returns.
template <class ComponentT, class LoggerT, class Client>
bool RunChannelManager(logintest::LoginSession& session, const RefPtr<LoggerT>& logger, Client client,
                       std::string& errors, uint64_t ms = 300000) {
  auto* m = new ComponentT(RefPtr<SshClient::ActivityTracker>());
  auto manager = m->GetManager();
  manager->SetLogger(logger);
  return RunManager(
      session, m, &m->m_trigger, ChannelOpenLink(session, m),
      [&] {
        WaitForSingleObject(manager->GetEvent()->Get(), 10000);
        client(manager.GetRef());
      },
      errors, ms);
}

// The tunnel manager's out-ports linked as the client session links them.
inline std::function<void(StrellCtlST&)> TunnelLinks(logintest::LoginSession& session, StrellTnlClientManager* m) {
  return [&session, m](StrellCtlST& ctl) {
    ctl.LinkOutPort(&m->m_globalRequestOut, &session.m_outSendRequest);
    ctl.LinkOutPort(&m->m_requestHandlerFactoryOut, &session.m_outAddRequestHandlerFactory);
    ctl.LinkOutPort(&m->m_channelOpenOut, &session.m_outSendChannelOpen);
    ctl.LinkOutPort(&m->m_remoteChannelFactoryOut, &session.m_outAddRemoteChannelFactory);
  };
}

}  // namespace mgrtest
