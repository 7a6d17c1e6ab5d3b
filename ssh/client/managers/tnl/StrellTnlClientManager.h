// StrellTnlClientManager: the port forwarding of one SSH client connection.
//
// A controlling thread drives it through SshClient::Tunnel::Manager (the
// client-manager frame, ClientManagerFrame.h):
// - OpenC2S: a "direct-tcpip" channel for a pair of handles, the road of an
//   SSH connection through a jump host (C2SOpenHandler tries the target's
//   addresses in turn);
// - AddC2SRule / CancelC2SRule: a local listener whose connections are
//   forwarded through the server ("direct-tcpip" per connection);
// - AddS2CRule / CancelS2CRule: "tcpip-forward" and "cancel-tcpip-forward"
//   at the server; the server's "forwarded-tcpip" opens are matched to the
//   rules by RemoteS2CChannelFactory and connected to the rule's target;
// - EnableProxy / DisableProxy: a local SOCKS4/4A/5 and HTTP CONNECT proxy
//   server; each accepted connection is served by a ProxyConnection, whose
//   requests travel as "direct-tcpip" channels;
// - EnableX11 / DisableX11: the server's "x11" channels reach the local X
//   server once the remote X client has shown the expected cookie;
// - SetC2SSettings / SetS2CSettings: invite the server to configure
//   forwardings itself: it asks for local listeners with global requests
//   (SrvSideC2SRequestHandlerFactory hands them to the manager) and opens
//   "srvside-s2c" channels, both names under the vendor domain;
// - EnableAuthAgent / DisableAuthAgent: the server's
//   "auth-agent@openssh.com" channels reach the first local agent found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/OwnPtr.h"
#include "framework/QtOutPort.h"
#include "framework/RefPtrVect.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtTrigger.h"
#include "net/StrellSocketListener.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/client/managers/tnl/SshClientTunnel.h"
#include "ssh/client/managers/tnl/TnlProxyProtocol.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/connection/StrellSshRequestHandler.h"
#include "ssh/connection/StrellSshTunnelInitiator.h"
#include "ssh/connection/StrellSshTunnelResponder.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshClientHandleRequest.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshSendRequest.h"

// A request: its type (0 OpenC2S, 1 CancelC2SRule, 2 CancelS2CRule,
// 3 AddC2SRule, 4 AddS2CRule, 5 SetC2SSettings, 6 SetS2CSettings, 7 EnableX11, 8 DisableX11, 9 EnableAuthAgent, 10 DisableAuthAgent, 11 EnableProxy,
// 12 DisableProxy) and its
// parameter record.
struct TnlRequestPayload {
  int32_t m_type = 0;
  RefPtr<RefCountable> m_parameter;
};

struct TnlManagerTraits {
  using ManagerIface = SshClient::Tunnel::Manager;
  using ResultIface = SshClient::Tunnel::Result;
  using Logger = SshClient::Tunnel::Logger;
  using Event = SshClient::Tunnel::Log;
  using Payload = TnlRequestPayload;
};

class StrellTnlClientManager : public StrellComponent {
 public:
  using Frame = ClientManager::Frame<TnlManagerTraits>;
  using SharedLogger = Frame::SharedLogger;
  using ActivityRef = RefPtr<SshClient::ActivityTracker>;

  enum RequestType : int32_t {
    kOpenC2S = 0,
    kCancelC2SRule = 1,
    kCancelS2CRule = 2,
    kAddC2SRule = 3,
    kAddS2CRule = 4,
    kSetC2SSettings = 5,
    kSetS2CSettings = 6,
    kEnableX11 = 7,
    kDisableX11 = 8,
    kEnableAuthAgent = 9,
    kDisableAuthAgent = 10,
    kEnableProxy = 11,
    kDisableProxy = 12,
  };

  class Result : public Frame::Result {
   public:
    const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
    uint8_t GetStatus() override { return StateNow(); }
    const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
    uint16_t GetValue() override { return Done() ? m_value : 0; }
    uint16_t m_value = 0;
  };

