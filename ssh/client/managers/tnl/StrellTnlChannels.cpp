// The tunnel manager's channels: the client-to-server channel with its open
// handler, and the server-to-client channel with its factory.
#include <algorithm>

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "net/StrellTaskDispatcher.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"

using namespace SshClient::Tunnel;

// --- client-to-server channel ----------------------------------------------------------------

StrellTnlClientManager::C2SChannel::C2SChannel(const ActivityRef& activity, bool jumpProxy,
                                               const RefPtr<SharedLogger>& logger, const RefPtr<QtHandle>& readHandle,
                                               const RefPtr<QtHandle>& writeHandle, const FwdEndpoint& destination)
    : StrellSshTunnelInitiator(u"direct-tcpip"), SshClient::ActivitySetter(activity), m_jumpProxy(jumpProxy),
      m_logger(logger) {
  SetHandles(readHandle, writeHandle, destination);
  // The event copies the origin, listening address and target from the channel, so it is logged
  // after SetHandles has set them. The other constructors keep the same order with SetSocket and
  // SetPorts.
  m_logger->Log(RefPtr<Log>(Event<C2SOpenSentLog>().Get()));
}

StrellTnlClientManager::C2SChannel::C2SChannel(const ActivityRef& activity, bool jumpProxy,
                                               const RefPtr<SharedLogger>& logger, const RefPtr<QtSocket>& socket,
                                               const FwdEndpoint& origin, const CltSideC2SFwd& rule)
    : StrellSshTunnelInitiator(u"direct-tcpip"), SshClient::ActivitySetter(activity), m_jumpProxy(jumpProxy),
      m_ruleDescription(rule.m_displayName), m_logger(logger) {
  SetSocket(socket, origin, rule.m_listenAddress, rule.m_target);
  m_logger->Log(RefPtr<Log>(Event<C2SOpenSentLog>().Get()));
}

StrellTnlClientManager::C2SChannel::C2SChannel(const ActivityRef& activity, bool jumpProxy,
                                               const RefPtr<SharedLogger>& logger, const RefPtr<QtSocket>& socket,
                                               const FwdEndpoint& origin, const SrvSideC2SFwd& rule)
    : StrellSshTunnelInitiator(SftpVendorExtensionName(u"srvside-c2s").AsSeq()), SshClient::ActivitySetter(activity),
      m_jumpProxy(jumpProxy), m_kind(10), m_serverRuleDescription(rule.m_description), m_logger(logger) {
  // The server connects to what it configured: the rule's own address.
  FwdEndpoint destination;
  destination.m_address = rule.m_listenAddress;
  SetSocket(socket, origin, rule.m_listenAddress, destination);
  m_logger->Log(RefPtr<Log>(Event<C2SOpenSentLog>().Get()));
}

// The channel for the proxy's clients: it is given a request for ports instead of a socket or
// handles, and the protocol number becomes the kind shown in its events.
StrellTnlClientManager::C2SChannel::C2SChannel(const ActivityRef& activity, bool jumpProxy,
                                               const RefPtr<SharedLogger>& logger, int32_t protocol,
                                               const RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>>& portsRequest,
                                               const NetAddress& localAddress, const FwdEndpoint& client,
                                               const NetAddress& listenAddress, const FwdEndpoint& target)
    : StrellSshTunnelInitiator(u"direct-tcpip"), SshClient::ActivitySetter(activity), m_jumpProxy(jumpProxy),
      m_kind(protocol), m_logger(logger) {
  SetPorts(portsRequest, localAddress, client, listenAddress, target);
  m_logger->Log(RefPtr<Log>(Event<C2SOpenSentLog>().Get()));
}

// Byte counts are reported only for a channel that was opened; a refused one has logged its
// failure in OnChannelOpenFailed.
StrellTnlClientManager::C2SChannel::~C2SChannel() {
  if (!m_opened) return;
  RefPtr<C2SClosedLog> e = Event<C2SClosedLog>();
  e->m_bytesSent = GetBytesSent();
  e->m_bytesReceived = GetBytesReceived();
  m_logger->Log(RefPtr<Log>(e.Get()));
}

// Fills the fields that the channel's events have in common; callers add byte counts or an error
// before logging.
template <class E>
RefPtr<E> StrellTnlClientManager::C2SChannel::Event() const {
  RefPtr<E> e(new E);
  e->m_jump = m_jumpProxy;
  e->m_kind = m_kind;
  e->m_label = m_ruleDescription;
  e->m_ruleDescription = m_serverRuleDescription;
  e->m_listeningAddress = m_listenAddress;
  e->m_source = m_origin;
  // A server-configured channel names no destination.
  if (m_kind != 10) e->m_destination = m_target;
  return e;
}

