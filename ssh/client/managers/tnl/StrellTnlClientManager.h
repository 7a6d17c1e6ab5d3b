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
//   rules by RemoteS2CChannelFactory and connected to the rule's target.
#pragma once

#include <cstdint>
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
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/connection/StrellSshTunnelInitiator.h"
#include "ssh/connection/StrellSshTunnelResponder.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshSendRequest.h"

// A request: its type (0 OpenC2S, 1 CancelC2SRule, 2 CancelS2CRule,
// 3 AddC2SRule, 4 AddS2CRule) and its parameter record.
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

  enum RequestType : int32_t { kOpenC2S = 0, kCancelC2SRule = 1, kCancelS2CRule = 2, kAddC2SRule = 3, kAddS2CRule = 4 };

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
    // Any type; a type the manager does not know completes Failed.
    RefPtr<SshClient::Tunnel::Result> PostRequest(int32_t type, const RefPtr<RefCountable>& parameter);
  };

  // --- rule records and tables ---

  // A client-side client-to-server rule: its listener (closed with the
  // rule), the address actually bound, the target and the display name.
  class CltSideC2SFwd : public RefCountable {
   public:
    CltSideC2SFwd() : m_listener(false) {}
    NetAddress m_listenAddress;
    ListeningSocket m_listener;
    FwdEndpoint m_target;
    basic_ncstring<WCHAR> m_displayName;
  };

  // A client-side server-to-client rule (kind 9): where the server listens,
  // the local target and the connect request each forwarded channel uses.
  class LocalS2CFwd : public RefCountable {
   public:
    int32_t m_kind = 9;
    NetAddress m_listenAddress;
    FwdEndpoint m_target;
    RefPtr<QtConnectProxy> m_connectRequest;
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
    bool m_opened = false;
    RefPtr<SharedLogger> m_logger;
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
    ~S2CChannel() override;
    void OnChannelOpenRequest() override;
    void OnConnected() override;
    void OnConnectFailed(const RefPtr<QtError>& error) override;

   private:
    template <class E>
    RefPtr<E> Event() const;

    bool m_jumpProxy;
    int32_t m_kind;
    bool m_opened = false;
    FwdEndpoint m_ruleTarget;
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

   private:
    ActivityRef m_activity;
    bool m_jumpProxy;
    int32_t m_countryLookup;
    RefPtr<SharedLogger> m_logger;
    RefPtr<LocalS2CFwds> m_forwardings;
    mutable RefPtr<LocalS2CFwd> m_matched;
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
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;
  AutoOutPort<QtSshAddRemoteChannelFactory> m_remoteChannelFactoryOut;

 private:
  void Handle(Frame::Request& request, InPort& childErrors);
  void AddC2SRule(const SshClient::Tunnel::C2SRule& rule, Result& result);
  void CancelC2SRule(const SshClient::Tunnel::RuleRef& rule, Result& result);
  void AddS2CRule(const SshClient::Tunnel::S2CRule& rule, Result& result);
  void CancelS2CRule(const SshClient::Tunnel::RuleRef& rule, Result& result);
  void AcceptClientSide();
  // Sends a global request; with a reply wanted, waits for it.
  RefPtr<QtSshResponse> SendGlobalRequest(SeqPtr<WCHAR> name, const RefPtr<QtBytes>& data, bool wantReply);

  ActivityRef m_activity;
  bool m_jumpProxy;
  int32_t m_countryLookup;
  uint64_t m_handlerCounter = 1;
  HANDLE m_acceptEvent = nullptr;
  RefPtr<CltSideC2SFwds> m_c2sRules{new CltSideC2SFwds};
  RefPtr<LocalS2CFwds> m_s2cRules{new LocalS2CFwds};
  Frame::Core m_core;
};
