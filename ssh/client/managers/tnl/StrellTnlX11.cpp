// X11 forwarding: EnableX11 / DisableX11, the factory of "x11" channels and
// the channel, which checks the remote X client's cookie before the local X
// server sees a byte of it.
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtConnected.h"
#include "net/StrellSocketConnector.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "ssh/client/managers/tnl/TnlX11Setup.h"

using namespace SshClient::Tunnel;

namespace {

// Carries X11 connections from the server's side to a local X server. EnableX11 checks the
// settings and stores them in the factory, which accepts channel opens while they are there and
// gives them to each channel it makes. A channel connects to the X server first and only then
// confirms the open. It next collects the client's set-up request, checks the cookie in it and
// puts the local cookie in its place. After that the reader and writer take over the stream.
RefPtrConst<QtStr> Str(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

RefPtr<QtSshChannelData> Data(const std::string& s) {
  // The bytes are copied, so the string may change or go away afterwards.
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(b.Get())));
}

}  // namespace

// --- interface and manager ----------------------------------------------------------------------------

RefPtr<Result> StrellTnlClientManager::Manager::EnableX11(const RefPtr<X11Settings>& settings) {
  return PostRequest(kEnableX11, RefPtr<RefCountable>(settings.Get()));
}

RefPtr<Result> StrellTnlClientManager::Manager::DisableX11() { return PostRequest(kDisableX11, RefPtr<RefCountable>()); }

void StrellTnlClientManager::EnableX11(const RefPtr<X11Settings>& settings, Result& result) {
  const X11Settings& s = settings.GetRef();
  // Without a cookie to check, any X client on the server side would reach
  // the local X server.
  const char16_t* refusal = nullptr;
  // The checks run in order and the first that applies gives the message. Both cookies may have at
  // most 65535 bytes, so 65535 passes and 65536 is refused. An empty local cookie is accepted, an
  // empty remote one is not.
  if (s.remoteCookie.size() == 0)
    refusal = u"X11 forwarding needs the cookie that remote X clients must present.";
  else if (s.localCookie.size() > 0xFFFF || s.remoteCookie.size() > 0xFFFF)
    refusal = u"The X11 cookie is too long.";
  else if (s.x11Server.m_port > 0xFFFF || s.x11Server.m_kind == NetAddress::kNone)
    refusal = u"The X server address is not valid.";
  // A refusal leaves settings from an earlier successful call in force.
  if (refusal) {
    result.m_errorInfo.SetException(WStrException(SeqPtr<WCHAR>(refusal)));
    result.m_state = Failed;
    return;
  }
  // Affects channels created from now on; those already made keep the settings they were given.
  m_x11Factory->m_settings = settings;
  result.m_state = Done;
}

void StrellTnlClientManager::DisableX11(Result& result) {
  if (!m_x11Factory->m_settings) {
    result.m_state = NotEnabled;
    return;
  }
  // Stops new channels, since HandlesOpen and CreateChannel both test for settings. Open channels
  // hold their own reference and are not closed here.
  m_x11Factory->m_settings.Reset();
  result.m_state = Done;
}

bool StrellTnlClientManager::RemoteX11ChannelFactory::HandlesOpen(const QtSshChannelOpen& open) const {
  // The comparison is binary, so "X11" in capitals does not match, and an open without a type is
  // not handled.
  return m_settings && open.m_type && CompareSeq(open.m_type->AsSeq(), SeqPtr<WCHAR>(u"x11"), SeqCmpBinary) == 0;
}

OwnPtr<StrellComponent> StrellTnlClientManager::RemoteX11ChannelFactory::CreateChannel() {
  // Tested again because the settings can be reset between HandlesOpen and this call; the
  // constructor reads the server address from them.
  if (!m_settings) return OwnPtr<StrellComponent>();
  return OwnPtr<StrellComponent>(new X11Channel(m_activity, m_jumpProxy, m_logger, m_settings));
}

// --- channel --------------------------------------------------------------------------------------------

StrellTnlClientManager::X11Channel::X11Channel(const ActivityRef& activity, bool jumpProxy,
                                               const RefPtr<SharedLogger>& logger,
                                               const RefPtr<X11Settings>& settings)
    : SshClient::ActivitySetter(activity),
      m_settings(settings),
      m_logger(logger),
      m_jumpProxy(jumpProxy),
      m_server(settings->x11Server) {}

