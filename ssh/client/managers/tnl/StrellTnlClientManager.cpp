/*
 * Turns requests posted through Manager into listeners, server requests and channel opens.
 * PostRequest queues a payload with a result, Run's loop takes it, and Handle dispatches it and
 * completes the result, except for OpenC2S, whose handler does so. Client-side rules live in a
 * table whose listeners share one accept event; Accept makes each connection a channel open.
 * Server-to-client rules are first agreed with the server, then put in a table shared with the
 * factory that serves the server's opens. Run creates the factories before it takes requests,
 * since Handle relies on them.
 */
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "platform/WinError.h"
#include "platform/Winsock.h"

using namespace SshClient::Tunnel;

namespace {

// A parameter of another record than the request needs ends the manager.
template <class T>
const T& Parameter(const RefPtr<RefCountable>& p, const char16_t* expecting) {
  // A null parameter and one of another class both give null here, so both end in the throw below.
  const T* t = p ? dynamic_cast<const T*>(p.Get()) : nullptr;
  if (!t) {
    ncwstring text(u"StrellTnlClientManager: Invalid parameter type; expecting ");
    text += SeqPtr<WCHAR>(expecting);
    throw StrellComponent::Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  return *t;
}

}  // namespace

// --- interface ----------------------------------------------------------------------------------

RefPtr<Result> StrellTnlClientManager::Manager::PostRequest(int32_t type, const RefPtr<RefCountable>& parameter) {
  // The result is shared: one reference travels with the request to be filled in by the manager,
  // the other goes to the caller. Neither type nor parameter is checked here; that happens later,
  // in Handle.
  RefPtr<StrellTnlClientManager::Result> result(new StrellTnlClientManager::Result);
  TnlRequestPayload payload;
  payload.m_type = type;
  payload.m_parameter = parameter;
  Submit(static_cast<TnlRequestPayload&&>(payload), RefPtr<Frame::Result>(result.Get()));
  return RefPtr<Result>(result.Get());
}

RefPtr<Result> StrellTnlClientManager::Manager::OpenC2S(const RefPtr<C2SOpen>& open) {
  return PostRequest(kOpenC2S, RefPtr<RefCountable>(open.Get()));
}
// The type number and the record class must agree with the matching case in Handle, which casts
// the parameter to the class it expects for that type.
RefPtr<Result> StrellTnlClientManager::Manager::AddC2SRule(const RefPtr<C2SRule>& rule) {
  return PostRequest(kAddC2SRule, RefPtr<RefCountable>(rule.Get()));
}
RefPtr<Result> StrellTnlClientManager::Manager::AddS2CRule(const RefPtr<S2CRule>& rule) {
  return PostRequest(kAddS2CRule, RefPtr<RefCountable>(rule.Get()));
}
RefPtr<Result> StrellTnlClientManager::Manager::CancelC2SRule(const RefPtr<RuleRef>& rule) {
  return PostRequest(kCancelC2SRule, RefPtr<RefCountable>(rule.Get()));
}
RefPtr<Result> StrellTnlClientManager::Manager::CancelS2CRule(const RefPtr<RuleRef>& rule) {
  return PostRequest(kCancelS2CRule, RefPtr<RefCountable>(rule.Get()));
}

// --- component ----------------------------------------------------------------------------------

StrellTnlClientManager::StrellTnlClientManager(const ActivityRef& activity, bool jumpProxy, int32_t countryLookup)
    : m_trigger(this),
      m_globalRequestOut(this),
      m_requestHandlerFactoryOut(this),
      m_channelOpenOut(this),
      m_remoteChannelFactoryOut(this),
      m_activity(activity),
      m_jumpProxy(jumpProxy),
      m_countryLookup(countryLookup),
      m_srvSideRequests(this),
      m_proxyLookupError(this),
      m_proxyLookupResult(this) {
  // Set in the constructor, so GetManager can hand the manager out before Run has started.
  m_core.SetManager(new Manager(&m_core));
}

StrellTnlClientManager::~StrellTnlClientManager() {
  // The rules (and their listeners) go before the event they signal.
  m_c2sRules.Reset();
  m_srvRules.Reset();
  m_proxyListener.reset();
  // CloseHandle may change the thread's last error; it is saved and restored so that destroying
  // the manager doesn't hide an error the caller has yet to read.
  const DWORD lastError = GetLastError();
  if (m_acceptEvent) CloseHandle(m_acceptEvent);
  if (m_srvAcceptEvent) CloseHandle(m_srvAcceptEvent);
  if (m_proxyAcceptEvent) CloseHandle(m_proxyAcceptEvent);
  SetLastError(lastError);
}

void StrellTnlClientManager::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* trigger = &m_trigger;
  // No factory is announced and no request is taken before the trigger arrives.
  ctl.WaitQuantum(&trigger, 1);
  // Requests made after Run has left are refused at once.
  struct StopGuard {
    Frame::Core& core;
    // Run has no plain return: it is left by exceptions, the relayed child error included. A
    // destructor is therefore the place that covers each way out from here on.
    ~StopGuard() { core.Stop(); }
  } stop{m_core};

