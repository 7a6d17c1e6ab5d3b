/*
 * Runs one client connection from set-up to disconnect. SetUpChildren builds the transport, the
 * connection layer, the user authentication and the byte stream, links their ports to this
 * component and adds the parts that the interface mask selects. RunClient waits for the connector,
 * unless pipes already carry the stream, and then enters Run_SshSession, a loop over the in-ports
 * that logs events, has host keys checked and handles the shutdown. Successful authentication
 * leads to the client session id step, which sends the managers their start trigger at once or
 * after the server's reply. The table of part makers is shared by all sessions of the process.
 */
#include "ssh/client/StrellSshClientSession.h"

#include "base/Ensure.h"
#include "base/WException.h"
#include "framework/QtOutPort.h"
#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtConnect.h"
#include "net/StrellEventTrigger.h"
#include "net/StrellProxyConnector.h"
#include "platform/Sockets.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/SshClientAlgs.h"
#include "ssh/client/SshHostKeySync.h"
#include "ssh/client/SshNameList.h"
#include "ssh/client/StrellSftpClientStarter.h"
#include "ssh/client/StrellSshClientConnection.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridgeManager.h"
#include "ssh/client/managers/pxr/StrellPxrClientManager.h"
#include "ssh/client/managers/spks/StrellSpksClientManager.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "ssh/connection/SshSspi.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "ssh/messages/QtSshShutdownHigherLayers.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/QtSspiResult.h"
#include "ssh/transport/StrellSshKexDhClient.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"
#include "ssh/transport/StrellSshKexSspiClient.h"
#include "ssh/transport/StrellSshTransport.h"

