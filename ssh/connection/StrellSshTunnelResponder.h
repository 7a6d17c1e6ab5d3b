// StrellSshTunnelResponder: the channel end point of a server-to-client
// tunnel. The server opens a channel of a forwarding type
// ("forwarded-tcpip") because a connection arrived at a port it listens on
// for this client; the responder decodes where the connection came from,
// connects to the local target, accepts or refuses the channel, and then
// carries bytes between the channel and the new connection. Two modes:
// - connect mode (SetConnectRequest): the responder connects itself,
//   directly or through a proxy, with a proxy connector child;
// - ports mode (SetPortsRequest): another component connects and answers
//   with its socket writer's ports.
// A subclass may choose the mode in OnChannelOpenRequest, once the open
// data is decoded.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/QtOutPort.h"
#include "framework/quanta/QtConnectProxy.h"
#include "net/FwdEndpoint.h"
#include "net/NetAddress.h"
#include "ssh/connection/StrellSshTunnel.h"
#include "ssh/messages/QtSshTunnelResponderPorts.h"

class StrellSshTunnelResponder : public StrellSshTunnel {
 public:
  // The longest host text the open data may carry.
  static constexpr uint64_t kMaxHostChars = 253;

  StrellSshTunnelResponder(SeqPtr<WCHAR> channelType, int32_t lookUpCountry, int32_t withRuleDescription);

  void SetConnectRequest(const RefPtr<QtConnectProxy>& connectRequest);
  void SetPortsRequest(const RefPtr<QtOutPort<QtSshTunnelResponderPorts>>& portsRequest);

  void RunChannel() override;

  virtual void OnChannelOpenRequest() {}
  virtual void OnConnected() {}
  virtual void OnConnectFailed(const RefPtr<QtError>&) {}
  virtual void OnPortsReply() {}
  virtual void OnPortsError(const RefPtr<QtError>&) {}

  const FwdEndpoint& Origin() const { return m_origin; }
  const NetAddress& TunnelAddress() const { return m_tunnelAddress; }
  const FwdEndpoint& Target() const { return m_target; }
  const NetAddress& LocalAddress() const { return m_localAddress; }
  const NetAddress& ProxyAddress() const { return m_proxyAddress; }
  const basic_ncstring<WCHAR>& RuleDescription() const { return m_ruleDescription; }

 protected:
  basic_ncstring<WCHAR> m_channelType;
  int32_t m_lookUpCountry;
  int32_t m_withRuleDescription;
  RefPtr<QtConnectProxy> m_connectRequest;
  RefPtr<QtOutPort<QtSshTunnelResponderPorts>> m_outPortsRequest;
  FwdEndpoint m_origin;
  NetAddress m_tunnelAddress;
  FwdEndpoint m_target;
  NetAddress m_proxyAddress;
  NetAddress m_localAddress;
  basic_ncstring<WCHAR> m_ruleDescription;

 private:
  // Decoded open data.
  basic_ncstring<WCHAR> m_tunnelHost, m_originHost;
  uint32_t m_tunnelPort = 0, m_originPort = 0;

  void DecodeOpenData(const QtSshChannelOpen& open);
  // False when the channel was refused (the component then ends quietly).
  bool Connect();
  bool UsePartner();
};
