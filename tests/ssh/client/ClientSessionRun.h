// Runs one StrellSshClientSession on a controller of the test's own, as the
// connection thread will: a host component adds the session, keeps its end
// (normal or the error it ended with), and the test's logger sees every
// event on the session's thread. The logger's hook may fire the graceful or
// abortive disconnect event; a watchdog fires the abortive one when the run
// takes too long.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/QtHandle.h"
#include "framework/quanta/QtConnectProxy.h"
#include "platform/Event.h"
#include "ssh/client/StrellSshClientSession.h"
#include "tests/ssh/SshClientLogin.h"

namespace clientrun {

using logintest::Events;
using logintest::N;
using logintest::W;

struct ClientRun;

// Keeps every event and calls the hook with each.
class HookedEvents : public Events {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override;
  std::function<void(SshClient::Log&)> m_hook;
};

struct ClientRun {
  RefPtr<SshClient::Settings> settings;
  RefPtr<QtConnectProxy> request;  // null: built from the settings' server, no proxy
  bool jump = false;
  uint32_t mask = 0;
  bool logger = true;
  bool triggers = true;  // hand the session the graceful and abortive events
  RefPtr<SshClient::Handler> handler;
  RefPtr<SshClient::AuthSupport> support;
  RefPtr<SshClient::HostKeyCallback> callback;
  RefPtr<SshClient::SessionIdHandler> sessionId;
  HANDLE pipeRead = nullptr, pipeWrite = nullptr;  // both set: a pipe session (the run owns them)
  // Called on the session's thread with each event; the run's disconnect
  // events are fired through Graceful() and Abort().
  std::function<void(SshClient::Log&, ClientRun&)> onEvent;
  // Makes the session (a test's subclass); null: the session itself.
  std::function<StrellSshClientSession*(bool jump, uint32_t mask)> make;
  uint32_t timeoutMs = 30000;

  // Outcome.
  RefPtr<HookedEvents> events;
  std::string error;  // "class/code text" of the error the session ended with; empty when it ended normally
  bool timedOut = false;
  std::string setupError;  // the exception the set-up threw
  RefPtr<RefCountable> interfaces[StrellSshClientSession::kNrInterfaces];

  void Graceful() { SetEvent(m_graceful); }
  void Abort() { SetEvent(m_abortive); }
  HANDLE m_graceful = nullptr, m_abortive = nullptr;

  std::vector<int> Codes() const { return events ? events->Codes() : std::vector<int>(); }
  std::string Trace() const;
};

// The connect request for 127.0.0.1:port, directly or through a proxy on
// 127.0.0.1 (type 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT).
RefPtr<QtConnectProxy> ConnectRequest(int port, uint32_t proxyType = 0, uint16_t proxyPort = 0,
                                      const std::string& user = std::string(), const std::string& pass = std::string());
// Settings for a login as the user with the methods, the algorithms the
// tests use by default and the key exchange names given.
RefPtr<SshClient::Settings> ClientSettings(const std::string& user, const std::vector<RefPtr<SshClient::Auth>>& methods,
                                           int port, const std::string& kex = "curve25519-sha256");

void Execute(ClientRun& r);

}  // namespace clientrun