namespace {

using SshClient::AppendName;
using SshClient::ForEachName;
using SshClient::ListHas;

using Text = basic_ncstring<WCHAR>;

// A null reference gives an empty sequence, so optional settings need no test at the call.
SeqPtr<WCHAR> TextOf(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }
SeqPtr<WCHAR> TextOf(const RefPtr<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

// Indexed by bit number, not by the bit itself: the maker for bit 0x10 is entry 4. The table has
// no lock, so makers must be exchanged while no session is being set up.
SshClient::SessionPartMaker g_makers[StrellSshClientSession::kNrInterfaces];

// Takes exactly one interface bit: 0x10 gives 4, while 0, a combination such as 0x3 and bits from
// 1 << kNrInterfaces up throw.
uint32_t BitIndex(uint32_t bit) {
  for (uint32_t i = 0; i < StrellSshClientSession::kNrInterfaces; ++i)
    if (bit == (1u << i)) return i;
  throw WLitException(u"SshClient::SetSessionPartMaker: not an interface bit");
}

// The part leaves startTrigger alone, so AddInterfaceParts links no trigger and the starter does
// not wait for the managers' start. The port is only noted in feedsLike, since the component is
// not in the controller yet.
SshClient::SessionPart MakeChannelStarter(const RefPtr<SshClient::ActivityTracker>& tracker, bool, uint32_t) {
  SshClient::SessionPart p;
  auto* starter = new StrellSshClientChannelStarter(tracker);
  p.component = OwnPtr<StrellComponent>(starter);
  p.published = RefPtr<RefCountable>(starter->GetStarter().Get());
  p.feedsLike.emplace_back(&starter->m_outSendChannelOpen, SshClient::SessionPart::Like::SendChannelOpen);
  return p;
}

SshClient::SessionPart MakeSftpStarter(const RefPtr<SshClient::ActivityTracker>& tracker, bool, uint32_t) {
  SshClient::SessionPart p;
  auto* starter = new StrellSftpClientStarter(tracker);
  p.component = OwnPtr<StrellComponent>(starter);
  // The published object is counted apart from the component, so a caller may still hold it when
  // the component has gone.
  p.published = RefPtr<RefCountable>(starter->GetStarter().Get());
  p.feedsLike.emplace_back(&starter->m_outSendChannelOpen, SshClient::SessionPart::Like::SendChannelOpen);
  return p;
}

// The tunnel manager: it opens channels, sends global requests and
// registers the handlers and factories of what the server opens or asks.
SshClient::SessionPart MakeTunnelManager(const RefPtr<SshClient::ActivityTracker>& tracker, bool jump,
                                         uint32_t tnlParam) {
  SshClient::SessionPart p;
  auto* m = new StrellTnlClientManager(tracker, jump, static_cast<int32_t>(tnlParam));
  p.component = OwnPtr<StrellComponent>(m);
  p.published = RefPtr<RefCountable>(m->GetManager().Get());
  p.startTrigger = &m->m_trigger;
  // Each out-port is paired with the kind of session port it is to be linked like;
  // AddInterfaceParts makes the links once the manager is in the controller.
  p.feedsLike.emplace_back(&m->m_globalRequestOut, SshClient::SessionPart::Like::SendRequest);
  p.feedsLike.emplace_back(&m->m_requestHandlerFactoryOut, SshClient::SessionPart::Like::AddRequestHandlerFactory);
  p.feedsLike.emplace_back(&m->m_channelOpenOut, SshClient::SessionPart::Like::SendChannelOpen);
  p.feedsLike.emplace_back(&m->m_remoteChannelFactoryOut, SshClient::SessionPart::Like::AddRemoteChannelFactory);
  return p;
}

// A manager that only opens channels (public-key subsystem, FTP bridge,
// terminal, remote desktop): started by the session's trigger, its
// channel-open port feeding the connection layer.
template <class M>
SshClient::SessionPart MakeChannelManager(const RefPtr<SshClient::ActivityTracker>& tracker, bool, uint32_t) {
  SshClient::SessionPart p;
  auto* m = new M(tracker);
  p.component = OwnPtr<StrellComponent>(m);
  p.published = RefPtr<RefCountable>(m->GetManager().Get());
  // Unlike the two starters, a manager has a trigger port, which SendStartTrigger reaches when
  // authentication and the session id step are over.
  p.startTrigger = &m->m_trigger;
  p.feedsLike.emplace_back(&m->m_channelOpenOut, SshClient::SessionPart::Like::SendChannelOpen);
  return p;
}

// Fills the table during static initialization. A replacement has to be set after that, or this
// constructor overwrites it. The indexes must agree with the interface bits and with kPartNames.
struct DefaultMakers {
  DefaultMakers() {
    g_makers[0] = &MakeChannelStarter;
    g_makers[1] = &MakeSftpStarter;
    g_makers[2] = &MakeChannelManager<StrellSpksClientManager>;
    g_makers[3] = &MakeChannelManager<StrellFtpBridgeManager>;
    g_makers[4] = &MakeTunnelManager;
    g_makers[5] = &MakeChannelManager<StrellTermClientManager>;
    g_makers[6] = &MakeChannelManager<StrellPxrClientManager>;
  }
} g_defaultMakers;

// In the order of g_makers: entry i names the component for bit 1 << i, both in the controller and
// in the error for a bit without a maker.
const WCHAR* const kPartNames[StrellSshClientSession::kNrInterfaces] = {
    u"channelStarter", u"sftpStarter", u"spksManager", u"ftpBridgeManager",
    u"tnlManager",     u"termManager", u"pxrManager"};

}  // namespace

namespace SshClient {

// Splits the list into runs of neighbouring names of one family and keeps the order. A list
// G1,D1,D2,E1,D3 of GSS, DH and ECDH names gives four runs: G1; D1,D2; E1; D3. A family may come
// back in a later run, since merging D3 into the earlier one would move it ahead of E1.
std::vector<KexRun> GroupKexNames(SeqPtr<WCHAR> kexAlgs, SeqPtr<WCHAR> gssAlgs, SeqPtr<WCHAR> dhAlgs) {
  std::vector<KexRun> runs;
  ForEachName(kexAlgs, [&](SeqPtr<WCHAR> name) {
    // ECDH is what remains: a name found in neither list goes to that family, so a new GSS or DH
    // name must be in its list to reach the right factory.
    const KexFamily f = ListHas(gssAlgs, name) ? KexFamily::Gss : ListHas(dhAlgs, name) ? KexFamily::Dh : KexFamily::Ecdh;
    if (runs.empty() || runs.back().family != f) runs.push_back(KexRun{f, Text()});
    AppendName(runs.back().names, name);
  });
  return runs;
}

basic_ncstring<WCHAR> RemoveKexNames(SeqPtr<WCHAR> kexAlgs, SeqPtr<WCHAR> gssAlgs) {
  // The items are removed from a separate text, so the caller's list keeps its names.
  Text out(kexAlgs);
  ::RemoveCommaListItems(out, gssAlgs);
  return out;
}

// Returns the previous maker so that the caller can put it back. A value that is not one interface
// bit throws before the table changes.
SessionPartMaker SetSessionPartMaker(uint32_t bit, SessionPartMaker maker) {
  const SessionPartMaker old = g_makers[BitIndex(bit)];
  g_makers[BitIndex(bit)] = maker;
  return old;
}

}  // namespace SshClient

// The mask selects parts by bit: 0x12 has bits 1 and 4 and asks for the SFTP starter and the
// tunnel manager. m_inExtInfo is not among the ports of the session loop; its newest quantum stays
// there until ClientSessionIdStep peeks at it.
StrellSshClientSession::StrellSshClientSession(bool jump, uint32_t interfaceMask)
    : m_inUserAuthError(this),
      m_inConnectionTrigger(this),
      m_inGracefulTrigger(this),
      m_inAbortiveTrigger(this),
      m_inConnected(this),
      m_inProxySuccess(this),
      m_inConnectorError(this),
      m_inKexStart(this),
      m_inInKexDone(this),
      m_inOutKexDone(this),
      m_inExtInfo(this, QuantaStore::kKeepNewest),
      m_inComprIn(this, QuantaStore::kKeepNewest),
      m_inComprOut(this, QuantaStore::kKeepNewest),
      m_inExtensions(this, QuantaStore::kKeepNewest),
      m_inChannelOpen(this),
      m_inChannelClose(this),
      m_inHostKey(this),
      m_inKexGssError(this),
      m_inReorderAlgs(this),
      m_inElevated(this, QuantaStore::kKeepNewest),
      m_inHostKeysRequest(this),
      m_inProveReply(this),
      m_inSessionIdReply(this),
      m_inSessionId(this),
      m_outStartTrigger(this),
      m_jump(jump),
      m_interfaceMask(interfaceMask) {}

StrellSshClientSession::~StrellSshClientSession() {
  // Released in the reverse order of their declaration.
  m_hostKeySync.reset();
  m_verifiedHostKey = RefPtr<SshKeys::HostKey>();
  m_lastKexAlgs = RefPtr<SshClient::KexNegAlgs>();
  // The test sees the old value and the body the decremented one, so the unsigned index runs from
  // kNrInterfaces - 1 down to 0 without wrapping inside the body.
  for (uint32_t i = kNrInterfaces; i-- > 0;) m_interfaces[i] = RefPtr<RefCountable>();
  m_pipeWrite = RefPtr<QtHandle>();
  m_pipeRead = RefPtr<QtHandle>();
  m_connectRequest = RefPtr<QtConnectProxy>();
  m_gracefulEvent = RefPtr<QtHandle>();
  m_abortiveEvent = RefPtr<QtHandle>();
  m_hostKeyCallback = RefPtr<SshClient::HostKeyCallback>();
  m_sessionIdHandler = RefPtr<SshClient::SessionIdHandler>();
  m_authSupport = RefPtr<SshClient::AuthSupport>();
  m_handler = RefPtr<SshClient::Handler>();
  m_logger = RefPtr<SshClient::Logger>();
  m_settings = RefPtr<SshClient::Settings>();
}

// Null when the mask does not select the bit or when AddInterfaceParts has not reached it; a value
// that is not one interface bit throws.
RefPtr<RefCountable> StrellSshClientSession::GetInterface(uint32_t bit) const { return m_interfaces[BitIndex(bit)]; }

// Code that builds an event tests m_logger first, to spare the work; the test here keeps a call
// without a logger harmless.
void StrellSshClientSession::Post(const RefPtr<SshClient::Log>& event) const {
  if (m_logger) m_logger->Log(event);
}

// --- set-up -----------------------------------------------------------------

void StrellSshClientSession::SetUpChildren() {
  StrellCtlST& ctl = *GetController();
  const SshClient::Settings& s = m_settings.GetRef();

  // 1. The transport, the client connection and the user authentication.
  OwnPtr<StrellSshTransport> transport(new StrellSshTransport);
  // The plain pointers t, conn and ua are for the later steps: CreateSessionComponents is given
  // the owning pointers, yet the ports are still linked after that call.
  StrellSshTransport* t = transport.Get();
  OwnPtr<StrellSshConnection> connection(
      new StrellSshClientConnection(RefPtr<SshClient::ChannelActivityHandler>(m_handler.Get())));
  auto* conn = static_cast<StrellSshClientConnection*>(connection.Get());
  OwnPtr<StrellSshClientUserAuth> userAuth(new StrellSshClientUserAuth(m_jump));
  StrellSshClientUserAuth* ua = userAuth.Get();
  ua->m_settings = m_settings;
  ua->m_logger = m_logger;
  ua->m_jumpProxy = m_jump;
  // Authentication support is optional. Without it the input handler and the two key members keep
  // the values that the component gave them.
  if (m_authSupport) {
    ua->m_inputHandler = m_authSupport->m_inputHandler;
    ua->m_globalKeys = m_authSupport->m_globalKeys;
    ua->m_profileKeys = m_authSupport->m_profileKeys;
  }
  // The SSH agents of this user list keys and sign for the connection.
  ua->m_askAgents = true;

  // 2. The reply ports of the key-exchange handlers.
  RefPtr<QtOutPort<QtSshHostKey>> hostKeyReply(new QtOutPort<QtSshHostKey>());
  RefPtr<QtOutPort<QtSshKexGssError>> gssErrorReply(new QtOutPort<QtSshKexGssError>());
  {
    // The host-key port is shared by all the key-exchange factories made below, the error port by
    // the GSS ones. The links are made once, here, and whichever handler replies through these
    // ports reaches the session.
    StrellLinks l;
    l.Add(hostKeyReply.Get(), &m_inHostKey);
    l.Add(gssErrorReply.Get(), &m_inKexGssError);
    ctl.AddLinks(l);
  }

  // 3. The GSS names stay only when Kerberos can serve the target.
  const SshClient::Algs& algs = SshClient::Algs::Get();
  Text kex(TextOf(s.m_kexAlgs));
  // Only a list that names a GSS algorithm leads to the Kerberos check, so other connections make
  // no SSPI call and log no ignored algorithms.
  if (!CommaListFirstCommon(kex.AsSeq(), algs.m_gssKexAlgs.AsSeq()).empty()) {
    if (!s.m_servicePrincipalName) {
      kex = SshClient::RemoveKexNames(kex.AsSeq(), algs.m_gssKexAlgs.AsSeq());
      if (m_logger) {
        auto e = NewEvent<SshClient::KexGssAlgsIgnoredLog>();
        // Reason 0 stands for a missing service principal name; reason 1, below, for a failed
        // Kerberos check, and only that one carries a name and an error.
        e->m_reason = 0;
        Post(e);
      }
    } else {
      // A WinApiError is not fatal: the GSS names are dropped and the connection goes on with the
      // rest of the list. Other exceptions leave SetUpChildren.
      try {
        SspiKerberosAvailable(s.m_servicePrincipalName->AsSeq());
      } catch (const WinApiError& x) {
        kex = SshClient::RemoveKexNames(kex.AsSeq(), algs.m_gssKexAlgs.AsSeq());
        if (m_logger) {
          auto e = NewEvent<SshClient::KexGssAlgsIgnoredLog>();
          e->m_reason = 1;
          e->m_servicePrincipalName = Text(s.m_servicePrincipalName->AsSeq());
          e->m_error.SetSystemError(x);
          Post(e);
        }
      }
    }
  }

  // 4, 5. One factory per run of one family, registered in list order.
  const GexParams gex{s.m_gexMinBits, s.m_gexPrefBits, s.m_gexMaxBits};
  // The four runs G1; D1,D2; E1; D3 would make four factories, two of them for DH. The order of
  // registration has to follow the list, as the list states the preference.
  for (const SshClient::KexRun& run :
       SshClient::GroupKexNames(kex.AsSeq(), algs.m_gssKexAlgs.AsSeq(), algs.m_dhKexAlgs.AsSeq())) {
    RefPtr<SshKexHandlerFactory> f;
    switch (run.family) {
      case SshClient::KexFamily::Gss: {
        // Each GSS run gets its own result port, linked to the user authentication, which thus
        // learns the outcome of the SSPI exchange directly and not through the session.
        RefPtr<QtOutPort<QtSspiResult>> sspiReply(new QtOutPort<QtSspiResult>());
        StrellLinks l;
        l.Add(sspiReply.Get(), &ua->m_inSspiResult);
        ctl.AddLinks(l);
        f = RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexSspiClient(
            s.m_gssKexDelegation, sspiReply, run.names.AsSeq(), gex, RefPtrConst<QtStr>(s.m_servicePrincipalName.Get()),
            hostKeyReply, gssErrorReply));
        break;
      }
      case SshClient::KexFamily::Dh:
        f = RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexDhClient(run.names.AsSeq(), gex, hostKeyReply));
        break;
      case SshClient::KexFamily::Ecdh:
        f = RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexEcdhClient(run.names.AsSeq(), hostKeyReply));
        break;
    }
    t->AddKexHandlerFactory(f);
  }
  t->AddHostKeyAlgs(TextOf(s.m_hostKeyAlgs));

  // 6. The byte source and sink.
  if (m_pipeRead && m_pipeWrite) {
    // The tunnel's pipe holds much more than one read: a read takes up to
    // 64 KiB of what has come, so the tunnel's data costs fewer reads and
    // controller cycles than at 16 KiB.
    auto* w = new StrellHandleWriter(0x4000, 0x8000);
    auto* r = new StrellHandleReader(0x10000);
    ctl.AddComponent(OwnPtr<StrellComponent>(w), SeqPtr<WCHAR>(u"connectWriter"), StrellLinks(),
                     ComponentRole::Dependent);
    ctl.AddComponent(OwnPtr<StrellComponent>(r), SeqPtr<WCHAR>(u"connectReader"), StrellLinks(),
                     ComponentRole::Dependent);
    // Filled by position, so the entries must keep the field order of SshByteStreamEnd. Both
    // branches describe their stream this way, and CreateSessionComponents need not know whether
    // pipes or a connector carry the bytes.
    const SshByteStreamEnd end{&w->m_bytesIn,  &w->m_eofIn,    &w->m_abortIn,  &w->m_errorIn,
                               &w->m_rateOut,  &w->m_countOut, &w->GetErrorOutPort(), &r->m_dataOut,
                               &r->m_eofOut,   &r->m_countOut, &r->GetErrorOutPort()};
    CreateSessionComponents(*this, end, transport, userAuth, connection);
    ctl.Deliver(&w->m_handleIn, RefPtr<Quantum>(m_pipeWrite.Get()));
    ctl.Deliver(&r->m_handleIn, RefPtr<Quantum>(m_pipeRead.Get()));
  } else {
    auto* c = new StrellProxyConnector;
    StrellLinks cl;
    // These three ports are the ones on which Run_Connection waits for the connector's outcome,
    // beside the two disconnect triggers.
    cl.Add(&c->GetErrorOutPort(), &m_inConnectorError);
    cl.Add(&c->m_outConnected, &m_inConnected);
    cl.Add(&c->m_outSuccess, &m_inProxySuccess);
    ctl.AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(u"connector"), cl, ComponentRole::Dependent);
    // This branch needs m_connectRequest to be set. FillConnect later reads the same object for
    // the connect events, so the session keeps its reference.
    ctl.Deliver(&c->m_inConnectProxy, RefPtr<Quantum>(&m_connectRequest.GetRef()));
    const SshByteStreamEnd end{&c->m_inData,        &c->m_inEof,
                               &c->m_inAbort,       &c->m_inError,
                               &c->m_outDataRate,   &c->m_outWriterBytesCount,
                               &c->m_outWriterExit, &c->m_outData,
                               &c->m_outEof,        &c->m_outReaderBytesCount,
                               &c->m_outReaderExit};
    CreateSessionComponents(*this, end, transport, userAuth, connection);
  }

  // 7. What the transport, the connection and the user authentication
  // report to the session.
  {
    StrellLinks l;
    l.Add(&t->m_outKexStart, &m_inKexStart);
    l.Add(&t->m_outInKexDone, &m_inInKexDone);
    l.Add(&t->m_outOutKexDone, &m_inOutKexDone);
    l.Add(&t->m_outExtInfo, &m_inExtInfo);
    l.Add(&t->m_outReorderAlgs, &m_inReorderAlgs);
    l.Add(&t->m_outExtensions, &m_inExtensions);
    l.Add(&t->m_outSessionId, &m_inSessionId);
    // The connection layer's trigger has a port of its own, apart from the graceful one, so the
    // session loop can tell an idle end from a requested one and give the matching reason.
    l.Add(&conn->m_outTrigger, &m_inConnectionTrigger);
    l.Add(&conn->m_outNotifyChannelOpen, &m_inChannelOpen);
    l.Add(&conn->m_outNotifyChannelClose, &m_inChannelClose);
    l.Add(&conn->m_outElevated, &m_inElevated);
    l.Add(&ua->m_outError, &m_inUserAuthError);
    ctl.AddLinks(l);
  }
  // 8. The session sees every compression change the transport sees.
  ctl.LinkInPort(&m_inComprIn, &t->m_inNewCompressStateIn);
  ctl.LinkInPort(&m_inComprOut, &t->m_inNewCompressStateOut);

  // 9. The transport's start-up quanta.
  if (s.m_obfuscation)
    PutQuantum(m_outObfuscation,
               RefPtr<QtSshObfuscation>(new QtSshObfuscation(RefPtrConst<QtCrypt>(s.m_obfuscationKeyword.Get()))));
  PutQuantum(m_outLocalVersion, MakeSshVersionString(TextOf(s.m_version)));
  PutQuantum(m_outAlgs, RefPtr<QtSshAlgs>(new QtSshAlgs(RefPtrConst<QtStr>(s.m_encrAlgs.Get()),
                                                        RefPtrConst<QtStr>(s.m_macAlgs.Get()),
                                                        RefPtrConst<QtStr>(s.m_comprAlgs.Get()))));
  // The transport is sent an options quantum in either case; a default one is made when the
  // settings hold none.
  PutQuantum(m_outOptions, s.m_options ? s.m_options : RefPtr<QtSshOptions>(new QtSshOptions));

  // 10. The disconnect triggers.
  struct TriggerRow {
    // A reference to the member, not a copy: clearing row.event at the end of the loop body clears
    // the session's own handle.
    RefPtr<QtHandle>& event;
    const WCHAR* name;
    InPort* in;
  } triggers[] = {{m_abortiveEvent, u"abortiveDisconnector", &m_inAbortiveTrigger},
                  {m_gracefulEvent, u"gracefulDisconnector", &m_inGracefulTrigger}};
  for (TriggerRow& row : triggers) {
    // Without an event no trigger component is made. The abortive port is still used in that case,
    // since the flush reply of a graceful shutdown arrives there too.
    if (!row.event) continue;
    auto* trig = new StrellEventTrigger;
    StrellLinks l;
    l.Add(&trig->GetErrorOutPort(), &m_inDisconnectTimeoutError);
    l.Add(&trig->m_triggerOut, row.in);
    ctl.AddComponent(OwnPtr<StrellComponent>(trig), SeqPtr<WCHAR>(row.name), l, ComponentRole::Dependent);
    ctl.Deliver(&trig->m_handleIn, RefPtr<Quantum>(row.event.Get()));
    row.event = RefPtr<QtHandle>();
  }

  // 11, 12. The starters and managers that the mask selects.
  RefPtr<SshClient::ActivityTracker> tracker(
      new UserActivityTracker(RefPtr<SshClient::ActivitySink>(m_handler.Get())));
  AddInterfaceParts(tracker);

  // 13. The server's host-key announcements reach in-port 21.
  RefPtr<QtOutPort<QtSshRequest>> hostKeysReply(new QtOutPort<QtSshRequest>());
  {
    StrellLinks l;
    l.Add(hostKeysReply.Get(), &m_inHostKeysRequest);
    ctl.AddLinks(l);
  }
  PutQuantum(m_outAddRequestHandlerFactory,
             RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                 RefPtr<SshRequestHandlerFactory>(new StrellSshClientHostKeysRequest::HandlerFactory(hostKeysReply)))));
}