  class Manager : public Frame::Manager {
   public:
    using Frame::Manager::Manager;
    uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
    RefPtr<SshClient::Tunnel::Result> OpenC2S(const RefPtr<SshClient::Tunnel::C2SOpen>& open) override;
    RefPtr<SshClient::Tunnel::Result> AddC2SRule(const RefPtr<SshClient::Tunnel::C2SRule>& rule) override;
    RefPtr<SshClient::Tunnel::Result> AddS2CRule(const RefPtr<SshClient::Tunnel::S2CRule>& rule) override;
    RefPtr<SshClient::Tunnel::Result> CancelC2SRule(const RefPtr<SshClient::Tunnel::RuleRef>& rule) override;
    RefPtr<SshClient::Tunnel::Result> CancelS2CRule(const RefPtr<SshClient::Tunnel::RuleRef>& rule) override;
    RefPtr<SshClient::Tunnel::Result> SetC2SSettings(const RefPtr<SshClient::Tunnel::C2SSettings>& settings) override;
    RefPtr<SshClient::Tunnel::Result> SetS2CSettings(const RefPtr<SshClient::Tunnel::S2CSettings>& settings) override;
    RefPtr<SshClient::Tunnel::Result> EnableX11(const RefPtr<SshClient::Tunnel::X11Settings>& settings) override;
    RefPtr<SshClient::Tunnel::Result> DisableX11() override;
    RefPtr<SshClient::Tunnel::Result> EnableAuthAgent(
        const RefPtr<SshClient::Tunnel::AuthAgentSettings>& settings) override;
    RefPtr<SshClient::Tunnel::Result> DisableAuthAgent() override;
    RefPtr<SshClient::Tunnel::Result> EnableProxy(const RefPtr<SshClient::Tunnel::ProxySettings>& settings) override;
    RefPtr<SshClient::Tunnel::Result> DisableProxy() override;
    // Any type; a type the manager does not know completes Failed.
    RefPtr<SshClient::Tunnel::Result> PostRequest(int32_t type, const RefPtr<RefCountable>& parameter);
  };

  // --- rule records and tables ---

  // A client-to-server rule: the address it listens on, its description
  // and its listener (closed with the rule). A server-configured rule is
  // this record as it stands: the address as the server asked for it and
  // the server's description.
  class SrvSideC2SFwd : public RefCountable {
   public:
    SrvSideC2SFwd() : m_listener(false) {}
    NetAddress m_listenAddress;
    basic_ncstring<WCHAR> m_description;
    ListeningSocket m_listener;
  };

  // A client-side rule: the address is the one actually bound; it adds the
  // target that each accepted connection is forwarded to and the rule's
  // display name. The description stays empty.
  class CltSideC2SFwd : public SrvSideC2SFwd {
   public:
    FwdEndpoint m_target;
    basic_ncstring<WCHAR> m_displayName;
  };

  // A server-to-client forwarding: its kind, where the server listens and
  // the local target. The forwarded channel finds its way to the target
  // through the forwarding's class (below).
  class LocalS2CFwd : public RefCountable {
   public:
    explicit LocalS2CFwd(int32_t kind = 9) : m_kind(kind) {}
    int32_t m_kind;
    NetAddress m_listenAddress;
    FwdEndpoint m_target;
  };

  // A client-side rule (kind 9): the connect request each forwarded
  // channel uses to reach the target.
  class CltSideS2CFwd : public LocalS2CFwd {
   public:
    CltSideS2CFwd() : LocalS2CFwd(9) {}
    RefPtr<QtConnectProxy> m_connectRequest;
  };

  // A proxy connection's SOCKS BIND (kind: its protocol): the port on
  // which the proxy connection takes the forwarded channel.
  class ProxyS2CFwd : public LocalS2CFwd {
   public:
    explicit ProxyS2CFwd(int32_t protocol) : LocalS2CFwd(protocol) {}
    RefPtr<QtOutPort<QtSshTunnelResponderPorts>> m_proxyPort;
  };

