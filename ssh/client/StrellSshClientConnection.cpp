/*
 * Passes channel activity to the handler; without one the calls do nothing and the idle delay is
 * 0. The trigger must be put before MustUnload ends the component.
 */
#include "ssh/client/StrellSshClientConnection.h"

StrellSshClientConnection::StrellSshClientConnection(const RefPtr<SshClient::ChannelActivityHandler>& handler)
    : m_outTrigger(this), m_handler(handler) {}

void StrellSshClientConnection::OnFirstChannel() {
  if (m_handler) m_handler->FirstChannelOpened();
}

void StrellSshClientConnection::OnNoChannels(bool idleTimeoutExpired) {
  if (!m_handler || m_handler->ChannelsIdle(idleTimeoutExpired)) return;
  PutQuantum(m_outTrigger, RefPtr<QtTrigger>(new QtTrigger));
  throw MustUnload();
}

uint32_t StrellSshClientConnection::GetIdleTimeout() { return m_handler ? m_handler->IdleDelay() : 0; }