// Goes through the bits in ascending order and stores what each part publishes under the same
// index, where GetInterface finds it. Mask bits from kNrInterfaces up are ignored. A selected bit
// without a maker throws, and the parts of lower bits have then already been added.
bool StrellSshClientSession::AddInterfaceParts(const RefPtr<SshClient::ActivityTracker>& tracker) {
  StrellCtlST& ctl = *GetController();
  for (uint32_t i = 0; i < kNrInterfaces; ++i) {
    if (!(m_interfaceMask & (1u << i))) continue;
    if (!g_makers[i]) {
      Text t(u"StrellSshClientSession: no component serves the interface ");
      t.append(kPartNames[i]);
      throw WStrException(t.AsSeq());
    }
    SshClient::SessionPart part = g_makers[i](tracker, m_jump, m_tnlParam);
    StrellComponent* c = part.component.Get();
    StrellLinks l;
    // An error that a part reports arrives at position 4 of the session loop and ends the whole
    // session through RelayedExit.
    l.Add(&c->GetErrorOutPort(), &m_inDisconnectTimeoutError);
    // The single out-port m_outStartTrigger is linked to each part that names a trigger, so one
    // put starts them all.
    if (part.startTrigger) l.Add(&m_outStartTrigger, part.startTrigger);
    // The cast moves the component into the controller; what is needed from the part's owning
    // pointer has to be read before this call.
    ctl.AddComponent(static_cast<OwnPtr<StrellComponent>&&>(part.component), SeqPtr<WCHAR>(kPartNames[i]), l,
                     ComponentRole::Dependent);
    for (auto& [out, like] : part.feedsLike) {
      // The session's own out-port of the same kind is the model, so a part's quanta go where the
      // session's would. SendChannelOpen is the preset, which is why its case only breaks.
      OutPort* model = &m_outSendChannelOpen;
      switch (like) {
        case SshClient::SessionPart::Like::SendChannelOpen:
          break;
        case SshClient::SessionPart::Like::SendRequest:
          model = &m_outSendRequest;
          break;
        case SshClient::SessionPart::Like::AddRequestHandlerFactory:
          model = &m_outAddRequestHandlerFactory;
          break;
        case SshClient::SessionPart::Like::AddRemoteChannelFactory:
          model = &m_outAddRemoteChannelFactory;
          break;
      }
      ctl.LinkOutPort(out, model);
    }
    m_interfaces[i] = part.published;
  }
  return true;
}