  // Server-configured client-to-server requests come to this manager.
  RefPtr<SrvSideC2SRequestHandlerFactory> handlers(new SrvSideC2SRequestHandlerFactory);
  {
    // Linked before the factory is announced below, so a request that arrives at once already has
    // its way to m_srvSideRequests.
    StrellLinks l;
    l.Add(handlers->m_out.Get(), &m_srvSideRequests);
    ctl.AddLinks(l);
  }
  PutQuantum(m_requestHandlerFactoryOut, RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                                             RefPtr<SshRequestHandlerFactory>(handlers.Get()))));
  // The factory receives the rule table itself, not a copy, so rules that AddS2CRule inserts and
  // CancelS2CRule removes later take effect without telling the factory.
  m_s2cFactory = RefPtr<RemoteS2CChannelFactory>(new RemoteS2CChannelFactory(
      m_activity, m_jumpProxy, m_countryLookup, RefPtr<SharedLogger>(&m_core.Log()), m_s2cRules));
  PutQuantum(m_remoteChannelFactoryOut, RefPtr<QtSshAddRemoteChannelFactory>(new QtSshAddRemoteChannelFactory(
                                            RefPtr<SshRemoteChannelFactory>(m_s2cFactory.Get()))));
  m_x11Factory = RefPtr<RemoteX11ChannelFactory>(
      new RemoteX11ChannelFactory(m_activity, m_jumpProxy, RefPtr<SharedLogger>(&m_core.Log())));
  PutQuantum(m_remoteChannelFactoryOut, RefPtr<QtSshAddRemoteChannelFactory>(new QtSshAddRemoteChannelFactory(
                                            RefPtr<SshRemoteChannelFactory>(m_x11Factory.Get()))));
  // Registered once, while its m_settings is still null. Enabling and disabling agent forwarding
  // later just sets and clears that field.
  m_agentFactory = RefPtr<RemoteAuthAgentChannelFactory>(
      new RemoteAuthAgentChannelFactory(m_activity, m_jumpProxy, RefPtr<SharedLogger>(&m_core.Log())));
  PutQuantum(m_remoteChannelFactoryOut, RefPtr<QtSshAddRemoteChannelFactory>(new QtSshAddRemoteChannelFactory(
                                            RefPtr<SshRemoteChannelFactory>(m_agentFactory.Get()))));
  AutoInPort<QtError> childErrors(this);
  // Started only now because Handle uses the factories without a null check.
  m_core.Start();

  InPort* errs = &childErrors;
  // The count passed to WaitInPort at the end of the loop must match this array.
  InPort* waits[] = {&childErrors, &m_srvSideRequests, &m_proxyLookupError, &m_proxyLookupResult};
  // Each pass drains the queued requests and the server's requests, then takes one accept step per
  // table, then waits. A child error is noticed between passes, not in the middle of one.
  while (!ctl.HasInput(&childErrors)) {
    while (RefPtr<Frame::Request> request = m_core.Take()) Handle(request.GetRef(), childErrors);
    InPort* srv = &m_srvSideRequests;
    while (RefPtr<QtSshClientHandleRequest> h = ctl.GetQuantum(&srv, 1).DynCast<QtSshClientHandleRequest>())
      HandleSrvSideRequest(h.GetRef());
    // A non-empty table implies that the event exists, as AddC2SRule creates it before it inserts
    // a rule.
    if (!m_c2sRules->Empty()) Accept(m_acceptEvent, m_c2sRules.GetRef());
    if (!m_srvRules->Empty()) Accept(m_srvAcceptEvent, m_srvRules.GetRef());
    if (m_proxyListener) ProxyListenerStep(childErrors);
    // The wait objects are added anew on each pass, after all the work, so that the set follows
    // what this pass added or removed.
    ctl.AddWaitObject(m_core.RequestEvent(), u"StrellTnlClientManager", __LINE__);
    // An empty table's event must stay out of the wait: Accept, which resets the event, is skipped
    // for such a table, so an event left signalled would end each wait at once and make the loop
    // spin.
    if (m_acceptEvent && !m_c2sRules->Empty()) ctl.AddWaitObject(m_acceptEvent, u"StrellTnlClientManager", __LINE__);
    // While a public-address lookup is pending, proxy clients wait for it.
    if (m_proxyListener && !ProxyLookupPending())
      ctl.AddWaitObject(m_proxyAcceptEvent, u"StrellTnlClientManager", __LINE__);
    if (m_srvAcceptEvent && !m_srvRules->Empty())
      ctl.AddWaitObject(m_srvAcceptEvent, u"StrellTnlClientManager", __LINE__);
    // What ended the wait is not asked; the next pass looks at every source again.
    ctl.WaitInPort(waits, 4);
  }
  // The loop ended because this port has input. Its first error becomes the manager's own exit.
  RefPtr<Quantum> q = ctl.GetQuantum(&errs, 1);
  throw RelayedExit{RefPtr<QtError>(q.DynCast<QtError>())};
}

