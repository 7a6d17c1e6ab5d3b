#include "tests/ssh/SshClientLogin.h"

#include "framework/quanta/QtConnect.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/quanta/QtCrypt.h"
#include "net/StrellProxyConnector.h"
#include "ssh/client/StrellSshClientSession.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"

namespace logintest {

namespace {

RefPtr<QtStr> Text(const std::string& s) { return RefPtr<QtStr>(new QtStr(W(s).AsSeq())); }

// A null pointer gives an empty string. The length is passed on, so zero bytes inside a key blob
// are kept.
std::string AsBytes(const RefPtrConst<QtBytes>& b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

LoginSession::LoginSession(const LoginSetup& s, LoginOutcome& out)
    : m_inHostKey(this, QuantaStore::kNeverFull),
      m_inAuthError(this, QuantaStore::kNeverFull),
      m_inConnectError(this, QuantaStore::kNeverFull),
      m_inConnected(this, QuantaStore::kNeverFull),
      m_s(s),
      m_out(out) {}

void LoginSession::SetUpChildren() {
  StrellCtlST& ctl = *GetController();
  OwnPtr<StrellSshTransport> t(new StrellSshTransport);
  m_transport = t.Get();
  // The key exchange handler sends the server's host key through this port. It is linked to
  // m_inHostKey before the factory gets it, so that no key can arrive unheard.
  RefPtr<QtOutPort<QtSshHostKey>> reply(new QtOutPort<QtSshHostKey>());
  {
    StrellLinks r;
    r.Add(reply.Get(), &m_inHostKey);
    ctl.AddLinks(r);
  }
  t->AddHostKeyAlgs(W(m_s.hostKeyAlg).AsSeq());
  // Only a kexFactory from the setup gets this port to send a GSS result. It exists and is linked
  // to the authentication in the other case too, where nothing is sent through it.
  RefPtr<QtOutPort<QtSspiResult>> sspi(new QtOutPort<QtSspiResult>);
  if (m_s.kexFactory)
    t->AddKexHandlerFactory(m_s.kexFactory(reply, sspi));
  else
    t->AddKexHandlerFactory(RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexEcdhClient(W(m_s.kex).AsSeq(), reply)));
  OwnPtr<StrellSshClientUserAuth> ua(new StrellSshClientUserAuth(false));
  ua->m_settings = m_s.settings;
  ua->m_logger = RefPtr<SshClient::Logger>(m_out.events.Get());
  ua->m_inputHandler = m_s.input;
  ua->m_askAgents = m_s.agents;
  m_userAuth = ua.Get();
  SshByteStreamEnd end;
  // A read handle in the setup selects the handle pair; without one the proxy connector makes the
  // connection. Both branches fill the same set of ports in `end`, so the rest of the session does
  // not depend on the choice.
  if (m_s.streamRead) {
    auto* w = new StrellHandleWriter(0x4000, 0x8000);
    m_handleWriter = w;
    ctl.AddComponent(OwnPtr<StrellComponent>(w), SeqPtr<WCHAR>(u"connectWriter"), StrellLinks(), ComponentRole::Dependent);
    auto* r = new StrellHandleReader(0x4000);
    m_handleReader = r;
    ctl.AddComponent(OwnPtr<StrellComponent>(r), SeqPtr<WCHAR>(u"connectReader"), StrellLinks(), ComponentRole::Dependent);
    end = SshByteStreamEnd{&w->m_bytesIn,  &w->m_eofIn,   &w->m_abortIn,  &w->m_errorIn,
                           &w->m_rateOut,  &w->m_countOut, &w->GetErrorOutPort(), &r->m_dataOut,
                           &r->m_eofOut,   &r->m_countOut, &r->GetErrorOutPort()};
  } else {
    auto* c = new StrellProxyConnector;
    m_connector = c;
    StrellLinks cl;
    cl.Add(&c->GetErrorOutPort(), &m_inConnectError);
    cl.Add(&c->m_outConnected, &m_inConnected);
    ctl.AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(u"connector"), cl, ComponentRole::Dependent);
    end = SshByteStreamEnd{&c->m_inData,        &c->m_inEof,
                           &c->m_inAbort,       &c->m_inError,
                           &c->m_outDataRate,   &c->m_outWriterBytesCount,
                           &c->m_outWriterExit, &c->m_outData,
                           &c->m_outEof,        &c->m_outReaderBytesCount,
                           &c->m_outReaderExit};
  }
  // Taken before CreateSessionComponents receives the owner `ua`, because the links below still
  // need the object after that call.
  StrellSshUserAuth* auth = ua.Get();
  OwnPtr<StrellSshConnection> conn(m_s.connection ? new StrellSshConnection : nullptr);
  m_connection = conn.Get();
  CreateSessionComponents(*this, end, t, ua, conn);
  StrellLinks l;
  l.Add(&static_cast<StrellSshClientUserAuth*>(auth)->m_outError, &m_inAuthError);
  l.Add(sspi.Get(), &auth->m_inSspiResult);
  ctl.AddLinks(l);
}

void LoginSession::RunClient() {
  StrellCtlST& ctl = *GetController();
  // Runs before anything is sent, while the hook can still change the children.
  if (m_s.beforeLogin) m_s.beforeLogin(*this);
  RefPtr<QtSshOptions> options = m_s.options ? m_s.options : RefPtr<QtSshOptions>(new QtSshOptions);
  PutQuantum(m_outOptions, options);
  PutQuantum(m_outAlgs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text(m_s.cipher), Text(m_s.mac), Text(m_s.compression))));
  PutQuantum(m_outLocalVersion, MakeSshVersionString(u"login test"));
  // The options, algorithms and local version are sent before this point, so they are on their way
  // before the stream can bring data from the server.
  if (m_connector) {
    ctl.Deliver(&m_connector->m_inConnectProxy, RefPtr<Quantum>(Request().Get()));
  } else {
    ctl.Deliver(&m_handleWriter->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_s.streamWrite).Get()));
    ctl.Deliver(&m_handleReader->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_s.streamRead).Get()));
  }

  const uint64_t deadline = GetTickCount64() + m_s.timeoutMs;
  // The same array serves for waiting and for reading. A port left out here would neither wake the
  // loop nor be read by it.
  InPort* ins[] = {&m_inVersionVerify,          &m_inHostKey,     &m_inUserAuthSuccess, &m_inAuthError,
                   &m_inDisconnectTimeoutError, &m_inConnectError,     &m_inConnected};
  while (m_out.error.empty() && !m_out.success) {
    if (GetTickCount64() >= deadline) {
      m_out.error = "timed out";
      break;
    }
    // Wakes the wait after 100 ms even if nothing arrives; otherwise a silent server would keep
    // the loop from ever looking at the deadline. A timeout may thus be noticed up to about 100 ms
    // late.
    ctl.AddTimerIn(100, TimerType::Hard);
    ctl.WaitInPort(ins, sizeof ins / sizeof ins[0]);
    uint64_t index = 0;
    // Takes everything that is queued before the outer condition is tested again, so an error
    // queued behind the success is still recorded.
    while (RefPtr<Quantum> q = ctl.GetQuantum(ins, sizeof ins / sizeof ins[0], &index)) {
      // The version is accepted whatever it is. The reply goes to the port that came with the
      // request, as it does for the host key.
      if (auto v = q.DynCast<QtSshVersionVerify>()) {
        AutoOutPort<QtSshVersionVerified> ok(this);
        ctl.LinkOutPort(&ok, v->m_outVersionVerified.Get());
        PutQuantum(ok, RefPtr<QtSshVersionVerified>(new QtSshVersionVerified));
      } else if (auto k = q.DynCast<QtSshHostKey>()) {
        AnswerHostKey(*k);
      } else if (auto c = q.DynCast<QtConnected>()) {
        if (m_s.ackEveryReceive && c->m_s) StrellSshClientSession::AckEveryReceive(c->m_s->Get());
      } else if (q.DynCast<QtSshUserAuthSuccess>()) {
        m_out.success = true;
      } else if (auto e = q.DynCast<QtError>()) {
        // Keeps the first error, so that the outcome names what failed first and not what followed
        // from it.
        if (m_out.error.empty()) m_out.error = ErrorText(*e);
      }
    }
  }
  // The hook runs inside RunClient, so the connection and its components are still in place for
  // it.
  if (m_out.success && m_s.afterLogin) m_s.afterLogin(*this);
}