// --- run --------------------------------------------------------------------

void StrellSshClientSession::RunClient() {
  // Must be the same test as in SetUpChildren. With pipes there is no connector to report
  // anything, so waiting in Run_Connection would have no end but a trigger; the stream is taken as
  // connected and no connect events are logged.
  if (m_pipeRead && m_pipeWrite) {
    Run_SshSession();
    return;
  }
  // The socket is named to the arrival clock only while the session runs:
  // it is closed after.
  struct ForgetSocket {
    SshArrivalClock* clock;
    // Being a destructor, this also runs when an exception such as RelayedExit leaves the session.
    // The clock is optional.
    ~ForgetSocket() {
      if (clock) clock->SetSocket(SshArrivalClock::kNoSocket);
    }
  } forget{m_arrivalClock.Get()};
  // False means that connecting was aborted or failed. Run_Connection has already logged that
  // where there is a logger, so RunClient simply returns.
  if (Run_Connection()) Run_SshSession();
}

// Works for any event type with these address fields, so the connect events describe their target
// alike. For a direct connection the function returns early, and the proxy fields keep the event's
// initial values.
template <class E>
void StrellSshClientSession::FillConnect(E& e) const {
  const QtConnectProxy& r = m_connectRequest.GetRef();
  const QtConnect& c = r.m_connect.GetRef();
  e.m_serverAddress.FromText(TextOf(c.m_host), c.m_port);
  e.m_viaProxy = r.m_proxyType != ProxyType::None;
  if (!e.m_viaProxy) return;
  e.m_proxyType = SshClient::ProxySettings::EventProxyKind(r.m_proxyType);
  e.m_proxyAddress.FromText(TextOf(r.m_proxyHost), r.m_proxyPort);
}