// Runs one request. The cases set m_state and break to the single Complete at the end; OpenC2S
// returns early instead, as its tunnel is not open yet. A case that waits for a server reply holds
// up Run's whole loop meanwhile.
void StrellTnlClientManager::Handle(Frame::Request& request, InPort& childErrors) {
  StrellCtlST& ctl = *GetController();
  // The cast relies on PostRequest, which attaches this class's own Result to the request.
  Result& result = *static_cast<Result*>(request.m_result.Get());
  const RefPtr<RefCountable>& p = request.m_payload.m_parameter;
  switch (request.m_payload.m_type) {
    case kOpenC2S: {
      // The handler completes the result.
      C2SOpenHandler* h = new C2SOpenHandler(m_activity, m_jumpProxy, RefPtr<SharedLogger>(&m_core.Log()),
                                             RefPtr<Frame::Request>(&request));
      // The counter starts at 1 and grows with each request, so the handlers are named
      // c2SOpenHandler_1, c2SOpenHandler_2 and so on.
      ncwstring name(u"c2SOpenHandler_");
      name += ncwstring::FromNumber(m_handlerCounter++);
      StrellLinks l;
      l.Add(&h->GetErrorOutPort(), &childErrors);
      // Ownership passes on here, yet h is used once more below to join the handler's channel
      // opens to the manager's own out-port. That counts on the component staying alive after it
      // is added.
      ctl.AddComponent(OwnPtr<StrellComponent>(h), name.AsSeq(), l, ComponentRole::Dependent);
      ctl.LinkOutPort(&h->m_channelOpenOut, &m_channelOpenOut);
      return;
    }
    case kAddC2SRule:
      AddC2SRule(Parameter<C2SRule>(p, u"C2SRule"), result);
      break;
    case kCancelC2SRule:
      CancelC2SRule(Parameter<RuleRef>(p, u"RuleRef"), result);
      break;
    case kAddS2CRule:
      AddS2CRule(Parameter<S2CRule>(p, u"S2CRule"), result);
      break;
    case kCancelS2CRule:
      CancelS2CRule(Parameter<RuleRef>(p, u"RuleRef"), result);
      break;
    case kSetC2SSettings:
      // Called for its check alone: it throws on a wrong or null record, which is what makes the
      // static_cast on the next line valid. The settings cases pass a RefPtr, not a plain
      // reference, so that the record can outlive the request.
      Parameter<C2SSettings>(p, u"C2SSettings");
      SetC2SSettings(RefPtr<C2SSettings>(static_cast<C2SSettings*>(p.Get())), result);
      break;
    case kSetS2CSettings:
      Parameter<S2CSettings>(p, u"S2CSettings");
      SetS2CSettings(RefPtr<S2CSettings>(static_cast<S2CSettings*>(p.Get())), result);
      break;
    case kEnableX11:
      Parameter<X11Settings>(p, u"X11Settings");
      EnableX11(RefPtr<X11Settings>(static_cast<X11Settings*>(p.Get())), result);
      break;
    case kDisableX11:
      DisableX11(result);
      break;
    case kEnableAuthAgent:
      Parameter<AuthAgentSettings>(p, u"AuthAgentSettings");
      m_agentFactory->m_settings = RefPtr<AuthAgentSettings>(static_cast<AuthAgentSettings*>(p.Get()));
      result.m_state = Done;
      break;
    case kDisableAuthAgent:
      // The state must be worked out before the reset; afterwards the test could only give
      // NotEnabled.
      result.m_state = m_agentFactory->m_settings ? Done : NotEnabled;
      m_agentFactory->m_settings.Reset();
      break;
    case kEnableProxy:
      Parameter<ProxySettings>(p, u"ProxySettings");
      EnableProxy(RefPtr<ProxySettings>(static_cast<ProxySettings*>(p.Get())), result);
      break;
    case kDisableProxy:
      DisableProxy(result);
      break;
    default:
      // An unknown type fails just this request, whereas a wrong parameter record ends the
      // manager.
      result.m_errorInfo.SetException(WStrException(SeqPtr<WCHAR>(u"Unsupported request type.")));
      result.m_state = Failed;
      break;
  }
  result.Complete(result.m_state);
}

