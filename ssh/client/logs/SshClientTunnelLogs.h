// The events of the port-forwarding client manager (SshClient::Tunnel):
// client-to-server and server-to-client forwardings, X11 and agent
// forwarding, server-configured rules and the local proxy server. Built as
// the other manager families, with the jump flag of the core events. In
// this process the manager carries only the tunnel to a server behind a
// jump proxy and has no tunnel logger, so none of these events reaches a
// consumer; the family and its texts are complete all the same.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "net/FwdEndpoint.h"
#include "net/NetAddress.h"
#include "ssh/client/SshClientErrorInfo.h"

namespace SshClient {
namespace Tunnel {

struct Log : public RefCountable {
  virtual basic_ncstring<WCHAR> Describe() const = 0;
  uint8_t m_type = 0;
  bool m_jump = false;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

// Forwarding kinds: 9 a port forwarding, 10 a server-configured one, any
// other value a proxy type (0 none, 1 SOCKSv4, 2 SOCKSv5, 3 HTTP CONNECT).
struct C2SLog : public virtual Log {
  int32_t m_kind = 0;
  basic_ncstring<WCHAR> m_label;
  basic_ncstring<WCHAR> m_ruleDescription;
  NetAddress m_listeningAddress;
  FwdEndpoint m_source;
  FwdEndpoint m_destination;
};

struct S2CLog : public virtual Log {
  int32_t m_kind = 0;
  basic_ncstring<WCHAR> m_ruleDescription;
  NetAddress m_listeningAddress;  // on the server
  FwdEndpoint m_source;
  FwdEndpoint m_destination;
};

struct X11Log : public virtual Log {
  NetAddress m_originator;
  NetAddress m_display;
};

struct SrvSideC2SLog : public virtual Log {
  NetAddress m_listeningAddress;
  basic_ncstring<WCHAR> m_ruleDescription;
};

struct AuthAgent : public virtual Log {
  // The forwarded agent, or none: its type 1 is a PuTTY agent, any other
  // an OpenSSH agent.
  struct Agent : public RefCountable {
    uint8_t m_agentType = 0;
  };
  RefPtr<Agent> m_agent;
};

struct ProxyBasicLog : public virtual Log {
  NetAddress m_listeningAddress;
  FwdEndpoint m_client;
};

struct ProxyFullLog : public ProxyBasicLog {
  int32_t m_proxyType = 0;  // 0 None, 1 SOCKSv4, 2 SOCKSv5, 3 HTTP CONNECT
  FwdEndpoint m_requested;
};

struct ProxyBindLog : public ProxyFullLog {
  NetAddress m_bindServerAddress;
  NetAddress m_boundAddress;
};

#define KRO_TUNNEL_DESCRIBE basic_ncstring<WCHAR> Describe() const override

struct C2SOpenSentLog : public TypedLog<1>, public C2SLog { KRO_TUNNEL_DESCRIBE; };
struct C2SOpenFailedLog : public TypedLog<2>, public C2SLog { ErrorInfo m_error; KRO_TUNNEL_DESCRIBE; };
struct C2SOpenedLog : public TypedLog<3>, public C2SLog { KRO_TUNNEL_DESCRIBE; };
struct C2SClosedLog : public TypedLog<4>, public C2SLog {
  uint64_t m_bytesSent = 0, m_bytesReceived = 0;
  KRO_TUNNEL_DESCRIBE;
};
struct S2COpenIgnoredLog : public TypedLog<11>, public S2CLog { KRO_TUNNEL_DESCRIBE; };
struct S2COpenReceivedLog : public TypedLog<12>, public S2CLog { KRO_TUNNEL_DESCRIBE; };
struct S2COpenFailedLog : public TypedLog<13>, public S2CLog { ErrorInfo m_error; KRO_TUNNEL_DESCRIBE; };
struct S2COpenedLog : public TypedLog<14>, public S2CLog { KRO_TUNNEL_DESCRIBE; };
struct S2CClosedLog : public TypedLog<15>, public S2CLog {
  uint64_t m_bytesSent = 0, m_bytesReceived = 0;
  KRO_TUNNEL_DESCRIBE;
};
struct X11OpenReceivedLog : public TypedLog<21>, public X11Log { KRO_TUNNEL_DESCRIBE; };
struct X11OpenFailedLog : public TypedLog<22>, public X11Log { ErrorInfo m_error; KRO_TUNNEL_DESCRIBE; };
struct X11OpenedLog : public TypedLog<23>, public X11Log { KRO_TUNNEL_DESCRIBE; };
struct X11AuthFailedLog : public TypedLog<24>, public X11Log { KRO_TUNNEL_DESCRIBE; };
struct X11ClosedLog : public TypedLog<25>, public X11Log {
  uint64_t m_bytesSent = 0, m_bytesReceived = 0;
  KRO_TUNNEL_DESCRIBE;
};
struct SrvSideC2SAddedLog : public TypedLog<31>, public SrvSideC2SLog { KRO_TUNNEL_DESCRIBE; };
struct SrvSideC2SAddFailedLog : public TypedLog<32>, public SrvSideC2SLog {
  int32_t m_errorCode = 0;  // 4 address in use, 100 invitation not sent, 2 no text
  ErrorInfo m_error;
  KRO_TUNNEL_DESCRIBE;
};
struct SrvSideC2SCanceledLog : public TypedLog<33>, public SrvSideC2SLog { KRO_TUNNEL_DESCRIBE; };
struct AuthAgentOpenReceivedLog : public TypedLog<41> { KRO_TUNNEL_DESCRIBE; };
struct AuthAgentOpenFailedLog : public TypedLog<42>, public AuthAgent { ErrorInfo m_error; KRO_TUNNEL_DESCRIBE; };
struct AuthAgentOpenedLog : public TypedLog<43>, public AuthAgent { KRO_TUNNEL_DESCRIBE; };
struct AuthAgentClosedLog : public TypedLog<44>, public AuthAgent {
  uint64_t m_bytesSent = 0, m_bytesReceived = 0;
  KRO_TUNNEL_DESCRIBE;
};
struct ProxyAcceptedLog : public TypedLog<51>, public ProxyBasicLog { KRO_TUNNEL_DESCRIBE; };
struct ProxyDecodeFailedLog : public TypedLog<52>, public ProxyBasicLog {
  int32_t m_reason = 0;
  ErrorInfo m_error;
  KRO_TUNNEL_DESCRIBE;
};
struct ProxyConnectStartedLog : public TypedLog<53>, public ProxyFullLog { KRO_TUNNEL_DESCRIBE; };
struct ProxyBindFailedLog : public TypedLog<54>, public ProxyFullLog {
  int32_t m_errorCode = 0;
  ErrorInfo m_error;
  KRO_TUNNEL_DESCRIBE;
};
struct ProxyBindStartedLog : public TypedLog<55>, public ProxyBindLog { KRO_TUNNEL_DESCRIBE; };
struct ProxyBindAbortedLog : public TypedLog<56>, public ProxyBindLog {
  int32_t m_reason = 0;
  ErrorInfo m_error;
  KRO_TUNNEL_DESCRIBE;
};

#undef KRO_TUNNEL_DESCRIBE

}  // namespace Tunnel
}  // namespace SshClient