// Our stack delays the acknowledgement of a receive while it has nothing
// to send, and a client that mostly receives rarely has. Two costs follow.
// A jump host runs no session of its own on this connection, only the
// tunnel, so its SSH server never turns off its send coalescing: a small
// packet (an SFTP status or the tail of a read reply coming back through
// the tunnel) waits there until the packet before it is acknowledged, while
// the connection inside the tunnel waits for exactly that packet: every
// round trip stalls for the delayed-acknowledgement time (40 ms). And on a
// bulk download the server's send buffer empties only as acknowledgements
// come: delayed ones leave it full, its writes partial and its work per
// byte higher (on 127.0.0.1 sshd spent 5-25% more CPU per GiB serving us
// than serving ssh, and as much once every receive was acknowledged).
// Acknowledging every receive at once ends both, for a system call per
// receive. A failure costs only speed and is not reported.
void StrellSshClientSession::AckEveryReceive(SOCKET s) {
  ULONG frequency = 1;
  DWORD returned = 0;
  // No OVERLAPPED is passed, so the call has finished with the local variables by the time it
  // returns.
  WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
}

// Waits for the outcome of connecting. True comes only from QtConnectProxySuccess, with or without
// a proxy; QtConnected just hands over the socket and the wait goes on. A trigger or an error
// gives false.
bool StrellSshClientSession::Run_Connection() {
  StrellCtlST& ctl = *GetController();
  if (m_logger) {
    auto e = NewEvent<SshClient::ConnectStartedLog>();
    FillConnect(e.GetRef());
    Post(e);
  }
  // The triggers are waited on together with the connector's reports, so a disconnect request
  // takes effect while the connect is still pending.
  InPort* ins[] = {&m_inGracefulTrigger, &m_inAbortiveTrigger, &m_inConnected, &m_inProxySuccess,
                   &m_inConnectorError};
  for (;;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, sizeof ins / sizeof ins[0]);
    // The quantum's type does not say which trigger fired. Graceful and abortive ones are treated
    // alike here, as there is no SSH session to shut down in order.
    if (q.DynCast<QtTrigger>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::ConnectAbortedLog>();
        FillConnect(e.GetRef());
        e->m_reason = 0;
        Post(e);
      }
      // Nothing has been said on the connection yet: it is dropped at once
      // (also one that is just being made), so that nothing below the
      // session stays to wait for a server it has not heard.
      PutQuantum(m_outAbort, RefPtr<QtAbort>(new QtAbort));
      return false;
    }
    if (auto connected = q.DynCast<QtConnected>()) {
      if (connected->m_s) {
        AckEveryReceive(connected->m_s->Get());
        if (m_arrivalClock) m_arrivalClock->SetSocket(connected->m_s->Get());
      }
      continue;
    }
    if (q.DynCast<QtConnectProxySuccess>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::ConnectedLog>();
        FillConnect(e.GetRef());
        Post(e);
      }
      return true;
    }
    if (auto err = q.DynCast<QtError>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::ConnectFailedLog>();
        FillConnect(e.GetRef());
        e->m_error.SetQtError(RefPtr<QtError>(err));
        Post(e);
      }
      return false;
    }
    throw Exit(ErrCls::Strell, 0, u"StrellSshClientSession: unexpected connection quantum");
  }
}

