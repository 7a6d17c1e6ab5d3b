// The tunnel manager's local proxy server: EnableProxy / DisableProxy, the
// listener step of the manager's loop, and the proxy connection that
// serves one accepted client.
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "net/StrellTaskDispatcher.h"
#include "platform/Time.h"
#include "platform/WinError.h"
#include "platform/Winsock.h"
#include "ssh/messages/QtSshTunnelResponderPortsReply.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"

using namespace SshClient::Tunnel;

namespace {

// Upper limit, in milliseconds, on how long Close waits for the writer to finish: ten seconds.
constexpr uint64_t kCloseGraceMs = 10000;

// The length comes from s.size(), not from a terminator, so zero bytes survive; binary SOCKS
// replies can contain them.
RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

}  // namespace

// --- interface ------------------------------------------------------------------------------------

RefPtr<Result> StrellTnlClientManager::Manager::EnableProxy(const RefPtr<ProxySettings>& settings) {
  return PostRequest(kEnableProxy, RefPtr<RefCountable>(settings.Get()));
}

RefPtr<Result> StrellTnlClientManager::Manager::DisableProxy() { return PostRequest(kDisableProxy, RefPtr<RefCountable>()); }

// --- manager side -----------------------------------------------------------------------------------

// The lookup task may have answered and gone already: its answer still
// counts as pending until it has been taken.
bool StrellTnlClientManager::ProxyLookupPending() const {
  // GetController is reached through a const_cast because this query is const; the calls below
  // only ask about links and queued input.
  const StrellCtlST& ctl = *const_cast<StrellTnlClientManager*>(this)->GetController();
  return ctl.IsLinked(&m_proxyLookupError) || ctl.IsLinked(&m_proxyLookupResult) ||
         ctl.HasInput(&m_proxyLookupError) || ctl.HasInput(&m_proxyLookupResult);
}

// Drops the link and any queued answer together. Afterwards ProxyLookupPending is false, and an
// answer that belongs to earlier settings can't fill in the public addresses of newer ones.
void StrellTnlClientManager::StopProxyLookup() {
  InPort* ins[] = {&m_proxyLookupError, &m_proxyLookupResult};
  GetController()->UnlinkAndClear(ins, 2);
}

// Also serves to change the settings of a running proxy. A replacement listener is fully started
// before any member that describes the current proxy is touched, so a failed attempt leaves the
// old listener, settings and public addresses in force.
void StrellTnlClientManager::EnableProxy(const RefPtr<ProxySettings>& settings, Result& result) {
  const ProxySettings& s = settings.GetRef();
  bool keep = false;
  // The listener is kept when provider and exclusivity match and the address equals either the one
  // asked for last time or the one really bound. The two can differ, as when port 0 lets the
  // system pick: asking for port 0 again, or naming the picked port, then need not disturb the
  // listener.
  if (m_proxyListener && m_proxySettings && s.socketProvider == m_proxySettings->socketProvider &&
      s.listenExclusivity == m_proxySettings->listenExclusivity)
    keep = s.listenAddress.Equals(m_proxySettings->listenAddress, 0) ||
           s.listenAddress.Equals(m_proxyListener->GetBindAddress(), 0);
  if (!keep) {
    // Created on first use and then shared by later listeners; DisableProxy leaves it in place.
    if (!m_proxyAcceptEvent) m_proxyAcceptEvent = CreateManualResetEventOrThrow();
    std::unique_ptr<ListeningSocket> listener(new ListeningSocket(false));
    try {
      listener->SetAcceptEvent(m_proxyAcceptEvent);
      listener->StartListening(s.listenAddress, static_cast<uint32_t>(s.socketProvider),
                               static_cast<uint32_t>(s.listenExclusivity));
      // The value is not used here. The call stands inside the try block so that an unreadable
      // bound address counts as a failed start, while the old listener still exists; the end of
      // this method reads it again for the port.
      listener->GetBindAddress();
    } catch (const SystemError& e) {
      result.m_errorInfo.SetSystemError(e);
      result.m_state = (e.GetCode() == WSAEACCES || e.GetCode() == WSAEADDRINUSE) ? AddressUnavailable : Failed;
      // The old listener is bound to the same event: it must not miss a
      // client because of this attempt.
      if (m_proxyListener) SetEvent(m_proxyAcceptEvent);
      return;
    } catch (const WException& e) {
      result.m_errorInfo.SetException(e);
      result.m_state = Failed;
      if (m_proxyListener) SetEvent(m_proxyAcceptEvent);
      return;
    }
    // The old listener, if there is one, is destroyed by this assignment, after its successor has
    // started listening.
    m_proxyListener = static_cast<std::unique_ptr<ListeningSocket>&&>(listener);
  }
  m_proxySettings = settings;
  // Must come before the loop below, which may start a new lookup on the same two ports.
  StopProxyLookup();
  m_publicIp4.Clear();
  m_publicIp6.Clear();
  bool lookupStarted = false;
  for (const NetAddress& a : s.serverPublicAddresses) {
    // The first literal address of each family wins, and its port is cleared because Connect and
    // Bind put their own port into a reply. Only the first name is looked up, and
    // ProxyListenerStep lets its result fill empty slots only. With two IPv4 literals and a name,
    // the first literal is kept, the second is ignored and the name can add just an IPv6 address.
    if (a.m_kind == NetAddress::kIpv4 && m_publicIp4.m_kind == NetAddress::kNone) {
      m_publicIp4 = a;
      m_publicIp4.m_port = 0;
    } else if (a.m_kind == NetAddress::kIpv6 && m_publicIp6.m_kind == NetAddress::kNone) {
      m_publicIp6 = a;
      m_publicIp6.m_port = 0;
    } else if (a.m_kind == NetAddress::kName && !lookupStarted) {
      lookupStarted = true;
      StrellCtlST& ctl = *GetController();
      auto* task = new StrellTaskDispatcher<TaskGetHostByName>;
      StrellLinks l;
      // Both of the task's error outputs lead to the one error port, so ProxyListenerStep has to
      // watch two ports, not three.
      l.Add(&task->m_out, &m_proxyLookupResult);
      l.Add(&task->m_errOut, &m_proxyLookupError);
      l.Add(&task->GetErrorOutPort(), &m_proxyLookupError);
      ctl.AddComponent(OwnPtr<StrellComponent>(task), u"proxyTask", l, ComponentRole::Dependent);
      ctl.Deliver(&task->m_in, RefPtr<Quantum>(new QtStr(a.ToText())));
    }
  }
  // Taken from the listener, not from the settings, so a caller that asked for port 0 learns the
  // real number.
  result.m_value = static_cast<uint16_t>(m_proxyListener->GetBindAddress().m_port);
  result.m_state = Done;
}

