#include "ssh/transport/StrellSshDisconnectTimeout.h"

#include "framework/StrellCtlST.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshDisconnectTimeout::StrellSshDisconnectTimeout()
    : m_inOptions(this, QuantaStore::kKeepNewest),
      m_inDisconnectError(this),
      m_inSendingError(this),
      m_outAbort(this),
      m_outError(this) {}

void StrellSshDisconnectTimeout::Run() {
  StrellCtlST* ctl = GetController();
  // While the disconnect is at work: relay errors, wait for its end.
  for (;;) {
    InPort* errs[2] = {&m_inDisconnectError, &m_inSendingError};
    for (;;) {
      RefPtr<QtError> e = SshUtil::Take<QtError>(ctl, m_inDisconnectError);
      if (!e) {
        e = SshUtil::Take<QtError>(ctl, m_inSendingError);
        // The sending side failed: the disconnect packet cannot go out.
        if (e) ctl->RemoveInPort(&m_inDisconnectError);
      }
      if (!e) break;
      PutQuantum(m_outError, e);
    }
    if (!ctl->IsLinked(&m_outError)) ctl->RemoveInPort(&m_inDisconnectError);
    if (!ctl->IsLinked(&m_inDisconnectError)) break;
    ctl->AddExitChild();
    ctl->AddExitParent();
    // The disconnect's end takes the feeder of in 2 away: that ends the wait.
    ctl->AddUnlinkWaitPort();
    ctl->WaitInPort(errs, 2);
  }

  // While the disconnect packet is being written.
  const uint64_t start = Now();
  bool aborted = false;
  RefPtr<QtSshOptions> options;
  for (;;) {
    while (RefPtr<QtError> e = SshUtil::Take<QtError>(ctl, m_inSendingError)) PutQuantum(m_outError, e);
    if (RefPtr<QtSshOptions> o = SshUtil::Take<QtSshOptions>(ctl, m_inOptions)) options = o;
    if (!aborted) {
      bool hasDeadline = true;
      uint64_t deadline = start + kDefaultTimeoutMs;
      if (options) {
        hasDeadline = options->m_enableDisconnectTimeout;
        deadline = start + options->m_disconnectTimeoutMs;
      }
      if (hasDeadline) {
        if (Now() < deadline) {
          ctl->AddTimer(deadline, TimerType::Soft);
        } else {
          PutQuantum(m_outAbort, RefPtr<QtAbort>(new QtAbort));
          aborted = true;
        }
      }
    }
    InPort* waits[2] = {&m_inSendingError, &m_inOptions};
    ctl->WaitInPort(waits, 2);
  }
}