void StrellSshClientSession::Run_SshSession() {
  StrellCtlST& ctl = *GetController();
  // Nothing below handles this port's quanta, so it is unlinked and emptied. It keeps its place in
  // the list, where taking it out would shift the positions after it.
  ctl.UnlinkAndClear(&m_inUnimplemented);
  // The reasons are those of Disconnect: 0 internal logic, 1 user's request, 2 abort. A jump host
  // starts with 0, so a graceful trigger there is not reported as the user's request.
  uint32_t reason = m_jump ? 0 : 1;
  bool shuttingDown = false;
  // Each direction reports the end of a key exchange on its own and in either order. The first
  // report waits here for the second, and the pair is logged as one event.
  RefPtr<QtSshInKexDone> pendingIn;
  RefPtr<QtSshOutKexDone> pendingOut;
  RefPtr<QtSshNewCompressState> lastCompr[2];
  RefPtr<QtSshExtensions> extensions;
  RefPtr<QtSshElevated> lastElevated;

  // The order counts: the switch below uses positions 0 to 6, and later tests use 14 for
  // m_inComprIn and 25 for m_inProveReply. A port inserted before any of these shifts the numbers,
  // so a new one belongs at the end.
  InPort* const ins[] = {&m_inConnectionTrigger,
                         &m_inGracefulTrigger,
                         &m_inAbortiveTrigger,
                         &m_inUserAuthError,
                         &m_inDisconnectTimeoutError,
                         &m_inChannelError,
                         &m_inRequestHandlerError,
                         &m_inVersionVerify,
                         &m_inUnimplemented,
                         &m_inDebug,
                         &m_inXeAddInfo,
                         &m_inKexStart,
                         &m_inInKexDone,
                         &m_inOutKexDone,
                         &m_inComprIn,
                         &m_inComprOut,
                         &m_inUserAuthSuccess,
                         &m_inExtensions,
                         &m_inChannelOpen,
                         &m_inChannelClose,
                         &m_inHostKey,
                         &m_inKexGssError,
                         &m_inReorderAlgs,
                         &m_inElevated,
                         &m_inHostKeysRequest,
                         &m_inProveReply,
                         &m_inSessionIdReply,
                         &m_inSessionId};
  constexpr uint64_t kNrIns = sizeof ins / sizeof ins[0];

  for (;;) {
    ctl.WaitInPort(ins, kNrIns);
    uint64_t pos = 0;
    RefPtr<Quantum> q = ctl.GetQuantum(ins, kNrIns, &pos);
    if (!q) continue;
    switch (pos) {
      case 0:  // the connection's channels are idle and it may end
        // Idle channels take the graceful path as well, but replace the reason, so the disconnect
        // is put down to internal logic.
        reason = 0;
        [[fallthrough]];
      case 1:  // graceful trigger
        // This only begins the shutdown. The loop goes on serving the other ports until the flush
        // reply arrives at position 2.
        shuttingDown = true;
        StartShutdown();
        continue;
      case 2:  // abortive trigger, or the flush reply of the shutdown
        // The reason set by a graceful start is kept. For example, a user's graceful trigger gives
        // reason 1, the flush reply comes in at position 2, and Disconnect(1) ends the loop; an
        // abort without a shutdown before it gives 2.
        if (!shuttingDown) reason = 2;
        Disconnect(reason);
        return;
      case 3:  // the user authentication failed
        // The authentication's own error is passed on as the disconnect quantum, so its cause is
        // not replaced by one of the general texts of Disconnect.
        PutQuantum(m_outDisconnect, q);
        return;
      case 4:
      case 5:
      case 6:
        // A child's error leaves as an exception that carries the child's own QtError; no
        // disconnect is put from here.
        throw RelayedExit{RefPtr<QtError>(q.DynCast<QtError>())};
      default:
        break;
    }
    if (auto v = q.DynCast<QtSshVersionVerify>()) {
      // The sender of the version waits for an answer on the port that came with the quantum, so a
      // local out-port is linked for this one reply. The loop accepts whatever version is
      // reported; the text serves the log only.
      AutoOutPort<QtSshVersionVerified> ok(this);
      ctl.LinkOutPort(&ok, v->m_outVersionVerified.Get());
      PutQuantum(ok, RefPtr<QtSshVersionVerified>(new QtSshVersionVerified));
      if (m_logger) {
        auto e = NewEvent<SshClient::VersionReceivedLog>();
        e->m_serverVersion = Text(TextOf(v->m_versionUnsanitized));
        Post(e);
      }
    } else if (auto d = q.DynCast<QtSshDebug>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::DebugReceivedLog>();
        e->m_alwaysDisplay = d->m_alwaysDisplay;
        e->m_message = Text(TextOf(d->m_messageUnsanitized));
        e->m_language = Text(TextOf(d->m_langTagUnsanitized));
        Post(e);
      }
    } else if (auto x = q.DynCast<QtSshXeAddInfo>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::XeAddInfoLog>();
        e->m_step = static_cast<uint32_t>(x->m_step);
        e->m_success = x->m_success;
        e->m_message = Text(TextOf(x->m_addInfo));
        Post(e);
      }
    } else if (auto k = q.DynCast<QtSshKexStart>()) {
      // A half left over from an earlier key exchange must not be paired with one from the
      // exchange that starts now.
      pendingIn = RefPtr<QtSshInKexDone>();
      pendingOut = RefPtr<QtSshOutKexDone>();
      if (m_logger) {
        auto e = NewEvent<SshClient::KexStartedLog>();
        e->m_kexNumber = k->m_kexNr;
        e->m_initiator = static_cast<int32_t>(k->m_kexTriggerType);
        Post(e);
      }
    } else if (auto in = q.DynCast<QtSshInKexDone>()) {
      pendingIn = RefPtr<QtSshInKexDone>(in);
      if (pendingOut) {
        LogKexDone(pendingIn.GetRef(), pendingOut.GetRef());
        pendingIn = RefPtr<QtSshInKexDone>();
        pendingOut = RefPtr<QtSshOutKexDone>();
      }
    } else if (auto out = q.DynCast<QtSshOutKexDone>()) {
      pendingOut = RefPtr<QtSshOutKexDone>(out);
      if (pendingIn) {
        LogKexDone(pendingIn.GetRef(), pendingOut.GetRef());
        pendingIn = RefPtr<QtSshInKexDone>();
        pendingOut = RefPtr<QtSshOutKexDone>();
      }
    } else if (auto c = q.DynCast<QtSshNewCompressState>()) {
      // Position 14 is the incoming direction. These two are kept after logging, unlike the halves
      // of a key exchange, so a later change in one direction is logged with the latest state of
      // the other: in, out, in gives two events.
      lastCompr[pos == 14 ? 0 : 1] = RefPtr<QtSshNewCompressState>(c);
      if (lastCompr[0] && lastCompr[1]) LogNewCompression(lastCompr[0].GetRef(), lastCompr[1].GetRef());
    } else if (q.DynCast<QtSshUserAuthSuccess>()) {
      m_userAuthSuccess = true;
      ctl.UnlinkAndClear(&m_inUserAuthSuccess);
      // The extensions and the authentication success may come in either order; whichever is
      // second logs the extensions. Both ports are unlinked after their first quantum, so that
      // happens at most once.
      if (extensions) LogExtensions(extensions.GetRef());
      ClientSessionIdStep();
    } else if (auto ext = q.DynCast<QtSshExtensions>()) {
      extensions = RefPtr<QtSshExtensions>(ext);
      ctl.UnlinkAndClear(&m_inExtensions);
      if (m_userAuthSuccess) LogExtensions(extensions.GetRef());
    } else if (auto open = q.DynCast<QtSshNotifyChannelOpen>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::ChannelOpenedLog>();
        e->m_channel = open->m_channelNr;
        e->m_channelType = Text(TextOf(open->m_channelType));
        Post(e);
      }
    } else if (auto close = q.DynCast<QtSshNotifyChannelClose>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::ChannelClosedLog>();
        e->m_channel = close->m_channelNr;
        Post(e);
      }
    } else if (auto hk = q.DynCast<QtSshHostKey>()) {
      // A host key that is not accepted ends the loop, and with it the session; the loop itself
      // puts no disconnect on this path.
      if (!VerifyHostKey(*hk)) return;
    } else if (auto gss = q.DynCast<QtSshKexGssError>()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::KexGssErrorReceivedLog>();
        e->m_error = RefPtrConst<QtSshKexGssError>(gss);
        Post(e);
      }
      // Stands outside the logger test: a GSS error ends the session whether or not it is logged.
      return;
    } else if (auto ro = q.DynCast<QtSshReorderAlgs>()) {
      ReorderHostKeyAlgs(*ro);
    } else if (auto el = q.DynCast<QtSshElevated>()) {
      // Only the first report and real changes are logged: true, true, false gives two events.
      if (!lastElevated || lastElevated->m_elevated != el->m_elevated) {
        if (m_logger) {
          auto e = NewEvent<SshClient::ElevatedLog>();
          e->m_request = m_settings->m_options ? static_cast<int32_t>(m_settings->m_options->m_elevation) : 0;
          e->m_elevated = el->m_elevated;
          Post(e);
        }
      }
      lastElevated = RefPtr<QtSshElevated>(el);
    } else if (auto req = q.DynCast<QtSshRequest>()) {
      HandleHostKeysRequest(*req);
    } else if (auto resp = q.DynCast<QtSshResponse>()) {
      // Two ports deliver QtSshResponse, so the type alone does not tell which request was
      // answered; position 25 is m_inProveReply, and the other one is m_inSessionIdReply.
      if (pos == 25)
        HandleHostKeysProveReply(*resp);
      else
        HandleSessionIdReply(*resp);
    } else if (auto sid = q.DynCast<QtSshSessionId>()) {
      // A quantum without an id leaves m_sessionId empty instead of failing.
      const SeqPtr<unsigned char> b = sid->m_sessionId ? sid->m_sessionId->GetData() : SeqPtr<unsigned char>();
      m_sessionId.assign(b.data(), b.size());
    } else {
      throw Exit(ErrCls::Strell, 0, u"StrellSshClientSession: unexpected session quantum");
    }
  }
}