// Stops the accepting of clients and forgets what was known for replies. Connections already
// accepted are not ended here; they hold their own reference to the settings and copies of the
// public addresses.
void StrellTnlClientManager::DisableProxy(Result& result) {
  if (!m_proxyListener) {
    result.m_state = NotEnabled;
    return;
  }
  StopProxyLookup();
  m_proxyListener.reset();
  m_proxySettings.Reset();
  m_publicIp4.Clear();
  m_publicIp6.Clear();
  result.m_state = Done;
}

// One pass takes a lookup answer if there is one and then accepts at most one client.
void StrellTnlClientManager::ProxyListenerStep(InPort& childErrors) {
  StrellCtlST& ctl = *GetController();
  if (ProxyLookupPending()) {
    InPort* ins[] = {&m_proxyLookupError, &m_proxyLookupResult};
    RefPtr<Quantum> q = ctl.GetQuantum(ins, 2);
    // While the lookup has no answer, the pass ends here and no client is accepted, so a
    // connection doesn't start with public addresses that are still on their way.
    if (!q) return;
    // An error fails this cast and is dropped: the slots stay as they are and clients are accepted
    // all the same. Entries that can't be read as an address are skipped.
    if (const QtVectS<QtBytes>* list = q.DynCast<QtVectS<QtBytes>>()) {
      for (uint64_t i = 0; i < list->Size(); ++i) {
        const SeqPtr<unsigned char> b = list->At(i)->GetData();
        NetAddress a;
        if (!a.FromLookupBytes(b.data(), b.size())) continue;
        if (a.m_kind == NetAddress::kIpv4 && m_publicIp4.m_kind == NetAddress::kNone) m_publicIp4 = a;
        if (a.m_kind == NetAddress::kIpv6 && m_publicIp6.m_kind == NetAddress::kNone) m_publicIp6 = a;
      }
    }
    StopProxyLookup();
  }
  if (!IsSignaledT(m_proxyAcceptEvent)) return;
  // Reset before Accept, so that a client arriving in between sets the event again. Resetting it
  // afterwards could wipe out that signal and leave the client waiting.
  ResetEventOrThrow(m_proxyAcceptEvent);
  // One client per pass; the event stays set while more wait.
  SOCKET s = INVALID_SOCKET;
  FwdEndpoint client;
  if (!m_proxyListener->Accept(s, client.m_address)) return;
  // Set again without knowing whether another client waits. With two waiting, the first two passes
  // take one each; the third finds none, returns at Accept and leaves the event reset.
  SetEventOrThrow(m_proxyAcceptEvent);
  RefPtr<QtSocket> socket = QtSocket::Create(s);
  if (m_countryLookup == 1) client.LookUpCountry();

  // The connection gets its own copy of this block. A later EnableProxy replaces m_proxySettings
  // instead of editing the object, so a running connection keeps the settings it began with. The
  // forwarding rules are shared with the manager, because Bind adds an entry to them.
  ProxyConnectionParam p;
  p.m_activitySink = m_activity;
  p.m_logger = RefPtr<SharedLogger>(&m_core.Log());
  p.m_localS2CFwds = m_s2cRules;
  p.m_settings = m_proxySettings;
  {
    SOCKADDR_STORAGE ss;
    int length = sizeof ss;
    // If the call fails, the local address just stays empty and the connection goes on without it.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &length) == 0)
      p.m_localAddress.FromSockAddr(reinterpret_cast<SOCKADDR*>(&ss));
  }
  p.m_client = client;
  p.m_publicIp4 = m_publicIp4;
  p.m_publicIp6 = m_publicIp6;

  // AddComponent takes ownership of conn, as it does of reader and writer below; the raw pointers
  // are kept only to link ports and deliver the socket within this call.
  auto* conn = new ProxyConnection(p, m_jumpProxy, m_countryLookup);
  {
    StrellLinks l;
    l.Add(&conn->GetErrorOutPort(), &childErrors);
    ctl.AddComponent(OwnPtr<StrellComponent>(conn), u"proxyConnection", l, ComponentRole::Dependent);
  }
  auto* reader = new StrellSocketReader(0x4000);
  auto* writer = new StrellSocketWriter(0x4000, 0x8000);
  writer->SetOrphanMode(OrphanMode::ExitImmediately);
  {
    StrellLinks l;
    l.Add(&reader->GetErrorOutPort(), &conn->m_inSocketReaderExit);
    l.Add(&reader->m_dataOut, &conn->m_inSocketReaderData);
    l.Add(&reader->m_eofOut, &conn->m_inSocketReaderEof);
    ctl.AddComponent(OwnPtr<StrellComponent>(reader), u"proxyReader", l, ComponentRole::Dependent);
  }
  {
    StrellLinks l;
    l.Add(&writer->GetErrorOutPort(), &conn->m_inSocketWriterExit);
    l.Add(&conn->m_outSocketWriterData, &writer->m_dataIn);
    l.Add(&conn->m_outSocketWriterEof, &writer->m_eofIn);
    // A second receiver for the reader's error output, next to the connection itself, so the
    // writer hears of the reader's end as well.
    l.Add(&reader->GetErrorOutPort(), &writer->m_errorIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(writer), u"proxyWriter", l, ComponentRole::Dependent);
  }
  ctl.LinkOutPort(&conn->m_outSendRequest, &m_globalRequestOut);
  ctl.LinkOutPort(&conn->m_outSendChannelOpen, &m_channelOpenOut);
  // Reader and writer share the one socket. It is delivered last, when the links are in place, so
  // neither can produce data or an exit before there is a port to receive it.
  ctl.Deliver(&reader->m_socketIn, RefPtr<Quantum>(socket.Get()));
  ctl.Deliver(&writer->m_socketIn, RefPtr<Quantum>(socket.Get()));
}

