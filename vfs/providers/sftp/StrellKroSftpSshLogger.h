// The remote-SFTP provider's receiver of its SSH client's events. The
// connection thread hands each event to Log; the provider's fiber takes the
// queue at its drain points (StrellKroSftpClientLog) and turns the events
// into operation-log records of the request it is serving.
//
// Only the events that become records are kept. The queue holds at most
// 101 events: when more come before the provider drains, the oldest are
// dropped and counted. The event is manual-reset: set when the queue goes
// from empty to one event, reset when the provider takes a non-empty
// queue, so a provider that waits on it wakes once per batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/CritSec.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"
#include "ssh/client/logs/SshClientLog.h"

class QtHandle;

class StrellKroSftpSshLogger : public SshClient::Logger {
 public:
  static constexpr uint64_t kMaxQueued = 101;

  StrellKroSftpSshLogger();
  ~StrellKroSftpSshLogger() override;

  // On the connection thread.
  void Log(const RefPtr<SshClient::Log>& event) override;

  // On the provider's fiber: the queued events, oldest first; clears the
  // dropped count (handed back through dropped when asked for) and resets
  // the event when anything was taken.
  std::vector<RefPtr<SshClient::Log>> TakeLogs(uint64_t* dropped = nullptr);

  // The manual-reset event the provider waits on.
  HANDLE GetEvent() const;

  // Whether events of this type code become records.
  static bool IsHandledCode(uint8_t code);

  // How far the connection has come: the step it is in and the tick at
  // which that step began. Every event that ends a step of making the
  // connection (the TCP connection, the version exchange, the first key
  // exchange, the login; of a jump host's connection as well) begins the
  // next one.
  enum Step : uint8_t { kConnecting = 0, kVersionExchange = 1, kKeyExchange = 2, kLogin = 3, kLoggedIn = 4 };
  Step GetStep() const { return static_cast<Step>(m_step.load()); }
  uint64_t GetStepTick() const { return m_stepTick.load(); }
  // The step an event begins, or -1 when it ends none.
  static int StepAfter(uint8_t code);
  // Whether the server refused a login of this connection (or of its
  // jump host's) and no login has succeeded since.
  bool LoginRefused() const { return m_loginRefused.load(); }
  // Why the connection failed, in words a client may read (the server's
  // host key not trusted, the TCP connection refused or failed, the login
  // refused); empty while no event told. The last such event counts.
  basic_ncstring<WCHAR> FailureCause() const;
  // The error the connection ended with, when it ended with one (less
  // telling than the cause: the stop's own words).
  basic_ncstring<WCHAR> StopError() const;

 private:
  std::atomic<uint8_t> m_step{kConnecting};
  std::atomic<uint64_t> m_stepTick;
  std::atomic<bool> m_loginRefused{false};
  RefPtr<QtHandle> m_event;
  mutable CritSec m_lock;
  std::vector<RefPtr<SshClient::Log>> m_queue;
  uint64_t m_droppedCount = 0;
  basic_ncstring<WCHAR> m_cause;      // under m_lock
  basic_ncstring<WCHAR> m_stopError;  // under m_lock
};