StrellTnlClientManager::X11Channel::~X11Channel() {
  // Pairs the closed event with the opened one: a channel whose connection to the X server failed
  // has logged its failure instead.
  if (!m_opened) return;
  RefPtr<X11ClosedLog> e = Event<X11ClosedLog>();
  e->m_bytesSent = GetBytesSent();
  e->m_bytesReceived = GetBytesReceived();
  m_logger->Log(RefPtr<Log>(e.Get()));
}

template <class E>
RefPtr<E> StrellTnlClientManager::X11Channel::Event() const {
  // The originator is whatever m_origin holds at the time, so RunChannel decodes the origin before
  // it logs its first event.
  RefPtr<E> e(new E);
  e->m_jump = m_jumpProxy;
  e->m_originator = m_origin;
  e->m_display = m_server;
  return e;
}

// Collects channel data until the whole set-up request is there and then returns true; setup may
// hold further bytes behind it. Returns false when the wait is abandoned or the remote side sends
// EOF or close first, and setup is then incomplete.
bool StrellTnlClientManager::X11Channel::ReadSetup(std::string& setup) {
  StrellCtlST& ctl = *GetController();
  for (;;) {
    // The switch below goes by position in this array: 0 is data, 1 and 2 are EOF and close, 3 is
    // a request and 4 a response. Reordering the ports means renumbering the cases.
    InPort* ins[] = {&m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
    uint64_t index = 0;
    RefPtr<Quantum> q;
    try {
      q = ctl.WaitQuantum(ins, 5, &index);
    } catch (const WaitAbandoned&) {
      return false;
    }
    switch (index) {
      case 0: {
        const QtSshChannelData* d = q.DynCast<QtSshChannelData>();
        // Extended data is no part of the X11 stream.
        if (!d || d->m_type != SshDataType::Normal || !d->m_data) break;
        const SeqPtr<unsigned char> b = d->m_data->GetData();
        setup.append(reinterpret_cast<const char*>(b.data()), b.size());
        // The order of the two tests matters: SetupLength reads the header, so that must have
        // arrived first. If it then gives 48 and 40 bytes are there, the loop waits on; with 60 it
        // returns true and 12 bytes belong to what follows.
        if (setup.size() >= TnlX11::kHeaderLength &&
            setup.size() >= TnlX11::SetupLength(reinterpret_cast<const unsigned char*>(setup.data())))
          return true;
        break;
      }
      case 3:
        // Requests on the channel are turned down while the set-up is awaited, but answered if
        // they want a reply, so that the server is not left waiting.
        if (const QtSshRequest* r = q.DynCast<QtSshRequest>(); r && r->m_wantReply)
          PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, RefPtrConst<QtBytes>(new QtBytes))));
        break;
      case 4:
        // This channel has sent no request, so a response is a protocol slip. It is reported as a
        // debug message and the channel goes on.
        ctl.UnlinkAndClear(&m_inResponse);
        PutQuantum(m_outDebug,
                   RefPtr<QtSshDebug>(new QtSshDebug(true,
                                                     Str(u"StrellTnlClientManager::X11Channel: your SSH program sent an "
                                                         u"SSH channel response when there is no pending request"),
                                                     Str(SeqPtr<WCHAR>()))));
        break;
      default:  // the remote side's EOF or close
        return false;
    }
  }
}

// Needs a complete set-up request, as FailedReply gets a bare pointer without a length. The client
// receives the reason as ordinary channel data, which must go out before the EOF because no data
// may follow that.
void StrellTnlClientManager::X11Channel::Refuse(const std::string& setup, const std::string& reason) {
  RefPtr<X11AuthFailedLog> e = Event<X11AuthFailedLog>();
  m_logger->Log(RefPtr<Log>(e.Get()));
  PutQuantum(m_outData, Data(TnlX11::FailedReply(reinterpret_cast<const unsigned char*>(setup.data()), reason)));
  PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
  PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
}