void StrellTnlClientManager::C2SChannel::OnChannelOpened() {
  m_opened = true;
  m_logger->Log(RefPtr<Log>(Event<C2SOpenedLog>().Get()));
  // The two answer ports are set by C2SOpenHandler, which waits for one of them. Channels made
  // without it leave them null and only log.
  if (m_openConfirmation) PutToPartner(m_openConfirmation, RefPtr<QtTrigger>(new QtTrigger));
}

void StrellTnlClientManager::C2SChannel::OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>& failure) {
  RefPtr<C2SOpenFailedLog> e = Event<C2SOpenFailedLog>();
  e->m_error.SetChannelOpenFailure(failure);
  m_logger->Log(RefPtr<Log>(e.Get()));
  if (m_openFailure) PutToPartner(m_openFailure, failure);
}

// --- open handler ----------------------------------------------------------------------------------

StrellTnlClientManager::C2SOpenHandler::C2SOpenHandler(const ActivityRef& activity, bool jumpProxy,
                                                       const RefPtr<SharedLogger>& logger,
                                                       const RefPtr<Frame::Request>& request)
    : m_channelOpenOut(this), m_activity(activity), m_jumpProxy(jumpProxy), m_logger(logger), m_request(request) {}

// Collects the addresses of the preferred family first and then the others, keeping the lookup's
// order within each. With preference 1 and items of 20, 4 and 20 bytes, the result is the second,
// first and third item. Items of another size, or that cannot be converted, are dropped, so the
// result may be empty.
void StrellTnlClientManager::C2SOpenHandler::OrderLookup(const QtVectS<QtBytes>& items, uint8_t preferredIpVersion,
                                                         uint32_t port, std::vector<FwdEndpoint>& out) {
  const uint64_t first = preferredIpVersion == 1 ? 4 : 20;
  for (const uint64_t size : {first, first == 4 ? uint64_t(20) : uint64_t(4)}) {
    for (uint64_t i = 0; i < items.Size(); ++i) {
      const SeqPtr<unsigned char> b = items.At(i)->GetData();
      FwdEndpoint c;
      if (b.size() != size || !c.m_address.FromLookupBytes(b.data(), b.size())) continue;
      // Lookup items carry no port, so each candidate gets the port of the requested target.
      c.m_address.m_port = port;
      out.push_back(c);
    }
  }
}

// Returns the destinations to try, in order, and at least one. A name is looked up here only if
// the request asks for it; otherwise the target goes to the server as it stands.
std::vector<FwdEndpoint> StrellTnlClientManager::C2SOpenHandler::Candidates(const C2SOpen& open) {
  std::vector<FwdEndpoint> out;
  if (open.resolveLocally && open.target.m_address.m_kind == NetAddress::kName) {
    StrellCtlST& ctl = *GetController();
    AutoInPort<QtError> errorIn(this);
    AutoInPort<QtVectS<QtBytes>> addressesIn(this);
    auto* task = new StrellTaskDispatcher<TaskGetHostByName>;
    StrellLinks l;
    l.Add(&task->m_out, &addressesIn);
    // Both error outputs of the task lead to one port, so a single wait covers the two ways the
    // lookup can fail.
    l.Add(&task->m_errOut, &errorIn);
    l.Add(&task->GetErrorOutPort(), &errorIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(task), u"taskGetHostByName", l, ComponentRole::Dependent);
    ctl.Deliver(&task->m_in, RefPtr<Quantum>(new QtStr(open.target.m_address.ToText())));
    InPort* ins[] = {&errorIn, &addressesIn};
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 2);
    if (const QtVectS<QtBytes>* list = q.DynCast<QtVectS<QtBytes>>())
      OrderLookup(*list, open.preferredIpVersion, open.target.m_address.m_port, out);
    // A failed lookup is no failure of the request: the server resolves.
  }
  // Covers three cases: no local lookup wanted, a failed lookup, and a lookup without a usable
  // address.
  if (out.empty()) out.push_back(open.target);
  return out;
}

