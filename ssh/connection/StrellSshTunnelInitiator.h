// StrellSshTunnelInitiator: the channel end point of a client-to-server
// tunnel. It opens a channel of a forwarding type ("direct-tcpip") that asks
// the server to connect to a target on its side, and then carries bytes
// between that channel and a local byte stream given in one of three ways
// before the component runs:
// - socket mode (SetSocket): an accepted TCP socket;
// - handle mode (SetHandles): a handle to read and a handle to write, as a
//   second SSH connection uses to reach its server through this one;
// - ports mode (SetPorts): another component owns the byte stream; the
//   initiator hands it reply ports and it answers with its writer's ports.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/QtHandle.h"
#include "framework/QtOutPort.h"
#include "framework/QtSocket.h"
#include "net/FwdEndpoint.h"
#include "net/NetAddress.h"
#include "ssh/connection/StrellSshTunnel.h"
#include "ssh/messages/QtSshTunnelInitiatorPorts.h"

class StrellSshTunnelInitiator : public StrellSshTunnel {
 public:
  explicit StrellSshTunnelInitiator(SeqPtr<WCHAR> channelType);

  void SetSocket(const RefPtr<QtSocket>& socket, const FwdEndpoint& origin, const NetAddress& listenAddress,
                 const FwdEndpoint& target);
  void SetPorts(const RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>>& portsRequest, const NetAddress& localAddress,
                const FwdEndpoint& origin, const NetAddress& listenAddress, const FwdEndpoint& target);
  void SetHandles(const RefPtr<QtHandle>& readHandle, const RefPtr<QtHandle>& writeHandle, const FwdEndpoint& target);

  void RunChannel() override;

  virtual void OnChannelOpened() {}
  virtual void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>&) {}
  virtual void OnPortsReply() {}
  virtual void OnPortsError(const RefPtr<QtError>&) {}

  // The type-specific data of the open: target host and port, originator
  // address and port. Without an origin address the originator is
  // "127.0.0.1" with a random port from 49152 to 65533. Throws Exit with
  // the encoder's messages when encoding fails.
  RefPtr<QtBytes> EncodeOpenData() const;

 protected:
  basic_ncstring<WCHAR> m_channelType;
  RefPtr<QtSocket> m_socket;
  RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>> m_outPortsRequest;
  RefPtr<QtHandle> m_readHandle;
  RefPtr<QtHandle> m_writeHandle;
  FwdEndpoint m_origin;
  NetAddress m_listenAddress;
  FwdEndpoint m_target;
  NetAddress m_localAddress;

 private:
  void WireHandles(Writer* writer, Reader* reader);
  void RunPortsMode();
};