void StrellTnlClientManager::X11Channel::RunChannel() {
  StrellCtlST& ctl = *GetController();
  {
    InPort* in = &m_inOpen;
    // The loop goes on until the cast succeeds, so a quantum of another type is passed over.
    RefPtr<QtSshChannelOpen> open;
    while (!(open = ctl.GetQuantum(&in, 1).DynCast<QtSshChannelOpen>())) ctl.WaitInPort(&in, 1);
    // The open's data holds the origin host as a string and then its port, and must be read in
    // that order.
    StaticDecodeContext c(open->m_data ? open->m_data->GetData() : SeqPtr<unsigned char>());
    ncwstring host;
    uint32_t port = 0;
    if (!DecodeWStrAsUtf8(c, host).ok)
      throw Exit(ErrCls::SshChnOpen, 2, u"StrellTnlClientManager::X11Channel: error decoding origin host");
    // A port field beyond 16 bits names no port (and no address text takes it).
    if (!DecodeWord32(c, port).ok || port > 0xFFFF)
      throw Exit(ErrCls::SshChnOpen, 2, u"StrellTnlClientManager::X11Channel: error decoding origin port");
    m_origin.FromText(host.AsSeq(), 0);
    m_origin.m_port = port;
  }
  m_logger->Log(RefPtr<Log>(Event<X11OpenReceivedLog>().Get()));

  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_host = Str(m_server.ToText().AsSeq());
  // The cast loses nothing, because EnableX11 refuses settings with a port above 65535.
  connect->m_port = static_cast<uint16_t>(m_server.m_port);
  connect->m_socketProvider = static_cast<SocketProvider>(m_settings->socketProvider);
  connect->m_preferredIPversion = m_settings->preferredIpVersion;
  // With no interfaces configured the list stays unset rather than becoming an empty string.
  if (!m_settings->connectInterfaces.empty()) connect->m_intfList = Str(m_settings->connectInterfaces.AsSeq());
  RefPtr<QtConnected> connected;
  {
    // The ports come before the connector because its links need them, and the request is
    // delivered after the links exist, so the outcome has somewhere to go.
    AutoInPort<QtError> errorIn(this);
    AutoInPort<QtConnected> connectedIn(this);
    auto* connector = new StrellSocketConnector;
    StrellLinks l;
    l.Add(&connector->GetErrorOutPort(), &errorIn);
    l.Add(&connector->m_outConnected, &connectedIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(connector), u"connector", l, ComponentRole::Dependent);
    ctl.Deliver(&connector->m_in, RefPtr<Quantum>(connect.Get()));
    InPort* ins[] = {&errorIn, &connectedIn};
    // Waits for whichever comes first, the connection or the error. A QtConnected without a socket
    // is treated as a failure too.
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 2);
    connected = q.DynCast<QtConnected>();
    if (!connected || !connected->m_s) {
      RefPtr<X11OpenFailedLog> e = Event<X11OpenFailedLog>();
      e->m_error.SetQtError(RefPtr<QtError>(q.DynCast<QtError>()));
      m_logger->Log(RefPtr<Log>(e.Get()));
      RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
      f->m_reason = static_cast<SshChannelOpen>(2);
      f->m_descUnsanitized = Str(u"Unable to connect to X11 server");
      f->m_langTagUnsanitized = Str(SeqPtr<WCHAR>());
      PutQuantum(m_outOpenFailure, f);
      // The open failure takes the place of a confirmation, and m_opened is still false, so the
      // destructor logs no closed event.
      return;
    }
  }
  // Set once the X server is connected. Every later way out, a refused cookie included, therefore
  // ends with a closed event from the destructor.
  m_opened = true;
  m_logger->Log(RefPtr<Log>(Event<X11OpenedLog>().Get()));
  PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(
                               new QtSshChannelOpenCfm(RefPtrConst<QtBytes>(new QtBytes), GetNotifyInfo())));

  // The X server sees nothing before the client's set-up request passed;
  // refused, it only sees its connection close.
  std::string setup;
  if (!ReadSetup(setup)) return;
  // Points into setup, which must stay unchanged until the rewritten request has been built.
  const unsigned char* request = reinterpret_cast<const unsigned char*>(setup.data());
  const uint64_t length = TnlX11::SetupLength(request);
  // An empty reason means that the cookie was accepted.
  const std::string reason = TnlX11::CheckAuthorization(request, m_settings->remoteCookie);
  if (!reason.empty()) {
    Refuse(setup, reason);
    return;
  }
  // The rewritten request and whatever the client sent after it go to the
  // X server as one block, ahead of the channel's later data.
  const std::string first = TnlX11::RewrittenRequest(request, m_settings->localCookie) + setup.substr(length);
  setup.clear();
  Reader* reader = nullptr;
  Writer* writer = nullptr;
  CreateReaderWriter(writer, reader);
  WireSocket(connected->m_s, writer, reader);
  connected.Reset();
  {
    // A temporary port that lives just long enough to hand the first block to the writer. This
    // comes before BypassTunnel, so that later channel data cannot overtake the set-up request.
    AutoOutPort<QtSshChannelData> toWriter(this);
    StrellLinks l;
    l.Add(&toWriter, &writer->m_inData);
    ctl.AddLinks(l);
    PutQuantum(toWriter, Data(first));
  }
  BypassTunnel(writer, reader);
  RejectChannelRequests();
}