// Opens one channel per candidate, one after another, until one succeeds, then completes the
// request. If the first of three addresses is refused and the second opens, the third is not tried
// and the result is Done.
void StrellTnlClientManager::C2SOpenHandler::Run() {
  const C2SOpen* open = m_request->m_payload.m_parameter
                            ? dynamic_cast<const C2SOpen*>(m_request->m_payload.m_parameter.Get())
                            : nullptr;
  if (!open) throw Exit(ErrCls::Strell, 0, u"C2SOpenHandler: Invalid parameter type; expecting OpenC2S");
  StrellCtlST& ctl = *GetController();
  const std::vector<FwdEndpoint> candidates = Candidates(*open);
  RefPtr<QtSshChannelOpenFailure> firstFailure;
  bool success = false;
  for (const FwdEndpoint& candidate : candidates) {
    // Fresh ports for each attempt, so that an answer can only belong to the channel just
    // requested.
    AutoInPort<QtTrigger> openedIn(this);
    AutoInPort<QtSshChannelOpenFailure> failedIn(this);
    C2SChannel* ch =
        new C2SChannel(m_activity, m_jumpProxy, m_logger, open->m_readHandle, open->m_writeHandle, candidate);
    // The answer ports are set and linked before the open request goes out; otherwise the channel
    // would have nowhere to report to.
    ch->m_openConfirmation = RefPtr<QtOutPort<QtTrigger>>(new QtOutPort<QtTrigger>);
    ch->m_openFailure = RefPtr<QtOutPort<QtSshChannelOpenFailure>>(new QtOutPort<QtSshChannelOpenFailure>);
    StrellLinks l;
    l.Add(ch->m_openConfirmation.Get(), &openedIn);
    l.Add(ch->m_openFailure.Get(), &failedIn);
    ctl.AddLinks(l);
    PutQuantum(m_channelOpenOut, LocalC2SChannelFactory::OpenRequest(ch));
    InPort* ins[] = {&openedIn, &failedIn};
    RefPtr<Quantum> q;
    try {
      q = ctl.WaitQuantum(ins, 2);
    } catch (const WaitAbandoned&) {
      // An abandoned wait ends the attempts. The request is still completed below, as OpenFailed,
      // with the first failure if there was one.
      break;
    }
    if (QtSshChannelOpenFailure* f = q.DynCast<QtSshChannelOpenFailure>()) {
      // The first failure is kept because it belongs to the most preferred address; later ones are
      // dropped here, though each channel has logged its own.
      if (!firstFailure) firstFailure = RefPtr<QtSshChannelOpenFailure>(f);
      continue;
    }
    success = true;
    break;
  }
  Frame::Result* result = m_request->m_result.Get();
  // A request may carry no result, in which case nobody is waiting for the outcome.
  if (!result) return;
  // The error information is filled in before Complete, so that whoever sees the status finds it
  // in place.
  if (!success && firstFailure) result->m_errorInfo.SetChannelOpenFailure(firstFailure);
  result->Complete(success ? Done : OpenFailed);
}

// --- server-to-client channel ----------------------------------------------------------------------

StrellTnlClientManager::S2CChannel::S2CChannel(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup,
                                               const RefPtr<SharedLogger>& logger, const LocalS2CFwd& rule)
    : StrellSshTunnelResponder(u"forwarded-tcpip", countryLookup, 0), SshClient::ActivitySetter(activity), m_jumpProxy(jumpProxy),
      m_kind(rule.m_kind), m_ruleTarget(rule.m_target), m_logger(logger) {
  // The kind of rule decides how the connection is made: a proxy rule asks for ports, a
  // client-side rule has a ready connect request. What is needed is taken here, as the channel
  // keeps no reference to the rule.
  if (const auto* proxy = dynamic_cast<const ProxyS2CFwd*>(&rule))
    SetPortsRequest(proxy->m_proxyPort);
  else if (const auto* clientSide = dynamic_cast<const CltSideS2CFwd*>(&rule))
    SetConnectRequest(clientSide->m_connectRequest);
}

// No connect request can be set yet, since the target arrives with the channel open.
// OnChannelOpenRequest builds it from the open data and these settings.
StrellTnlClientManager::S2CChannel::S2CChannel(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup,
                                               const RefPtr<SharedLogger>& logger,
                                               const RefPtr<S2CSettings>& settings)
    : StrellSshTunnelResponder(SftpVendorExtensionName(u"srvside-s2c").AsSeq(), countryLookup, 1),
      SshClient::ActivitySetter(activity), m_jumpProxy(jumpProxy), m_kind(10), m_settings(settings),
      m_logger(logger) {}

StrellTnlClientManager::S2CChannel::~S2CChannel() {
  if (!m_opened) return;
  RefPtr<S2CClosedLog> e = Event<S2CClosedLog>();
  e->m_destination = Target();
  e->m_bytesSent = GetBytesSent();
  e->m_bytesReceived = GetBytesReceived();
  m_logger->Log(RefPtr<Log>(e.Get()));
}

