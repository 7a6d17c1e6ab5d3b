// What a controlling thread uses of the tunnel manager: its interface, the
// result of a request and the parameter records of the requests.
//
// Result statuses: 0 Done, 1 Pending, 2 Failed, 3 NotAccepted,
// 4 AddressUnavailable, 5 Refused, 6 RuleNotFound, 7 NotEnabled,
// 8 OpenFailed. GetValue gives the bound port of AddC2SRule, AddS2CRule and
// EnableProxy.
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/QtHandle.h"
#include "net/FwdEndpoint.h"
#include "net/NetAddress.h"
#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientTunnelLogs.h"

namespace SshClient {
namespace Tunnel {

enum Status : uint8_t {
  Done = 0,
  Pending = 1,
  Failed = 2,
  NotAccepted = 3,
  AddressUnavailable = 4,
  Refused = 5,
  RuleNotFound = 6,
  NotEnabled = 7,
  OpenFailed = 8,
};

class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Tunnel::Log>& event) = 0;
};

// A tunnel for a pair of handles (the jump-proxy road): what the tunnel
// reads is sent to the server, what the server sends is written.
struct C2SOpen : public RefCountable {
  RefPtr<QtHandle> m_readHandle;
  RefPtr<QtHandle> m_writeHandle;
  FwdEndpoint target;
  bool resolveLocally = false;
  uint8_t preferredIpVersion = 1;  // 1: IPv4 addresses first; else IPv6 first
};

struct RuleRef : public RefCountable {
  NetAddress listenAddress;
};

struct C2SRule : public RefCountable {
  NetAddress listenAddress;  // port 0: the system chooses
  FwdEndpoint target;
  int32_t socketProvider = 0;
  int32_t listenExclusivity = 0;
  basic_ncstring<WCHAR> displayName;
};

struct S2CRule : public RefCountable {
  NetAddress listenAddress;  // on the server; port 0: the server chooses
  FwdEndpoint target;
  int32_t socketProvider = 0;
  uint8_t preferredIpVersion = 1;
  basic_ncstring<WCHAR> connectInterfaces;
};

// Server-configured client-to-server forwarding: how the listeners that the
// server asks for are made. The first SetC2SSettings invites the server.
struct C2SSettings : public RefCountable {
  int32_t socketProvider = 0;
  int32_t listenExclusivity = 0;
};

// Server-configured server-to-client forwarding: how the connections of the
// server's "srvside-s2c" channels are made. The first SetS2CSettings
// invites the server.
struct S2CSettings : public RefCountable {
  int32_t socketProvider = 0;
  uint8_t preferredIpVersion = 1;
  basic_ncstring<WCHAR> connectInterfaces;
};

// X11 forwarding: the local X server, reached over TCP, and the two
// MIT-MAGIC-COOKIE-1 cookies: the one the server side's X clients must
// present (the cookie sent with "x11-req") and the local X server's own.
struct X11Settings : public RefCountable {
  int32_t socketProvider = 0;
  uint8_t preferredIpVersion = 1;
  basic_ncstring<WCHAR> connectInterfaces;
  NetAddress x11Server;  // address and TCP port (6000 + display)
  datavect<unsigned char> remoteCookie;
  datavect<unsigned char> localCookie;  // empty: no authorization to the X server
};

// Agent forwarding: the agents to try, in order, for each "auth-agent"
// channel of the server.
struct AuthAgentSettings : public RefCountable {
  std::vector<RefPtr<QtAuthAgentCtrl>> agents;
};

// The local proxy server (SOCKS4, SOCKS4A, SOCKS5 and HTTP CONNECT).
struct ProxySettings : public RefCountable {
  NetAddress listenAddress;  // port 0: the system chooses
  int32_t socketProvider = 0;
  int32_t listenExclusivity = 0;
  // The SSH server's public addresses, which SOCKS replies name: each an
  // IPv4 or IPv6 address or a host name (resolved when the proxy starts).
  NetAddress serverPublicAddresses[2];
  // For SOCKS BIND: the server-side addresses to listen on, how many random
  // ports to try before the server chooses one, and how long (seconds) to
  // wait for the peer.
  NetAddress bindInterfaces[2];
  uint32_t bindAttempts = 0;
  uint32_t bindTimeout = 0;
};

class Result : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetStatus() = 0;
  virtual const ErrorInfo& GetErrorInfo() = 0;
  virtual uint16_t GetValue() = 0;
};

class Manager : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<Logger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  // 0 not yet running, 1 running, 2 gone; resets the event first when
  // asked.
  virtual uint8_t GetState(bool resetEvent) = 0;
  virtual RefPtr<Result> OpenC2S(const RefPtr<C2SOpen>& open) = 0;
  virtual RefPtr<Result> AddC2SRule(const RefPtr<C2SRule>& rule) = 0;
  virtual RefPtr<Result> AddS2CRule(const RefPtr<S2CRule>& rule) = 0;
  virtual RefPtr<Result> CancelC2SRule(const RefPtr<RuleRef>& rule) = 0;
  virtual RefPtr<Result> CancelS2CRule(const RefPtr<RuleRef>& rule) = 0;
  // Refused when the server declines the invitation.
  virtual RefPtr<Result> SetC2SSettings(const RefPtr<C2SSettings>& settings) = 0;
  virtual RefPtr<Result> SetS2CSettings(const RefPtr<S2CSettings>& settings) = 0;
  // EnableX11 without a remoteCookie completes Failed: it would let any X
  // client on the server side reach the local X server.
  virtual RefPtr<Result> EnableX11(const RefPtr<X11Settings>& settings) = 0;
  virtual RefPtr<Result> DisableX11() = 0;
  virtual RefPtr<Result> EnableAuthAgent(const RefPtr<AuthAgentSettings>& settings) = 0;
  virtual RefPtr<Result> DisableAuthAgent() = 0;
  // The value of EnableProxy is the port the proxy listens on.
  virtual RefPtr<Result> EnableProxy(const RefPtr<ProxySettings>& settings) = 0;
  virtual RefPtr<Result> DisableProxy() = 0;
};

}  // namespace Tunnel
}  // namespace SshClient