  // A rule table: a removed rule leaves an empty slot that the next
  // insertion takes; scans skip empty slots.
  template <class Rule>
  class RuleTable : public RefCountable {
   public:
    uint64_t Insert(Rule* rule) {
      for (uint64_t i = 0; i < m_slots.size(); ++i)
        if (!m_slots[i]) {
          m_slots[i] = rule;
          return i;
        }
      m_slots.push_back(RefPtr<Rule>(rule));
      return m_slots.size() - 1;
    }
    void Remove(uint64_t i) { m_slots[i].Reset(); }
    uint64_t Slots() const { return m_slots.size(); }
    Rule* At(uint64_t i) const { return m_slots[i].Get(); }
    bool Empty() const {
      for (const auto& r : m_slots)
        if (r) return false;
      return true;
    }

   private:
    std::vector<RefPtr<Rule>> m_slots;
  };
  using CltSideC2SFwds = RuleTable<CltSideC2SFwd>;
  using SrvSideC2SFwds = RuleTable<SrvSideC2SFwd>;
  using LocalS2CFwds = RuleTable<LocalS2CFwd>;

  // --- channels ---

  // The channel of every client-to-server tunnel: a "direct-tcpip"
  // initiator with the manager's events and activity mark.
  class C2SChannel : public StrellSshTunnelInitiator, public SshClient::ActivitySetter {
   public:
    // The jump-proxy road: a pair of handles.
    C2SChannel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
               const RefPtr<QtHandle>& readHandle, const RefPtr<QtHandle>& writeHandle, const FwdEndpoint& destination);
    // A connection accepted on a client-side rule.
    C2SChannel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
               const RefPtr<QtSocket>& socket, const FwdEndpoint& origin, const CltSideC2SFwd& rule);
    // A connection accepted on a server-configured rule: the server is
    // asked to connect to the rule's address ("srvside-c2s").
    C2SChannel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
               const RefPtr<QtSocket>& socket, const FwdEndpoint& origin, const SrvSideC2SFwd& rule);
    // A proxy connection's connect request: the proxy connection holds the
    // socket and answers the ports request once the channel is open. The
    // kind is the proxy protocol.
    C2SChannel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger, int32_t protocol,
               const RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>>& portsRequest, const NetAddress& localAddress,
               const FwdEndpoint& client, const NetAddress& listenAddress, const FwdEndpoint& target);
    ~C2SChannel() override;

    void OnChannelOpened() override;
    void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>& failure) override;

    RefPtr<QtOutPort<QtTrigger>> m_openConfirmation;
    RefPtr<QtOutPort<QtSshChannelOpenFailure>> m_openFailure;

   private:
    template <class E>
    RefPtr<E> Event() const;

    bool m_jumpProxy;
    int32_t m_kind = 9;
    basic_ncstring<WCHAR> m_ruleDescription;
    basic_ncstring<WCHAR> m_serverRuleDescription;
    bool m_opened = false;
    RefPtr<SharedLogger> m_logger;
  };

  // Hands one prepared client-to-server channel, with its ownership, to the
  // connection layer.
  class LocalC2SChannelFactory : public ClientManager::Factory {
   public:
    explicit LocalC2SChannelFactory(C2SChannel* channel) : ClientManager::Factory(OwnPtr<StrellComponent>(channel)) {}
    // The request that opens the channel through a new factory.
    static RefPtr<QtSshSendChannelOpen> OpenRequest(C2SChannel* channel) {
      return RefPtr<QtSshSendChannelOpen>(
          new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(new LocalC2SChannelFactory(channel))));
    }
  };

  // Opens the tunnel of one OpenC2S request; completes its result.
  class C2SOpenHandler : public StrellComponent {
   public:
    C2SOpenHandler(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
                   const RefPtr<Frame::Request>& request);
    void Run() override;

    // The addresses of a name lookup (4-byte IPv4, 20-byte IPv6 items) in
    // the order to try: the preferred family first (1: IPv4, else IPv6),
    // each in the resolver's order, all with the target's port; items of
    // other sizes are left out.
    static void OrderLookup(const QtVectS<QtBytes>& items, uint8_t preferredIpVersion, uint32_t port,
                            std::vector<FwdEndpoint>& out);

    AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;

   private:
    // The target's addresses in the order to try (the target itself when
    // it is not resolved here).
    std::vector<FwdEndpoint> Candidates(const SshClient::Tunnel::C2SOpen& open);

    ActivityRef m_activity;
    bool m_jumpProxy;
    RefPtr<SharedLogger> m_logger;
    RefPtr<Frame::Request> m_request;
  };

  // The channel of a connection the server forwards to us.
  class S2CChannel : public StrellSshTunnelResponder, public SshClient::ActivitySetter {
   public:
    S2CChannel(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup, const RefPtr<SharedLogger>& logger,
               const LocalS2CFwd& rule);
    // A "srvside-s2c" channel: connects where the open data says, as the
    // settings say.
    S2CChannel(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup, const RefPtr<SharedLogger>& logger,
               const RefPtr<SshClient::Tunnel::S2CSettings>& settings);
    ~S2CChannel() override;
    void OnChannelOpenRequest() override;
    void OnConnected() override;
    void OnConnectFailed(const RefPtr<QtError>& error) override;
    // The proxy connection's answers for a SOCKS BIND forwarding.
    void OnPortsReply() override { OnConnected(); }
    void OnPortsError(const RefPtr<QtError>& error) override { OnConnectFailed(error); }

   private:
    template <class E>
    RefPtr<E> Event() const;

    bool m_jumpProxy;
    int32_t m_kind;
    bool m_opened = false;
    FwdEndpoint m_ruleTarget;
    RefPtr<SshClient::Tunnel::S2CSettings> m_settings;
    RefPtr<SharedLogger> m_logger;
  };

  // Serves the server's "forwarded-tcpip" opens that match a rule.
  class RemoteS2CChannelFactory : public SshRemoteChannelFactory {
   public:
    RemoteS2CChannelFactory(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup,
                            const RefPtr<SharedLogger>& logger, const RefPtr<LocalS2CFwds>& forwardings);
    // Decodes the connected address and port and looks for the rule: an
    // exact match, else "localhost" (any case) as 127.0.0.1 or ::1, else the
    // one rule on that port. Undecodable data ends the connection with a
    // protocol error.
    bool HandlesOpen(const QtSshChannelOpen& open) const override;
    OwnPtr<StrellComponent> CreateChannel() override;

    // The rule for a connected address, or null (same rules as above).
    static LocalS2CFwd* Match(const LocalS2CFwds& table, const NetAddress& connected);

    // Set by SetS2CSettings: "srvside-s2c" opens are served from then on.
    RefPtr<SshClient::Tunnel::S2CSettings> m_srvSideSettings;

   private:
    ActivityRef m_activity;
    bool m_jumpProxy;
    int32_t m_countryLookup;
    RefPtr<SharedLogger> m_logger;
    RefPtr<LocalS2CFwds> m_forwardings;
    mutable RefPtr<LocalS2CFwd> m_matched;
    mutable bool m_srvSideOpen = false;
  };

  // Serves the server's "srvside-c2s" and "cancel-srvside-c2s" requests:
  // each is handed, with its reply port, to the manager, which answers.
  class SrvSideC2SRequestHandlerFactory : public SshRequestHandlerFactory {
   public:
    class RequestHandler : public StrellSshRequestHandler {
     public:
      explicit RequestHandler(const RefPtr<SrvSideC2SRequestHandlerFactory>& factory);
      void SetUpChildren() override;
      void Run() override;
      AutoOutPort<QtSshClientHandleRequest> m_handleRequestOut;

     private:
      RefPtr<SrvSideC2SRequestHandlerFactory> m_factory;
    };
    bool HandlesRequest(const QtSshRequest& request) const override;
    OwnPtr<StrellComponent> CreateHandler() override;
    // Linked to the manager's in-port for the requests; each handler's
    // out-port is linked like it.
    RefPtr<QtOutPort<QtSshClientHandleRequest>> m_out{new QtOutPort<QtSshClientHandleRequest>};
  };

  // --- X11 forwarding ---

  // One "x11" channel: connects to the local X server, checks the remote X
  // client's set-up request against the expected cookie, gives the X server
  // the request with its own cookie instead, then relays as a tunnel.
  class X11Channel : public StrellSshTunnel, public SshClient::ActivitySetter {
   public:
    X11Channel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
               const RefPtr<SshClient::Tunnel::X11Settings>& settings);
    ~X11Channel() override;
    void RunChannel() override;

   private:
    template <class E>
    RefPtr<E> Event() const;
    // Gathers the set-up request; false when the channel ended first.
    bool ReadSetup(std::string& setup);
    void Refuse(const std::string& setup, const std::string& reason);

    RefPtr<SshClient::Tunnel::X11Settings> m_settings;
    RefPtr<SharedLogger> m_logger;
    bool m_jumpProxy;
    bool m_opened = false;
    NetAddress m_origin;
    NetAddress m_server;
  };

  // Serves "x11" opens while X11 forwarding is enabled.
  class RemoteX11ChannelFactory : public SshRemoteChannelFactory {
   public:
    RemoteX11ChannelFactory(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger)
        : m_activity(activity), m_jumpProxy(jumpProxy), m_logger(logger) {}
    bool HandlesOpen(const QtSshChannelOpen& open) const override;
    OwnPtr<StrellComponent> CreateChannel() override;
    RefPtr<SshClient::Tunnel::X11Settings> m_settings;

   private:
    ActivityRef m_activity;
    bool m_jumpProxy;
    RefPtr<SharedLogger> m_logger;
  };

  // --- agent forwarding ---

  // One "auth-agent@openssh.com" channel: finds the first agent of the
  // settings that is there, then relays the agent protocol unchanged.
  class AuthAgentChannel : public StrellSshTunnel, public SshClient::ActivitySetter {
   public:
    AuthAgentChannel(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger,
                     const RefPtr<SshClient::Tunnel::AuthAgentSettings>& settings);
    ~AuthAgentChannel() override;
    void RunChannel() override;

    // The failure text when no agent was reached and none failed otherwise.
    static const char16_t* NotFoundText(const SshClient::Tunnel::AuthAgentSettings& settings);

   private:
    template <class E>
    RefPtr<E> Event() const;

    RefPtr<SshClient::Tunnel::AuthAgentSettings> m_settings;
    RefPtr<SharedLogger> m_logger;
    bool m_jumpProxy;
    bool m_opened = false;
    RefPtr<QtAuthAgentCtrl> m_agent;
  };

  // Serves "auth-agent@openssh.com" opens while agent forwarding is enabled.
  class RemoteAuthAgentChannelFactory : public SshRemoteChannelFactory {
   public:
    RemoteAuthAgentChannelFactory(const ActivityRef& activity, bool jumpProxy, const RefPtr<SharedLogger>& logger)
        : m_activity(activity), m_jumpProxy(jumpProxy), m_logger(logger) {}
    bool HandlesOpen(const QtSshChannelOpen& open) const override;
    OwnPtr<StrellComponent> CreateChannel() override;
    RefPtr<SshClient::Tunnel::AuthAgentSettings> m_settings;

   private:
    ActivityRef m_activity;
    bool m_jumpProxy;
    RefPtr<SharedLogger> m_logger;
  };

  // --- proxy server ---

  // What the manager hands each proxy connection.
  struct ProxyConnectionParam {
    ActivityRef m_activitySink;
    RefPtr<SharedLogger> m_logger;
    RefPtr<LocalS2CFwds> m_localS2CFwds;
    RefPtr<SshClient::Tunnel::ProxySettings> m_settings;
    NetAddress m_localAddress;  // of the accepted socket
    FwdEndpoint m_client;
    NetAddress m_publicIp4;  // kind 0 when unknown
    NetAddress m_publicIp6;
  };

  // One accepted proxy client: reads its request, opens the channel for a
  // connect, answers, and hands the socket's reader and writer over to the
  // channel. Refusals and failures are answered as the protocol says and
  // close the connection; nothing the client sends ends more than this
  // connection.
  class ProxyConnection : public StrellComponent, public ProxyConnectionParam {
   public:
    ProxyConnection(const ProxyConnectionParam& param, bool jumpProxy, int32_t countryLookup);
    void Run() override;

    AutoInPort<QtError> m_inSocketReaderExit;
    AutoInPort<QtBytes> m_inSocketReaderData;
    AutoInPort<QtEof> m_inSocketReaderEof;
    AutoInPort<QtError> m_inSocketWriterExit;
    AutoOutPort<QtBytes> m_outSocketWriterData;
    AutoOutPort<QtEof> m_outSocketWriterEof;
    AutoOutPort<QtSshSendRequest> m_outSendRequest;
    AutoOutPort<QtSshSendChannelOpen> m_outSendChannelOpen;

    // The SOCKS reply address of a successful connect: the server's public
    // address of the target's family where both are known.
    static NetAddress ReplyAddress(int32_t protocol, const NetAddress& target, const NetAddress& publicIp4,
                                   const NetAddress& publicIp6);
    // The reply to a failed connect: SOCKS4 91; SOCKS5 and HTTP by the
    // channel-open failure reason (0: no answer).
    static std::string FailureReply(const TnlProxy::Request& request, uint32_t reason);

   private:
    template <class E>
    RefPtr<E> Event() const;
    void Send(const std::string& bytes);
    // Reads the request; false when the connection is to be closed.
    bool ReadRequest(TnlProxy::Request& request);
    void Connect(const TnlProxy::Request& request);
    void Close();
    // SOCKS BIND: a server-to-client forwarding at the server for the peer
    // that the request names.
    void Bind(const TnlProxy::Request& request);
    struct BindFailure {
      int32_t reason;
      RefPtr<QtError> error;
    };
    void BindForward(const TnlProxy::Request& request, std::vector<NetAddress>& candidates, NetAddress& chosen,
                     ncwstring& serverText, uint32_t& port);
    // Hands the socket's reader and writer over to the channel (what the
    // application sent after its request first) and answers the channel
    // with the writer's ports.
    template <class Ports, class Reply>
    void HandOverTo(const Ports& ports, const RefPtr<Reply>& reply);

    bool m_jumpProxy;
    int32_t m_countryLookup;
    std::string m_input;
  };

  StrellTnlClientManager(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup);
  ~StrellTnlClientManager() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;

  RefPtr<SshClient::Tunnel::Manager> GetManager() const {
    return RefPtr<SshClient::Tunnel::Manager>(m_core.GetManager().Get());
  }

  AutoInPort<QtTrigger> m_trigger;
  AutoOutPort<QtSshSendRequest> m_globalRequestOut;
  AutoOutPort<QtSshAddRequestHandlerFactory> m_requestHandlerFactoryOut;
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;
  AutoOutPort<QtSshAddRemoteChannelFactory> m_remoteChannelFactoryOut;

 private:
  void Handle(Frame::Request& request, InPort& childErrors);
  void AddC2SRule(const SshClient::Tunnel::C2SRule& rule, Result& result);
  void CancelC2SRule(const SshClient::Tunnel::RuleRef& rule, Result& result);
  void AddS2CRule(const SshClient::Tunnel::S2CRule& rule, Result& result);
  void CancelS2CRule(const SshClient::Tunnel::RuleRef& rule, Result& result);
  // The accept step of a rule table: once its accept event is signalled,
  // at most one pending connection on each rule's listener, in table
  // order, each sent through the server on a channel of its own.
  template <class Rule>
  void Accept(HANDLE acceptEvent, const RuleTable<Rule>& rules);
  void SetC2SSettings(const RefPtr<SshClient::Tunnel::C2SSettings>& settings, Result& result);
  void SetS2CSettings(const RefPtr<SshClient::Tunnel::S2CSettings>& settings, Result& result);
  // Sends the invitation (one byte 1) and returns the server's answer.
  bool SendInvite(SeqPtr<WCHAR> name);
  // Listens for a server-configured rule; the error text, empty on success.
  ncwstring AddSrvSideC2S(const NetAddress& address, const basic_ncstring<WCHAR>& description);
  void HandleSrvSideRequest(const QtSshClientHandleRequest& request);
  void EnableX11(const RefPtr<SshClient::Tunnel::X11Settings>& settings, Result& result);
  void DisableX11(Result& result);
  void EnableProxy(const RefPtr<SshClient::Tunnel::ProxySettings>& settings, Result& result);
  void DisableProxy(Result& result);
  // Takes the answer of a public-address lookup; accepts a proxy client.
  void ProxyListenerStep(InPort& childErrors);
  void StopProxyLookup();
  bool ProxyLookupPending() const;
  // Sends a global request; with a reply wanted, waits for it.
  RefPtr<QtSshResponse> SendGlobalRequest(SeqPtr<WCHAR> name, const RefPtr<QtBytes>& data, bool wantReply);

 public:
  // The same for any component of the manager, on its own out-port.
  static RefPtr<QtSshResponse> SendGlobalRequestOn(StrellComponent& c, OutPort& out, SeqPtr<WCHAR> name,
                                                   const RefPtr<QtBytes>& data, bool wantReply);
  // The data of "tcpip-forward" and "cancel-tcpip-forward": the address as
  // text (no brackets around IPv6) and the port. An encoding failure ends
  // the component with the failure text and the encoder's messages.
  static RefPtr<QtBytes> ForwardData(const NetAddress& address, uint32_t port, const char16_t* failure);
  static RefPtr<QtBytes> ForwardData(const ncwstring& addressText, uint32_t port, const char16_t* failure);

 private:

  ActivityRef m_activity;
  bool m_jumpProxy;
  int32_t m_countryLookup;
  uint64_t m_handlerCounter = 1;
  HANDLE m_acceptEvent = nullptr;
  RefPtr<CltSideC2SFwds> m_c2sRules{new CltSideC2SFwds};
  RefPtr<LocalS2CFwds> m_s2cRules{new LocalS2CFwds};
  RefPtr<RemoteS2CChannelFactory> m_s2cFactory;
  RefPtr<SrvSideC2SFwds> m_srvRules{new SrvSideC2SFwds};
  HANDLE m_srvAcceptEvent = nullptr;
  RefPtr<SshClient::Tunnel::C2SSettings> m_c2sSettings;
  AutoInPort<QtSshClientHandleRequest> m_srvSideRequests;
  RefPtr<RemoteX11ChannelFactory> m_x11Factory;
  RefPtr<RemoteAuthAgentChannelFactory> m_agentFactory;
  std::unique_ptr<ListeningSocket> m_proxyListener;
  HANDLE m_proxyAcceptEvent = nullptr;
  RefPtr<SshClient::Tunnel::ProxySettings> m_proxySettings;
  NetAddress m_publicIp4;
  NetAddress m_publicIp6;
  AutoInPort<QtError> m_proxyLookupError;
  AutoInPort<QtVectS<QtBytes>> m_proxyLookupResult;
  Frame::Core m_core;
};