// Fills in what is known from the open data. The destination is left to the callers, because
// before the connection it is the rule's or the server's target and afterwards whatever Target
// returns.
template <class E>
RefPtr<E> StrellTnlClientManager::S2CChannel::Event() const {
  RefPtr<E> e(new E);
  e->m_jump = m_jumpProxy;
  e->m_kind = m_kind;
  if (m_kind == 10)
    e->m_ruleDescription = RuleDescription();
  else
    e->m_listeningAddress = TunnelAddress();
  e->m_source = Origin();
  return e;
}

void StrellTnlClientManager::S2CChannel::OnChannelOpenRequest() {
  RefPtr<S2COpenReceivedLog> e = Event<S2COpenReceivedLog>();
  if (m_kind == 10) {
    // The server names the target: the address and port of the open data.
    const NetAddress& target = TunnelAddress();
    // Checked before the cast to uint16_t below, which would turn 65536 into port 0. The exit
    // carries a disconnect error class, unlike a failed connection, which is merely logged in
    // OnConnectFailed.
    if (target.m_port > 0xFFFF)
      throw Exit(ErrCls::LocalSshDisconn, 2, u"StrellTnlClientManager: port above 65535 in SrvSideS2C channel open");
    RefPtr<QtConnect> connect(new QtConnect);
    connect->m_tcpNoDelay = true;
    connect->m_host = RefPtrConst<QtStr>(new QtStr(target.ToText()));
    connect->m_port = static_cast<uint16_t>(target.m_port);
    connect->m_socketProvider = static_cast<SocketProvider>(m_settings->socketProvider);
    connect->m_preferredIPversion = m_settings->preferredIpVersion;
    // The interface list is left unset when none is configured.
    if (!m_settings->connectInterfaces.empty())
      connect->m_intfList = RefPtrConst<QtStr>(new QtStr(m_settings->connectInterfaces));
    RefPtr<QtConnectProxy> request(new QtConnectProxy);
    request->m_connect = RefPtrConst<QtConnect>(connect.Get());
    SetConnectRequest(request);
    e->m_destination.m_address = target;
  } else {
    // For client-side and proxy rules the constructor has already chosen the way to connect, so
    // only the event needs the rule's target.
    e->m_destination = m_ruleTarget;
  }
  m_logger->Log(RefPtr<Log>(e.Get()));
}

void StrellTnlClientManager::S2CChannel::OnConnected() {
  // Set once the connection stands, so the destructor logs a closed event for connected channels
  // only.
  m_opened = true;
  RefPtr<S2COpenedLog> e = Event<S2COpenedLog>();
  e->m_destination = Target();
  m_logger->Log(RefPtr<Log>(e.Get()));
}

void StrellTnlClientManager::S2CChannel::OnConnectFailed(const RefPtr<QtError>& error) {
  RefPtr<S2COpenFailedLog> e = Event<S2COpenFailedLog>();
  e->m_destination = Target();
  e->m_error.SetQtError(error);
  m_logger->Log(RefPtr<Log>(e.Get()));
}

// --- server-to-client factory ------------------------------------------------------------------------

StrellTnlClientManager::RemoteS2CChannelFactory::RemoteS2CChannelFactory(const ActivityRef& activity, bool jumpProxy,
                                                                         int32_t countryLookup,
                                                                         const RefPtr<SharedLogger>& logger,
                                                                         const RefPtr<LocalS2CFwds>& forwardings)
    : m_activity(activity),
      m_jumpProxy(jumpProxy),
      m_countryLookup(countryLookup),
      m_logger(logger),
      m_forwardings(forwardings) {}