// --- proxy connection --------------------------------------------------------------------------------

StrellTnlClientManager::ProxyConnection::ProxyConnection(const ProxyConnectionParam& param, bool jumpProxy,
                                                         int32_t countryLookup)
    : ProxyConnectionParam(param),
      m_inSocketReaderExit(this),
      m_inSocketReaderData(this),
      m_inSocketReaderEof(this),
      m_inSocketWriterExit(this),
      m_outSocketWriterData(this),
      m_outSocketWriterEof(this),
      m_outSendRequest(this),
      m_outSendChannelOpen(this),
      m_jumpProxy(jumpProxy),
      m_countryLookup(countryLookup) {
  // Logged at construction, so an accepted client leaves a trace even if it never sends a full
  // request.
  m_logger->Log(RefPtr<Log>(Event<ProxyAcceptedLog>().Get()));
}

// Creates a log event of type E with the fields that the proxy events share. Callers add what is
// specific to theirs before logging it.
template <class E>
RefPtr<E> StrellTnlClientManager::ProxyConnection::Event() const {
  RefPtr<E> e(new E);
  e->m_jump = m_jumpProxy;
  if (m_settings) e->m_listeningAddress = m_settings->listenAddress;
  e->m_client = m_client;
  return e;
}

void StrellTnlClientManager::ProxyConnection::Send(const std::string& bytes) {
  // Empty text is dropped here because ReadRequest calls this after each read, also when there is
  // nothing to answer.
  if (!bytes.empty()) PutQuantum(m_outSocketWriterData, Bytes(bytes));
}

NetAddress StrellTnlClientManager::ProxyConnection::ReplyAddress(int32_t protocol, const NetAddress& target,
                                                                 const NetAddress& publicIp4,
                                                                 const NetAddress& publicIp6) {
  // A SOCKS4 reply has room for an IPv4 address only. If none is known, the empty address is
  // returned as it is.
  if (protocol == TnlProxy::kSocks4) return publicIp4;
  const bool have4 = publicIp4.m_kind != NetAddress::kNone, have6 = publicIp6.m_kind != NetAddress::kNone;
  // With both families known, the target's family decides, and a target given by name gets IPv4.
  // With one known, that one is used even when the target is of the other family.
  if (have4 && have6) return target.m_kind == NetAddress::kIpv6 ? publicIp6 : publicIp4;
  return have6 ? publicIp6 : publicIp4;
}