// Hands the higher layers a reply port that is linked to the abortive trigger port. Their reply
// therefore looks to the loop like an abort, which is why the loop remembers that it is shutting
// down. The link has to exist before the request is put, or the reply would have no receiver.
void StrellSshClientSession::StartShutdown() {
  RefPtr<QtOutPort<QtTrigger>> flushed(new QtOutPort<QtTrigger>());
  StrellLinks l;
  l.Add(flushed.Get(), &m_inAbortiveTrigger);
  GetController()->AddLinks(l);
  PutQuantum(m_outShutdownHigherLayers, RefPtr<QtSshShutdownHigherLayers>(new QtSshShutdownHigherLayers(flushed)));
}

// All reasons go out under the same error class and code; only the text and the logged reason
// number tell them apart. The function just puts the quantum, and the caller ends the loop.
void StrellSshClientSession::Disconnect(uint32_t reason) {
  SeqPtr<WCHAR> text;
  switch (reason) {
    case 0:
      text = u"StrellSshClient: Disconnect by internal logic";
      break;
    case 1:
      text = u"StrellSshClient: Disconnect on user's request";
      break;
    case 2:
      text = u"StrellSshClient: Aborting";
      break;
    default:
      text = u"StrellSshClient: Unrecognized disconnect reason";
      break;
  }
  if (m_logger) {
    auto e = NewEvent<SshClient::DisconnectedLog>();
    e->m_reason = static_cast<int32_t>(reason);
    Post(e);
  }
  PutQuantum(m_outDisconnect, MakeError(ErrCls::LocalSshDisconn, 11, text));
}