// A rule enters the table only once its listener is listening. On failure the table is unchanged
// and the new record is released on return.
void StrellTnlClientManager::AddC2SRule(const C2SRule& rule, Result& result) {
  // One event serves all client-side rules; the first rule creates it and the destructor closes
  // it.
  if (!m_acceptEvent) m_acceptEvent = CreateManualResetEventOrThrow();
  RefPtr<CltSideC2SFwd> fwd(new CltSideC2SFwd);
  fwd->m_listenAddress = rule.listenAddress;
  fwd->m_target = rule.target;
  fwd->m_displayName = rule.displayName;
  try {
    // The event is set before listening starts, so no connection can arrive while the listener has
    // none to signal.
    fwd->m_listener.SetAcceptEvent(m_acceptEvent);
    fwd->m_listener.StartListening(rule.listenAddress, static_cast<uint32_t>(rule.socketProvider),
                                   static_cast<uint32_t>(rule.listenExclusivity));
    // With port 0 the system picks the port, so the bound one is recorded: a rule for port 0 that
    // is bound to 50123 is stored and reported as 50123. Only the port is taken over; the address
    // stays as requested, and a cancel must name that address with the real port.
    const NetAddress& bound = fwd->m_listener.GetBindAddress();
    fwd->m_listenAddress.m_port = bound.m_port;
  } catch (const SystemError& e) {
    result.m_errorInfo.SetSystemError(e);
    // A port that is taken or denied gets its own state, so the caller can tell it from other
    // failures and try another port.
    result.m_state = (e.GetCode() == WSAEACCES || e.GetCode() == WSAEADDRINUSE) ? AddressUnavailable : Failed;
    return;
  } catch (const WException& e) {
    result.m_errorInfo.SetException(e);
    result.m_state = Failed;
    return;
  }
  m_c2sRules->Insert(fwd.Get());
  result.m_value = static_cast<uint16_t>(fwd->m_listenAddress.m_port);
  result.m_state = Done;
}

void StrellTnlClientManager::CancelC2SRule(const RuleRef& rule, Result& result) {
  bool removed = false;
  // Doesn't stop at the first match, so every equal rule goes. Removing leaves an empty slot and
  // shifts nothing, so the index stays valid.
  for (uint64_t i = 0; i < m_c2sRules->Slots(); ++i) {
    CltSideC2SFwd* r = m_c2sRules->At(i);
    if (r && r->m_listenAddress.Equals(rule.listenAddress, 0)) {
      m_c2sRules->Remove(i);
      removed = true;
    }
  }
  result.m_state = removed ? Done : RuleNotFound;
}

