/*
 * Collects an SSH connection's log events for a reader that waits on an event handle. Log notes
 * the step reached and when it began, words the cause of a failure, and queues the codes it
 * handles; TakeLogs hands the queue over and empties it. The queue, the texts and the signal
 * change together under m_lock, while the step, its tick and the login flag are atomics set
 * outside it.
 */
#include "vfs/providers/sftp/StrellKroSftpSshLogger.h"

#include "base/ErrorText.h"
#include "base/WException.h"
#include "framework/quanta/QtError.h"
#include "base/WaitForManyObjects.h"
#include "framework/QtHandle.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"

// Manual reset keeps the event signalled through any number of waits, until TakeLogs resets it.
StrellKroSftpSshLogger::StrellKroSftpSshLogger()
    : m_stepTick(GetTickCount64()), m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}

StrellKroSftpSshLogger::~StrellKroSftpSshLogger() = default;

bool StrellKroSftpSshLogger::IsHandledCode(uint8_t code) {
  switch (code) {
    case 0: case 1: case 9: case 10: case 12: case 16: case 17: case 18: case 19: case 20: case 22: case 23:
    case 27: case 28: case 29: case 35: case 42: case 43: case 44: case 45: case 49: case 50: case 51: case 52:
    case 53: case 54: case 55: case 56: case 57:
      return true;
    default:
      return false;
  }
}

int StrellKroSftpSshLogger::StepAfter(uint8_t code) {
  switch (code) {
    case 0:  // connection started
    case 8:  // TCP connection started
      return kConnecting;
    case 10:  // connected
      return kVersionExchange;
    case 12:  // the server's version line
      return kKeyExchange;
    case 18:  // a key exchange done
      return kLogin;
    case 55:  // logged in
      return kLoggedIn;
    default:
      return -1;
  }
}

void StrellKroSftpSshLogger::Log(const RefPtr<SshClient::Log>& event) {
  if (!event) return;
  if (const int step = StepAfter(event->m_type); step >= 0) {
    // Later key exchanges (re-keying) begin nothing.
    if (event->m_type != 18 || m_step.load() < kLogin) {
      // The tick goes first, so a reader that loads the step and then the tick does not pair a new
      // step with the old start time.
      m_stepTick.store(GetTickCount64());
      m_step.store(static_cast<uint8_t>(step));
    }
  }
  basic_ncstring<WCHAR> cause;
  // A partial success means the server accepted this method and wants a further one, so it is no
  // refusal.
  if (const auto* f = dynamic_cast<const SshClient::AuthFailureReceivedLog*>(event.Get()); f && !f->m_partialSuccess) {
    m_loginRefused.store(true);
    cause.assign(u"StrellKroSftp: the SSH server refused the login");
  } else if (event->m_type == SshClient::AuthCompletedLog::kType) {
    // A method refused earlier no longer counts once a later one has succeeded.
    m_loginRefused.store(false);
  } else if (event->m_type == SshClient::HkKeyRejectedLog::kType) {
    cause.assign(u"StrellKroSftp: the SSH server's host key is not trusted (HostKeyBlob, HostKeyPrint)");
  } else if (const auto* c = dynamic_cast<const SshClient::ConnectFailedLog*>(event.Get())) {
    // The system's reason (the connection refused, no route, ...), not
    // the address, which is the mount's setting.
    cause.assign(u"StrellKroSftp: could not connect to the SSH server");
    if (const QtError* e = c->m_error.GetQtError(); e && e->m_cls == ErrCls::WinApi) {
      cause.append(u": ");
      cause.append(GetErrorMessage(2, e->m_code).AsSeq());  // kind 2: Win32 and Windows Sockets codes
    }
  }
  basic_ncstring<WCHAR> stopError;
  if (const auto* stopped = dynamic_cast<const SshClient::ConnectionStoppedLog*>(event.Get());
      stopped && stopped->m_withError) {
    stopError.assign(u"StrellKroSftp: the SSH connection failed: ");
    stopError.append(stopped->m_error.Describe().AsSeq());
  }
  // Tested only now, because codes that are not queued can still move the step, as 8 does.
  if (!IsHandledCode(event->m_type)) return;
  CritSecLock lock(m_lock);
  // The newest cause replaces the one before it, while the first stop error is kept.
  if (!cause.empty()) m_cause = std::move(cause);
  if (!stopError.empty() && m_stopError.empty()) m_stopError = std::move(stopError);
  // A full queue gives up its oldest event and counts the loss for the next TakeLogs.
  if (m_queue.size() >= kMaxQueued) {
    m_queue.erase(m_queue.begin());
    ++m_droppedCount;
  }
  m_queue.push_back(event);
  // Only the first event in an empty queue needs to signal; the handle then stays set while more
  // arrive.
  if (m_queue.size() == 1 && !SetEvent(GetEvent())) throw WinApiError(u"SetEvent()", GetLastError());
}

std::vector<RefPtr<SshClient::Log>> StrellKroSftpSshLogger::TakeLogs(uint64_t* dropped) {
  std::vector<RefPtr<SshClient::Log>> taken;
  CritSecLock lock(m_lock);
  taken.swap(m_queue);
  if (dropped) *dropped = m_droppedCount;
  // The count starts over with each call, even where dropped is null and the number goes
  // unreported.
  m_droppedCount = 0;
  // Still under the lock: a Log between the swap and this reset would have its signal wiped,
  // leaving an event queued and the reader asleep.
  if (!taken.empty() && !ResetEvent(GetEvent())) throw WinApiError(u"ResetEvent()", GetLastError());
  return taken;
}

basic_ncstring<WCHAR> StrellKroSftpSshLogger::FailureCause() const {
  // The copy is made under the lock, since Log may be replacing the text on another thread.
  CritSecLock lock(m_lock);
  return m_cause;
}

basic_ncstring<WCHAR> StrellKroSftpSshLogger::StopError() const {
  CritSecLock lock(m_lock);
  return m_stopError;
}

HANDLE StrellKroSftpSshLogger::GetEvent() const { return m_event->Get(); }