// Finds the rule for the address that the server says was connected to, in three passes from
// strict to loose: an equal address, then localhost against the loopback addresses, then the port
// alone. Returns null if none fits. The pointer belongs to the table, and slots of the table may
// be null.
StrellTnlClientManager::LocalS2CFwd* StrellTnlClientManager::RemoteS2CChannelFactory::Match(
    const LocalS2CFwds& table, const NetAddress& connected) {
  for (uint64_t i = 0; i < table.Slots(); ++i)
    if (LocalS2CFwd* r = table.At(i); r && r->m_listenAddress.Equals(connected, 0)) return r;
  if (connected.m_kind == NetAddress::kName) {
    ncwstring name = connected.ToText();
    // Only ASCII letters are lowered, which is enough for comparing with localhost.
    for (uint64_t i = 0; i < name.size(); ++i)
      if (name[i] >= u'A' && name[i] <= u'Z') name[i] = static_cast<WCHAR>(name[i] + 32);
    if (name == ncwstring(u"localhost")) {
      NetAddress v4, v6;
      v4.FromText(u"127.0.0.1", 0);
      v6.FromText(u"::1", 0);
      // The loopback addresses take over the port of the open, so a loopback rule on another port
      // does not match.
      v4.m_port = v6.m_port = connected.m_port;
      for (uint64_t i = 0; i < table.Slots(); ++i)
        if (LocalS2CFwd* r = table.At(i); r && (r->m_listenAddress.Equals(v4, 0) || r->m_listenAddress.Equals(v6, 0)))
          return r;
    }
  }
  LocalS2CFwd* only = nullptr;
  uint64_t onPort = 0;
  for (uint64_t i = 0; i < table.Slots(); ++i)
    if (LocalS2CFwd* r = table.At(i); r && r->m_listenAddress.m_port == connected.m_port) {
      only = r;
      ++onPort;
    }
  // The port decides only if it is unambiguous. With one rule on 8080, an open for port 8080 under
  // an unknown address gets that rule; with two rules on 8080 it gets none.
  return onPort == 1 ? only : nullptr;
}

// Decides whether this factory takes the open and remembers why, in m_srvSideOpen or m_matched,
// for the CreateChannel call that follows. An open of a known type without settings or a matching
// rule is logged as ignored and not claimed.
bool StrellTnlClientManager::RemoteS2CChannelFactory::HandlesOpen(const QtSshChannelOpen& open) const {
  // Clears the mark of an earlier open, so CreateChannel cannot take a client-side open for a
  // server-configured one.
  m_srvSideOpen = false;
  if (!open.m_type) return false;
  if (CompareSeq(open.m_type->AsSeq(), SftpVendorExtensionName(u"srvside-s2c").AsSeq(), SeqCmpBinary) == 0) {
    if (m_srvSideSettings) return m_srvSideOpen = true;
    RefPtr<S2COpenIgnoredLog> e(new S2COpenIgnoredLog);
    e->m_jump = m_jumpProxy;
    e->m_kind = 10;
    m_logger->Log(RefPtr<Log>(e.Get()));
    return false;
  }
  if (CompareSeq(open.m_type->AsSeq(), SeqPtr<WCHAR>(u"forwarded-tcpip"), SeqCmpBinary) != 0) return false;
  // Missing open data is decoded as empty and so ends in the error below. Only the address and
  // port at the start are read here; the channel handles the rest.
  StaticDecodeContext c(open.m_data ? open.m_data->GetData() : SeqPtr<unsigned char>());
  ncwstring host;
  uint32_t port = 0;
  if (!DecodeWStrAsUtf8(c, host).ok || !DecodeWord32(c, port).ok)
    throw StrellComponent::Exit(ErrCls::LocalSshDisconn, 2,
                                u"StrellTnlClientManager: error decoding address and port in CltSideS2C channel open "
                                u"request");
  NetAddress connected;
  connected.FromText(host.AsSeq(), 0);
  connected.m_port = port;
  // Holding a reference keeps the rule alive until CreateChannel, even if it leaves the table in
  // between. Without a match this becomes null, which also drops an earlier rule.
  m_matched = RefPtr<LocalS2CFwd>(Match(m_forwardings.GetRef(), connected));
  if (m_matched) return true;
  RefPtr<S2COpenIgnoredLog> e(new S2COpenIgnoredLog);
  e->m_jump = m_jumpProxy;
  e->m_kind = 9;
  e->m_listeningAddress = connected;
  m_logger->Log(RefPtr<Log>(e.Get()));
  return false;
}

// Uses up what HandlesOpen remembered, so one accepted open gives one channel; a second call
// without a new open returns an empty pointer.
OwnPtr<StrellComponent> StrellTnlClientManager::RemoteS2CChannelFactory::CreateChannel() {
  if (m_srvSideOpen) {
    m_srvSideOpen = false;
    return OwnPtr<StrellComponent>(
        new S2CChannel(m_activity, m_jumpProxy, m_countryLookup, m_logger, m_srvSideSettings));
  }
  // The local reference keeps the rule alive while the constructor reads it, after m_matched has
  // been cleared.
  RefPtr<LocalS2CFwd> rule = m_matched;
  m_matched.Reset();
  if (!rule) return OwnPtr<StrellComponent>();
  return OwnPtr<StrellComponent>(new S2CChannel(m_activity, m_jumpProxy, m_countryLookup, m_logger, rule.GetRef()));
}