template <class Rule>
void StrellTnlClientManager::Accept(HANDLE acceptEvent, const RuleTable<Rule>& rules) {
  if (!IsSignaledT(acceptEvent)) return;
  // Reset before the listeners are scanned: a connection that arrives during the scan signals the
  // event again and is found on the next pass. A reset after the scan could wipe out that signal.
  ResetEventOrThrow(acceptEvent);
  for (uint64_t i = 0; i < rules.Slots(); ++i) {
    RefPtr<Rule> rule(rules.At(i));
    if (!rule) continue;
    SOCKET s = INVALID_SOCKET;
    FwdEndpoint origin;
    // The shared event doesn't tell which listener has a connection, so each is tried and those
    // with nothing pending are passed over.
    if (!rule->m_listener.Accept(s, origin.m_address)) continue;
    if (m_countryLookup == 1) origin.LookUpCountry();
    // The rule's class picks the channel's constructor: a client-side rule
    // opens "direct-tcpip", a server-configured one "srvside-c2s".
    C2SChannel* ch = new C2SChannel(m_activity, m_jumpProxy, RefPtr<SharedLogger>(&m_core.Log()),
                                    QtSocket::Create(s), origin, rule.GetRef());
    // The factory inside the request owns the channel from here on; ch must not be deleted or used
    // afterwards.
    PutQuantum(m_channelOpenOut, LocalC2SChannelFactory::OpenRequest(ch));
  }
}

RefPtr<QtBytes> StrellTnlClientManager::ForwardData(const NetAddress& address, uint32_t port, const char16_t* failure) {
  return ForwardData(address.m_kind == NetAddress::kNone ? ncwstring() : address.ToText(), port, failure);
}

RefPtr<QtBytes> StrellTnlClientManager::ForwardData(const ncwstring& addressText, uint32_t port, const char16_t* failure) {
  RefPtr<QtBytes> data(new QtBytes);
  BvectEncodeContext c(&data->GetWritable());
  // The port is encoded only if the address succeeded. Either failure ends the component that
  // asked, with the encoder's messages appended.
  if (!EncodeWStrAsUtf8(c, addressText.AsSeq()).ok || !EncodeWord32(c, port).ok) {
    ncwstring msg(SeqPtr<WCHAR>{failure});
    msg += c.Join(u"- ", u"\n");
    throw StrellComponent::Exit(ErrCls::Strell, 0, msg.AsSeq());
  }
  return data;
}

RefPtr<QtSshResponse> StrellTnlClientManager::SendGlobalRequest(SeqPtr<WCHAR> name, const RefPtr<QtBytes>& data,
                                                                bool wantReply) {
  return SendGlobalRequestOn(*this, m_globalRequestOut, name, data, wantReply);
}

// Works on the controller and out-port of the component passed in. Returns null when no reply was
// wanted and also when the wait was abandoned, so a caller that wants a reply must test for null.
RefPtr<QtSshResponse> StrellTnlClientManager::SendGlobalRequestOn(StrellComponent& c, OutPort& out,
                                                                  SeqPtr<WCHAR> name, const RefPtr<QtBytes>& data,
                                                                  bool wantReply) {
  StrellCtlST& ctl = *c.GetController();
  RefPtr<QtSshRequest> request(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(name)), RefPtrConst<QtBytes>(data.Get())));
  request->m_wantReply = wantReply;
  if (!wantReply) {
    c.PutQuantum(out, RefPtr<QtSshSendRequest>(new QtSshSendRequest(RefPtrConst<QtSshRequest>(request.Get()),
                                                                     RefPtr<QtOutPort<QtSshResponse>>())));
    return RefPtr<QtSshResponse>();
  }
  // A port of its own for each request, so a reply can't be mistaken for the answer to another
  // one.
  AutoInPort<QtSshResponse> replyIn(&c);
  RefPtr<QtOutPort<QtSshResponse>> replyPort(new QtOutPort<QtSshResponse>);
  StrellLinks l;
  l.Add(replyPort.Get(), &replyIn);
  // The link must exist before the request goes out, or the reply would have no way back.
  ctl.AddLinks(l);
  c.PutQuantum(out, RefPtr<QtSshSendRequest>(new QtSshSendRequest(RefPtrConst<QtSshRequest>(request.Get()), replyPort)));
  // Our reference is dropped before the wait, so that only the receiver keeps the reply port alive
  // and nothing here holds it open if the request is dropped unanswered.
  replyPort.Reset();
  InPort* in = &replyIn;
  RefPtr<Quantum> q;
  try {
    q = ctl.WaitQuantum(&in, 1);
  } catch (const WaitAbandoned&) {
  }
  return RefPtr<QtSshResponse>(q.DynCast<QtSshResponse>());
}