// Translates the reason of a channel open failure into the client's protocol. Reason 2 becomes
// code 4 in SOCKS5 and "503 Host Unreachable" in HTTP; a reason without a row, such as 9, becomes
// code 1 or the 500 status. SOCKS4 gets 91 whatever the reason.
std::string StrellTnlClientManager::ProxyConnection::FailureReply(const TnlProxy::Request& request, uint32_t reason) {
  const NetAddress none;
  if (request.protocol == TnlProxy::kSocks4) return TnlProxy::Socks4Reply(91, none);
  struct Row {
    uint32_t reason;
    uint8_t socks5;
    const char* http;
  };
  static const Row rows[] = {
      {0, 3, "503 Network Unreachable"},
      {1, 2, "403 Connection Not Allowed By Ruleset"},
      {2, 4, "503 Host Unreachable"},
      {3, 7, "501 Command Not Supported"},
  };
  const Row* row = nullptr;
  for (const Row& r : rows)
    if (r.reason == reason) row = &r;
  const uint8_t code = row ? row->socks5 : 1;
  const char* status = row ? row->http : "500 General Proxy Server Failure";
  if (request.protocol == TnlProxy::kSocks5) return TnlProxy::Socks5Reply(code, none);
  return TnlProxy::HttpReply(request.httpMajor, request.httpMinor, status);
}

// Alternates between decoding what has arrived and waiting for more, until the request is complete
// or can't be. Bytes left in m_input after the request are the application's own data, which
// HandOverTo passes on.
bool StrellTnlClientManager::ProxyConnection::ReadRequest(TnlProxy::Request& request) {
  StrellCtlST& ctl = *GetController();
  TnlProxy::RequestReader reader;
  for (;;) {
    std::string toClient;
    const TnlProxy::RequestReader::Status st = reader.Read(m_input, toClient);
    // Sent before the status is looked at, so the client gets the decoder's answer in the middle
    // of a handshake and also when the request is refused.
    Send(toClient);
    if (st == TnlProxy::RequestReader::kDone) {
      request = reader.GetRequest();
      return true;
    }
    if (st == TnlProxy::RequestReader::kFailed) {
      RefPtr<ProxyDecodeFailedLog> e = Event<ProxyDecodeFailedLog>();
      // The logged reasons are 2 for a request that can't be decoded, 1 for an error from the
      // socket reader, and 0 for input that ended too early.
      e->m_reason = 2;
      e->m_error.SetException(WStrException(reader.Error().AsSeq()));
      m_logger->Log(RefPtr<Log>(e.Get()));
      return false;
    }
    InPort* ins[] = {&m_inSocketReaderData, &m_inSocketReaderEof, &m_inSocketReaderExit};
    RefPtr<Quantum> q;
    // An abandoned wait leaves q null. Both casts below then fail, so it is logged with reason 0,
    // just like the end of input.
    try {
      q = ctl.WaitQuantum(ins, 3);
    } catch (const WaitAbandoned&) {
    }
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      const SeqPtr<unsigned char> d = b->GetData();
      m_input.append(reinterpret_cast<const char*>(d.data()), d.size());
      continue;
    }
    RefPtr<ProxyDecodeFailedLog> e = Event<ProxyDecodeFailedLog>();
    if (QtError* err = q.DynCast<QtError>()) {
      e->m_reason = 1;
      e->m_error.SetQtError(RefPtr<QtError>(err));
    } else {
      e->m_reason = 0;
    }
    m_logger->Log(RefPtr<Log>(e.Get()));
    return false;
  }
}

// The link of m_inSocketWriterExit tells who has the socket: HandOverTo redirects that port, so a
// missing link means there is nothing left to close. After a refusal the link is normally still
// there, and Close lets the reply go out.
void StrellTnlClientManager::ProxyConnection::Run() {
  TnlProxy::Request request;
  if (ReadRequest(request)) {
    if (request.command == TnlProxy::kBind)
      Bind(request);
    else
      Connect(request);
    // Handed over: the channel has the socket now.
    if (!GetController()->IsLinked(&m_inSocketWriterExit)) return;
  }
  Close();
}