// For hooks that wait on ports of their own while the server may start another key exchange. It
// waits once, until a port has something or `ms` have passed, and reads only the host key port. A
// host key alone also ends the wait, so the caller must look at its own ports and call again if
// they are empty.
void LoginSession::WaitAnsweringHostKeys(InPort* const* ports, size_t count, uint32_t ms) {
  StrellCtlST& ctl = *GetController();
  std::vector<InPort*> waits(ports, ports + count);
  waits.push_back(&m_inHostKey);
  ctl.AddTimerIn(ms, TimerType::Hard);
  ctl.WaitInPort(waits.data(), waits.size());
  InPort* hk = &m_inHostKey;
  while (RefPtr<QtSshHostKey> k = ctl.GetQuantum(&hk, 1).DynCast<QtSshHostKey>()) AnswerHostKey(*k.Get());
}

// Compares the whole blob byte for byte and answers on one of the two ports that came with the
// key: verified or error. The key exchange waits for one of them.
void LoginSession::AnswerHostKey(const QtSshHostKey& k) {
  StrellCtlST& ctl = *GetController();
  if (AsBytes(k.m_hostKey) == m_s.pinnedBlob) {
    AutoOutPort<QtSshHostKeyVerified> ok(this);
    ctl.LinkOutPort(&ok, k.m_outHostKeyVerified.Get());
    PutQuantum(ok, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
  } else {
    AutoOutPort<QtError> no(this);
    ctl.LinkOutPort(&no, k.m_outHostKeyError.Get());
    PutQuantum(no, MakeError(ErrCls::LocalSshDisconn, 9, u"LoginSession: host key differs from the pinned key"));
  }
}

RefPtr<QtConnectProxy> LoginSession::Request() const {
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Text("127.0.0.1").Get());
  c->m_port = static_cast<uint16_t>(m_s.port);
  c->m_preferredIPversion = 1;
  RefPtr<QtConnectProxy> r(new QtConnectProxy);
  r->m_connect = RefPtrConst<QtConnect>(c.Get());
  r->m_proxyType = static_cast<ProxyType>(m_s.proxyType);
  // Type 0 means no proxy, and the proxy fields then stay unset. Otherwise the proxy is expected
  // on this machine too, on a port of its own.
  if (m_s.proxyType != 0) {
    r->m_proxyHost = RefPtrConst<QtStr>(Text("127.0.0.1").Get());
    r->m_proxyPort = m_s.proxyPort;
    r->m_proxyUser = RefPtrConst<QtStr>(Text(m_s.proxyUser).Get());
    RefPtr<QtCrypt> crypt(new QtCrypt);
    crypt->SetPlainOrThrow(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(m_s.proxyPass.data()), m_s.proxyPass.size()),
        u"login test");
    r->m_proxyPass = RefPtrConst<QtCrypt>(crypt.Get());
  }
  return r;
}

// The host is set but no port: the port that is connected to comes from LoginSetup, in Request.
// The methods are kept in the order given.
RefPtr<SshClient::Settings> LoginSettings(const std::string& user,
                                          const std::vector<RefPtr<SshClient::Auth>>& methods) {
  RefPtr<SshClient::Settings> s(new SshClient::Settings);
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Text("127.0.0.1").Get());
  s->m_connect = c;
  s->m_userName = Text(user);
  for (const auto& m : methods) s->m_authMethods.push_back(m.Get());
  return s;
}

LoginOutcome RunLogin(const LoginSetup& s) {
  LoginOutcome out;
  // Made before the session, because SetUpChildren passes it on as the authentication's logger.
  out.events = RefPtr<Events>(new Events);
  // Declared after `out`, so the controller and the session in it are gone before the outcome they
  // refer to.
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new LoginSession(s, out)), SeqPtr<WCHAR>(u"session"));
  ctl.Run();
  return out;
}

}  // namespace logintest