void StrellTnlClientManager::AddS2CRule(const S2CRule& rule, Result& result) {
  RefPtr<QtSshResponse> reply =
      SendGlobalRequest(u"tcpip-forward", ForwardData(rule.listenAddress, rule.listenAddress.m_port,
                                                       u"StrellTnlClientManager: Error encoding address and port for "
                                                       u"CltSideS2C request:\n"),
                        true);
  // A missing reply counts as a refusal, and no rule is stored.
  if (!reply || !reply->m_success) {
    result.m_state = Refused;
    return;
  }
  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_host = RefPtrConst<QtStr>(new QtStr(rule.target.m_address.ToText()));
  connect->m_port = static_cast<uint16_t>(rule.target.m_address.m_port);
  connect->m_socketProvider = static_cast<SocketProvider>(rule.socketProvider);
  connect->m_preferredIPversion = rule.preferredIpVersion;
  // An empty interface list leaves the field unset instead of passing an empty string.
  if (!rule.connectInterfaces.empty()) connect->m_intfList = RefPtrConst<QtStr>(new QtStr(rule.connectInterfaces));
  RefPtr<QtConnectProxy> request(new QtConnectProxy);
  request->m_connect = RefPtrConst<QtConnect>(connect.Get());

  RefPtr<CltSideS2CFwd> fwd(new CltSideS2CFwd);
  fwd->m_listenAddress = rule.listenAddress;
  fwd->m_target = rule.target;
  fwd->m_connectRequest = request;
  // The server chooses the port only when asked for port 0, so only then is the reply's data read.
  if (rule.listenAddress.m_port == 0) {
    const SeqPtr<unsigned char> b = reply->m_data ? reply->m_data->GetData() : SeqPtr<unsigned char>();
    // Missing data counts as zero bytes and ends here too. This ends the manager, not just the
    // request.
    if (b.size() < 4)
      throw Exit(ErrCls::LocalSshDisconn, 2, u"StrellTnlClientManager: Error decoding port in CltSideS2C reply");
    // Big-endian: the bytes 00 00 C3 53 give 0xC353, port 50003. Bytes after the fourth are
    // ignored.
    fwd->m_listenAddress.m_port = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  // Inserted with its final port, since the factory matches the server's opens against this table
  // from now on.
  m_s2cRules->Insert(fwd.Get());
  result.m_value = static_cast<uint16_t>(fwd->m_listenAddress.m_port);
  result.m_state = Done;
}

void StrellTnlClientManager::CancelS2CRule(const RuleRef& rule, Result& result) {
  bool removed = false;
  for (uint64_t i = 0; i < m_s2cRules->Slots(); ++i) {
    LocalS2CFwd* r = m_s2cRules->At(i);
    // The table can also hold the SOCKS BIND forwardings of proxy connections, whose kind is their
    // protocol; only kind 9, the client-side rules, may be cancelled here.
    if (!r || r->m_kind != 9 || !r->m_listenAddress.Equals(rule.listenAddress, 0)) continue;
    // Sent before the removal because r points into the table and may be freed by it. No reply is
    // requested, so the rule goes whatever the server makes of the request.
    SendGlobalRequest(u"cancel-tcpip-forward",
                      ForwardData(r->m_listenAddress, r->m_listenAddress.m_port,
                                  u"StrellTnlClientManager: Error encoding address and port for CltSideS2CCancel "
                                  u"request:\n"),
                      false);
    m_s2cRules->Remove(i);
    removed = true;
  }
  result.m_state = removed ? Done : RuleNotFound;
}