// One quantum reaches all the managers that AddInterfaceParts linked. It is put only after the
// user authentication, so they open no channels in answer to it before the server can accept them.
void StrellSshClientSession::SendStartTrigger() { PutQuantum(m_outStartTrigger, RefPtr<QtTrigger>(new QtTrigger)); }

// Offers the server an id for this client before the managers start. Each early return sends the
// start trigger itself; once the request is out, HandleSessionIdReply does so. A new way out must
// keep to this, or the managers would wait without end.
void StrellSshClientSession::ClientSessionIdStep() {
  if (!m_sessionIdHandler) return SendStartTrigger();
  InPort* in = &m_inExtInfo;
  // Peeking leaves the quantum in its port. If the server's extension info has not come by now, or
  // does not allow global requests, no id is offered and the managers start at once.
  RefPtr<QtSshExtInfo> info = GetController()->PeekQuantum(&in, 1).DynCast<QtSshExtInfo>();
  if (!info || !info->m_globalRequestsOk) return SendStartTrigger();
  const QtConnect& c = m_settings->m_connect.GetRef();
  Text id;
  bool made = false;
  // A WException from the handler costs only the id: it is logged, and the session goes on as if
  // none had been made.
  try {
    made = m_sessionIdHandler->MakeSessionId(m_jump, TextOf(c.m_host), c.m_port, id);
  } catch (const WException& x) {
    if (m_logger) {
      auto e = NewEvent<SshClient::SessionIdMakeFailedLog>();
      e->m_error = SshClient::ErrorFromException(x);
      Post(e);
    }
    return SendStartTrigger();
  }
  if (!made) return SendStartTrigger();

  RefPtr<QtBytes> data(new QtBytes);
  datavect<unsigned char>& d = data->GetWritable();
  // The request data is an SSH string followed by a 32-bit number. An id of 10 bytes takes 4 for
  // the length, 10 for the text and 4 for the number, 18 in all. The server reads by position, so
  // the order must stay.
  SshClient::AppendSshString(d, id.AsSeq());
  SshClient::AppendWord32(d, 15000);
  RefPtr<QtSshRequest> request(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(u"client-session-id")),
                                                RefPtrConst<QtBytes>(data.Get())));
  RefPtr<QtOutPort<QtSshResponse>> reply(new QtOutPort<QtSshResponse>());
  StrellLinks l;
  // Linked before the request is put, so the response finds its receiver. This separate port is
  // also what tells it from a host-key prove reply.
  l.Add(reply.Get(), &m_inSessionIdReply);
  GetController()->AddLinks(l);
  PutQuantum(m_outSendRequest,
             RefPtr<QtSshSendRequest>(new QtSshSendRequest(RefPtrConst<QtSshRequest>(request.Get()), reply)));
  if (m_logger) {
    auto e = NewEvent<SshClient::SessionIdRequestSentLog>();
    e->m_sessionId = id;
    Post(e);
  }
}

void StrellSshClientSession::HandleSessionIdReply(const QtSshResponse& q) {
  // The request is sent only after the authentication has succeeded, so a reply before that would
  // mean the session's own order is broken.
  KRO_ENSURE(m_userAuthSuccess, "StrellSshClientSession::HandleSessionIdReply");
  if (m_sessionIdHandler) m_sessionIdHandler->SessionIdResult(m_jump, q.m_success);
  if (m_logger) {
    auto e = NewEvent<SshClient::SessionIdReponseReceivedLog>();
    e->m_accepted = q.m_success;
    // The first data byte is the reply code. It is read only from a successful reply that has
    // data; otherwise the event keeps its initial value.
    if (q.m_success && q.m_data && q.m_data->GetData().size() != 0) e->m_replyCode = q.m_data->GetData()[0];
    Post(e);
  }
  // Sent after a refusal too: the answer matters to the handler and the log, while the managers
  // only need the step to be over.
  SendStartTrigger();
}
