/*
 * Asks for a key re-exchange once the configured time has passed since the last completed one.
 * Work first takes waiting options and key-exchange quanta into the members, then either sets a
 * timer for the due time or sends the trigger.
 */
#include "ssh/transport/StrellSshKeyRexTimeout.h"

#include "framework/StrellCtlST.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshKeyRexTimeout::StrellSshKeyRexTimeout()
    : m_inKexStart(this), m_inOutKexDone(this), m_inOptions(this, QuantaStore::kKeepNewest), m_outKexTrigger(this) {}

int32_t StrellSshKeyRexTimeout::Work() {
  StrellCtlST* ctl = GetController();
  if (RefPtr<QtSshOptions> o = SshUtil::Take<QtSshOptions>(ctl, m_inOptions)) m_options = o;
  InPort* kexPorts[2] = {&m_inKexStart, &m_inOutKexDone};
  while (RefPtr<Quantum> q = ctl->GetQuantum(kexPorts, 2)) {
    if (q.DynCast<QtSshKexStart>()) {
      m_inKex = true;
    } else if (q.DynCast<QtSshOutKexDone>()) {
      m_inKex = false;
      m_lastCompletion = Now();
    } else {
      throw Exit(ErrCls::Strell, 0, u"StrellSshKeyRexTimeout: unexpected key exchange quantum type");
    }
  }
  // m_inKex starts true, so nothing is timed before the first QtSshOutKexDone; until then
  // m_lastCompletion is 0 and would look overdue.
  if (m_inKex || !m_options || !m_options->m_enableStartReexchange) return 0;
  const uint64_t timeout = m_options->m_reexchangeTimeoutMs;
  if (Now() - m_lastCompletion < timeout)
    ctl->AddTimer(m_lastCompletion + timeout, TimerType::Hard);
  else
    PutQuantum(m_outKexTrigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
  return 0;
}