// Opens a channel to the target and waits for one of two answers: the channel's ports, which lead
// to a success reply and the handover, or an open failure, which is turned into a refusal.
void StrellTnlClientManager::ProxyConnection::Connect(const TnlProxy::Request& request) {
  StrellCtlST& ctl = *GetController();
  FwdEndpoint target;
  target.m_address = request.target;
  if (m_countryLookup == 1) target.LookUpCountry();
  {
    RefPtr<ProxyConnectStartedLog> e = Event<ProxyConnectStartedLog>();
    e->m_proxyType = request.protocol;
    e->m_requested = target;
    m_logger->Log(RefPtr<Log>(e.Get()));
  }
  AutoInPort<QtSshChannelOpenFailure> failureIn(this);
  AutoInPort<QtSshTunnelInitiatorPorts> portsIn(this);
  RefPtr<QtOutPort<QtSshChannelOpenFailure>> failurePort(new QtOutPort<QtSshChannelOpenFailure>);
  RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>> portsPort(new QtOutPort<QtSshTunnelInitiatorPorts>);
  {
    StrellLinks l;
    l.Add(failurePort.Get(), &failureIn);
    l.Add(portsPort.Get(), &portsIn);
    ctl.AddLinks(l);
  }
  const NetAddress listen = m_settings ? m_settings->listenAddress : NetAddress();
  auto* ch = new C2SChannel(m_activitySink, m_jumpProxy, m_logger, request.protocol, portsPort, m_localAddress,
                            m_client, listen, target);
  ch->m_openFailure = failurePort;
  // From here on the two out ports are held by the channel's side alone; this method doesn't keep
  // them alive while it waits for an answer.
  portsPort.Reset();
  failurePort.Reset();
  PutQuantum(m_outSendChannelOpen, LocalC2SChannelFactory::OpenRequest(ch));
  InPort* ins[] = {&failureIn, &portsIn};
  RefPtr<Quantum> q;
  try {
    q = ctl.WaitQuantum(ins, 2);
  } catch (const WaitAbandoned&) {
  }
  if (RefPtr<QtSshTunnelInitiatorPorts> ports = q.DynCast<QtSshTunnelInitiatorPorts>()) {
    if (request.protocol == TnlProxy::kHttpConnect) {
      Send(TnlProxy::HttpReply(request.httpMajor, request.httpMinor, "200 OK"));
    } else {
      NetAddress reply = ReplyAddress(request.protocol, request.target, m_publicIp4, m_publicIp6);
      // This port is made up to fill the field in the SOCKS reply; it is not read from the opened
      // channel.
      reply.m_port = TnlProxy::RandomPortNumber(65535);
      Send(request.protocol == TnlProxy::kSocks4 ? TnlProxy::Socks4Reply(90, reply) : TnlProxy::Socks5Reply(0, reply));
    }
    // The success reply has to be sent before this call. HandOverTo removes the port that Send
    // writes to, and the client must see the reply ahead of any tunnelled data.
    HandOverTo(ports.GetRef(), RefPtr<QtSshTunnelInitiatorPortsReply>(new QtSshTunnelInitiatorPortsReply));
    return;
  }
  // Without a failure message, as after an abandoned wait, reason 0 is used, which a SOCKS5 client
  // sees as code 3.
  const QtSshChannelOpenFailure* f = q.DynCast<QtSshChannelOpenFailure>();
  Send(FailureReply(request, f ? static_cast<uint32_t>(f->m_reason) : 0));
}

// Takes this connection out of the data path, so that the socket reader and writer talk to the
// channel directly. Connect and Bind use it with different port types, which must name their
// members alike. Replies to the client must be sent before it is called.
template <class Ports, class Reply>
void StrellTnlClientManager::ProxyConnection::HandOverTo(const Ports& ports, const RefPtr<Reply>& reply) {
  StrellCtlST& ctl = *GetController();
  // What the application sent after its request goes first.
  if (!m_input.empty()) {
    AutoOutPort<QtBytes> out(this);
    ctl.LinkOutPort(&out, ports.m_outSocketReaderData.Get());
    PutQuantum(out, Bytes(m_input));
    m_input.clear();
  }
  ctl.RedirectInPort(&m_inSocketReaderData, ports.m_outSocketReaderData.Get());
  ctl.RedirectInPort(&m_inSocketReaderEof, ports.m_outSocketReaderEof.Get());
  ctl.RedirectInPort(&m_inSocketReaderExit, ports.m_outSocketReaderExit.Get());
  ctl.RedirectInPort(&m_inSocketWriterExit, ports.m_outSocketWriterExit.Get());
  // The new out ports take over by being linked to this connection's writer ports, so those may be
  // removed only after both links are made.
  reply->m_outSocketWriterData = RefPtr<QtOutPort<QtBytes>>(new QtOutPort<QtBytes>);
  reply->m_outSocketWriterEof = RefPtr<QtOutPort<QtEof>>(new QtOutPort<QtEof>);
  ctl.LinkOutPort(reply->m_outSocketWriterData.Get(), &m_outSocketWriterData);
  ctl.LinkOutPort(reply->m_outSocketWriterEof.Get(), &m_outSocketWriterEof);
  ctl.RemoveOutPort(&m_outSocketWriterData);
  ctl.RemoveOutPort(&m_outSocketWriterEof);
  // The reply goes last: when the channel receives its writer ports, they already lead to the
  // socket.
  AutoOutPort<Reply> out(this);
  ctl.LinkOutPort(&out, ports.m_outReply.Get());
  PutQuantum(out, reply);
}

// Signals the end of output and gives the writer time to finish, so that a refusal just sent can
// still reach the client. Returns at once if the writer is gone or was handed over.
void StrellTnlClientManager::ProxyConnection::Close() {
  StrellCtlST& ctl = *GetController();
  if (!ctl.IsLinked(&m_inSocketWriterExit)) return;
  PutQuantum(m_outSocketWriterEof, RefPtr<QtEof>(new QtEof));
  // Fixed once before the loop, so repeated wake-ups don't lengthen the total wait.
  const uint64_t deadline = GetTickCount64() + kCloseGraceMs;
  InPort* in = &m_inSocketWriterExit;
  while (ctl.IsLinked(&m_inSocketWriterExit) && !ctl.HasInput(&m_inSocketWriterExit) && GetTickCount64() < deadline) {
    ctl.AddTimer(deadline, TimerType::Hard);
    // The writer's normal end shows as its link going.
    ctl.AddUnlinkWaitPort();
    try {
      ctl.WaitInPort(&in, 1);
    } catch (const WaitAbandoned&) {
      return;
    }
  }
}

