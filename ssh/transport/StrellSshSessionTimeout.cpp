/*
 * Ends a session that has been idle too long: Work takes newly arrived options and activity, then
 * either throws Exit or sets a timer for the moment the limit would be reached.
 */
#include "ssh/transport/StrellSshSessionTimeout.h"

#include "base/ThreadObject.h"
#include "framework/StrellCtlST.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshSessionTimeout::StrellSshSessionTimeout()
    : m_inActivity(this, QuantaStore::kKeepNewest | QuantaStore::kNoSchedule),
      m_inOptions(this, QuantaStore::kKeepNewest),
      m_lastActivity(GetTickCount64Compat()) {}

int32_t StrellSshSessionTimeout::Work() {
  StrellCtlST* ctl = GetController();
  if (RefPtr<QtSshOptions> o = SshUtil::Take<QtSshOptions>(ctl, m_inOptions)) m_options = o;
  if (RefPtr<QtSshNotifyActivity> a = SshUtil::Take<QtSshNotifyActivity>(ctl, m_inActivity))
    m_lastActivity = a->m_timestamp;
  if (m_options && m_options->m_enableConnectionTimeout) {
    const uint64_t timeout = m_options->m_connectionTimeoutMs;
    if (Now() - m_lastActivity >= timeout)
      throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ByApplication),
                 u"StrellSshSessionTimeout: connection inactivity timeout");
    // With activity at 1000 and a limit of 5000 the timer is set for 6000.
    ctl->AddTimer(m_lastActivity + timeout, TimerType::Hard);
  }
  return 0;
}
