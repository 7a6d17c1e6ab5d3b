// StrellSshClientConnection: the connection layer of the embedded client.
// It passes the connection's channel activity on to the connection
// thread's handler: the first channel, the last channel gone (when the
// handler lets the connection end, one QtTrigger tells the session to shut
// down and the component ends) and the idle delay.
#pragma once

#include "framework/quanta/QtTrigger.h"
#include "ssh/client/SshClientSessionHandlers.h"
#include "ssh/connection/StrellSshConnection.h"

class StrellSshClientConnection : public StrellSshConnection {
 public:
  explicit StrellSshClientConnection(const RefPtr<SshClient::ChannelActivityHandler>& handler);

  AutoOutPort<QtTrigger> m_outTrigger;

 protected:
  void OnFirstChannel() override;
  void OnNoChannels(bool idleTimeoutExpired) override;
  uint32_t GetIdleTimeout() override;

 private:
  RefPtr<SshClient::ChannelActivityHandler> m_handler;
};