// --- SOCKS BIND ---------------------------------------------------------------------------------------

void StrellTnlClientManager::ProxyConnection::BindForward(const TnlProxy::Request& request,
                                                          std::vector<NetAddress>& candidates, NetAddress& chosen,
                                                          ncwstring& serverText, uint32_t& port) {
  // The output arguments are meant for use only after a normal return. Refusals leave as
  // BindFailure: 0 no public address, 1 SOCKS4 without a public IPv4 address, 2 lookup failed, 3
  // SOCKS4 peer without IPv4, 4 no peer address in a usable family, 5 no forwarding granted by the
  // server.
  StrellCtlST& ctl = *GetController();
  const bool have4 = m_publicIp4.m_kind != NetAddress::kNone, have6 = m_publicIp6.m_kind != NetAddress::kNone;
  const bool socks4 = request.protocol == TnlProxy::kSocks4;
  if (!have4 && !have6) throw BindFailure{0, RefPtr<QtError>()};
  if (socks4 && !have4) throw BindFailure{1, RefPtr<QtError>()};

  // The addresses the peer may come from.
  if (request.target.m_kind == NetAddress::kIpv4 || request.target.m_kind == NetAddress::kIpv6) {
    candidates.push_back(request.target);
    // Bind clears the port of the origin address too before comparing it with the candidates.
    candidates.back().m_port = 0;
  } else {
    AutoInPort<QtError> errorIn(this);
    AutoInPort<QtVectS<QtBytes>> resultIn(this);
    auto* task = new StrellTaskDispatcher<TaskGetHostByName>;
    StrellLinks l;
    l.Add(&task->m_out, &resultIn);
    l.Add(&task->m_errOut, &errorIn);
    l.Add(&task->GetErrorOutPort(), &errorIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(task), u"taskGetHostByName", l, ComponentRole::Dependent);
    ctl.Deliver(&task->m_in, RefPtr<Quantum>(new QtStr(request.target.ToText())));
    InPort* ins[] = {&errorIn, &resultIn};
    RefPtr<Quantum> q;
    try {
      q = ctl.WaitQuantum(ins, 2);
    } catch (const WaitAbandoned&) {
    }
    const QtVectS<QtBytes>* list = q.DynCast<QtVectS<QtBytes>>();
    // After an abandoned wait q is null and the failure carries no error object; Bind checks for
    // that before logging it.
    if (!list) throw BindFailure{2, RefPtr<QtError>(q.DynCast<QtError>())};
    for (uint64_t i = 0; i < list->Size(); ++i) {
      const SeqPtr<unsigned char> b = list->At(i)->GetData();
      NetAddress a;
      if (a.FromLookupBytes(b.data(), b.size())) candidates.push_back(a);
    }
  }
  // Positions of the first candidate of each family, with -1 for none.
  int64_t first4 = -1, first6 = -1;
  for (uint64_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].m_kind == NetAddress::kIpv4 && first4 < 0) first4 = static_cast<int64_t>(i);
    if (candidates[i].m_kind == NetAddress::kIpv6 && first6 < 0) first6 = static_cast<int64_t>(i);
  }
  int64_t choice[2] = {-1, -1};
  if (socks4) {
    if (first4 < 0) throw BindFailure{3, RefPtr<QtError>()};
    choice[0] = first4;
  } else if (have4 && have6) {
    // The family that appears first among the candidates is tried first, the other one second. For
    // IPv6, IPv4, IPv4 the positions are first6 = 0 and first4 = 1, so choice becomes 0, 1. If one
    // family is missing, its -1 lands in choice[1] and ends the loop below.
    const bool v4First = first4 >= 0 && (first6 < 0 || first4 < first6);
    choice[0] = v4First ? first4 : first6;
    choice[1] = v4First ? first6 : first4;
  } else {
    choice[0] = have6 ? first6 : first4;
  }
  if (choice[0] < 0) throw BindFailure{4, RefPtr<QtError>()};

  // At most two passes, each trying random ports and then the server's
  // choice.
  const uint32_t attempts = m_settings ? m_settings->bindAttempts : 0;
  for (const int64_t c : choice) {
    if (c < 0) break;
    const NetAddress& candidate = candidates[static_cast<uint64_t>(c)];
    const int32_t family = candidate.m_kind;
    // The wildcard of the candidate's family, unless the settings name an interface of that
    // family; the first such interface wins.
    serverText = ncwstring(family == NetAddress::kIpv6 ? u"::" : u"0.0.0.0");
    if (m_settings)
      for (const NetAddress& i : m_settings->bindInterfaces)
        if (i.m_kind == family) {
          serverText = i.ToText();
          break;
        }
    // With bindAttempts at 3 there are up to four requests per family: three with random ports,
    // then one with port 0. Two families make at most eight.
    for (uint32_t k = 0; k <= attempts; ++k) {
      port = k < attempts ? TnlProxy::RandomPortNumber(49151) : 0;
      RefPtr<QtSshResponse> reply = SendGlobalRequestOn(
          *this, m_outSendRequest, u"tcpip-forward",
          ForwardData(serverText, port,
                      u"StrellTnlClientManager.ProxyConnection: Error encoding address and port for CltSideS2C "
                      u"request:\n"),
          true);
      if (!reply || !reply->m_success) continue;
      if (port == 0) {
        // For port 0 the server returns its choice as four bytes, highest first: 0, 0, 0xC3, 0x50
        // gives 50000. Missing data counts as zero bytes and ends in the exception below. That is
        // not a BindFailure, so Bind doesn't catch it and no other port is tried.
        const SeqPtr<unsigned char> b = reply->m_data ? reply->m_data->GetData() : SeqPtr<unsigned char>();
        if (b.size() >= 4) port = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        // The server's choice must be a port: a value beyond 16 bits could
        // neither be told to the application nor forwarded.
        if (b.size() < 4 || port > 0xFFFF)
          throw Exit(ErrCls::LocalSshDisconn, 2,
                     u"StrellTnlClientManager.ProxyConnection: Error decoding port in CltSideS2C reply");
      }
      // serverText and port now hold the values the server accepted. Bind needs the same pair to
      // cancel the forwarding.
      chosen = candidate;
      return;
    }
  }
  throw BindFailure{5, RefPtr<QtError>()};
}

// A SOCKS BIND has two replies: the first tells the client where the server listens, the second
// reports the peer that connected, or a refusal. In between, this method waits for the server's
// channel.
void StrellTnlClientManager::ProxyConnection::Bind(const TnlProxy::Request& request) {
  StrellCtlST& ctl = *GetController();
  const bool socks4 = request.protocol == TnlProxy::kSocks4;
  FwdEndpoint target;
  target.m_address = request.target;
  std::vector<NetAddress> candidates;
  NetAddress chosen;
  ncwstring serverText;
  uint32_t port = 0;
  try {
    BindForward(request, candidates, chosen, serverText, port);
  } catch (const BindFailure& f) {
    RefPtr<ProxyBindFailedLog> e = Event<ProxyBindFailedLog>();
    e->m_proxyType = request.protocol;
    e->m_requested = target;
    e->m_errorCode = f.reason;
    if (f.error) e->m_error.SetQtError(f.error);
    m_logger->Log(RefPtr<Log>(e.Get()));
    Send(socks4 ? TnlProxy::Socks4Reply(91, NetAddress()) : TnlProxy::Socks5Reply(1, NetAddress()));
    return;
  }
  // Not empty, since BindForward picks a candidate only from a family whose public address is
  // known.
  NetAddress replyAddress = chosen.m_kind == NetAddress::kIpv4 ? m_publicIp4 : m_publicIp6;
  replyAddress.m_port = port;
  // Two addresses with the same port: the client is told the public one, while the forwarding is
  // registered under the one the server was asked to listen on, which may be a wildcard.
  NetAddress serverListen;
  serverListen.FromText(serverText.AsSeq(), 0);
  serverListen.m_port = port;
  // Captures by reference, so it may be called only after both addresses are complete.
  auto bindEvent = [&](auto e) {
    e->m_proxyType = request.protocol;
    e->m_requested = target;
    e->m_boundAddress = replyAddress;
    e->m_bindServerAddress = serverListen;
    return e;
  };
  m_logger->Log(RefPtr<Log>(bindEvent(Event<ProxyBindStartedLog>()).Get()));
  Send(socks4 ? TnlProxy::Socks4Reply(90, replyAddress) : TnlProxy::Socks5Reply(0, replyAddress));

  // The server's channel for this forwarding comes to this connection.
  AutoInPort<QtSshTunnelResponderPorts> channelIn(this);
  RefPtr<ProxyS2CFwd> fwd(new ProxyS2CFwd(request.protocol));
  fwd->m_listenAddress = serverListen;
  // The tunnel's target is the very client that asked for the BIND.
  fwd->m_target = m_client;
  fwd->m_proxyPort = RefPtr<QtOutPort<QtSshTunnelResponderPorts>>(new QtOutPort<QtSshTunnelResponderPorts>);
  {
    StrellLinks l;
    l.Add(fwd->m_proxyPort.Get(), &channelIn);
    ctl.AddLinks(l);
  }
  // The slot is what removes this entry again after the wait; the local reference is given up
  // right after.
  const uint64_t slot = m_localS2CFwds->Insert(fwd.Get());
  fwd.Reset();

  // bindTimeout is in seconds: 120 gives 120000 ms. Without settings the deadline is already
  // reached, so the first pass ends the wait unless the channel is there.
  const uint64_t deadline = GetTickCount64() + uint64_t(m_settings ? m_settings->bindTimeout : 0) * 1000;
  RefPtr<QtSshTunnelResponderPorts> channel;
  // Stays -1 if the channel arrives. Otherwise 0 means the client's input ended or the wait was
  // abandoned, 1 an error from the reader, and 2 that the deadline passed.
  int32_t aborted = -1;
  RefPtr<QtError> abortError;
  InPort* in = &channelIn;
  InPort* waits[] = {&channelIn, &m_inSocketReaderExit, &m_inSocketReaderData, &m_inSocketReaderEof};
  for (;;) {
    // Checked ahead of the deadline, so a channel that is already queued wins over a timeout.
    if ((channel = ctl.GetQuantum(&in, 1).DynCast<QtSshTunnelResponderPorts>())) break;
    if (GetTickCount64() >= deadline) {
      aborted = 2;
      break;
    }
    ctl.AddTimer(deadline, TimerType::Hard);
    try {
      // Once one block of early data is held, the reader's ports are no longer read here, so
      // m_input doesn't grow while the peer is awaited. Further data stays at its port until the
      // handover.
      if (!m_input.empty()) {
        // The application's data waits for the connection it is meant for.
        ctl.WaitInPort(&in, 1);
        continue;
      }
      if (RefPtr<Quantum> q = ctl.GetQuantum(&m_inSocketReaderExit, &m_inSocketReaderData, &m_inSocketReaderEof)) {
        if (q.DynCast<QtEof>()) {
          aborted = 0;
          break;
        }
        if (RefPtr<QtError> e = q.DynCast<QtError>()) {
          aborted = 1;
          abortError = e;
          break;
        }
        if (const QtBytes* b = q.DynCast<QtBytes>()) {
          const SeqPtr<unsigned char> d = b->GetData();
          m_input.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        continue;
      }
      ctl.WaitInPort(waits, 4);
    } catch (const WaitAbandoned&) {
      aborted = 0;
      break;
    }
  }
  // Sent whether or not a channel came, because the forwarding serves a single connection. Address
  // text and port must be the ones from the granted request; the answer is not used.
  SendGlobalRequestOn(*this, m_outSendRequest, u"cancel-tcpip-forward",
                      ForwardData(serverText, port,
                                  u"StrellTnlClientManager.ProxyConnection: Error encoding address and port for "
                                  u"CltSideS2CCancel request:\n"),
                      false);
  m_localS2CFwds->Remove(slot);
  // No second reply is sent in this case; the client just sees Run close the connection.
  if (!channel) {
    RefPtr<ProxyBindAbortedLog> e = bindEvent(Event<ProxyBindAbortedLog>());
    e->m_reason = aborted;
    if (abortError) e->m_error.SetQtError(abortError);
    m_logger->Log(RefPtr<Log>(e.Get()));
    return;
  }

  // Only the peer the application named may connect.
  NetAddress origin;
  origin.FromText(channel->m_originHost ? channel->m_originHost->AsSeq() : SeqPtr<WCHAR>(), 0);
  // Cleared for the comparison only; the peer address below takes the port from the channel again.
  origin.m_port = 0;
  bool expected = false;
  NetAddress loop4, loop6;
  loop4.FromText(u"127.0.0.1", 0);
  loop6.FromText(u"::1", 0);
  // The origin may arrive as the word "localhost" instead of an address, which would equal no
  // numeric candidate. It is accepted if one of the candidates is a loopback address of either
  // family.
  const bool localhost = origin.m_kind == NetAddress::kName && origin.ToText() == ncwstring(u"localhost");
  for (const NetAddress& c : candidates)
    expected |= c.Equals(origin, 1) || (localhost && (c.Equals(loop4, 1) || c.Equals(loop6, 1)));
  if (!expected) {
    // The error refuses the server's channel, and the client gets a failure as its second reply.
    // The writer is still linked here, so Run goes on to Close.
    AutoOutPort<QtError> out(this);
    ctl.LinkOutPort(&out, channel->m_outError.Get());
    PutQuantum(out, MakeError(ErrCls::SshChnOpen, 1, u"Origin address does not match expected address"));
    Send(socks4 ? TnlProxy::Socks4Reply(91, NetAddress()) : TnlProxy::Socks5Reply(1, NetAddress()));
    return;
  }
  NetAddress peer = origin;
  peer.m_port = channel->m_originPort;
  // As in Connect, this must precede HandOverTo, which takes away the port that Send uses.
  Send(socks4 ? TnlProxy::Socks4Reply(90, peer) : TnlProxy::Socks5Reply(0, peer));
  RefPtr<QtSshTunnelResponderPortsReply> reply(new QtSshTunnelResponderPortsReply);
  // The channel is told both ends of the client's socket: the client's address as the target, and
  // the address it connected to as the local side.
  reply->m_targetHost = RefPtrConst<QtStr>(new QtStr(m_client.m_address.ToText()));
  reply->m_targetPort = static_cast<uint16_t>(m_client.m_address.m_port);
  reply->m_localHost = RefPtrConst<QtStr>(new QtStr(m_localAddress.ToText()));
  reply->m_localPort = static_cast<uint16_t>(m_localAddress.m_port);
  HandOverTo(channel.GetRef(), reply);
}
