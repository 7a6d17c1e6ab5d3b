/*
 * Answers a channel that the server opens for a forwarded connection and ties it to a local
 * target. RunChannel waits for the open, decodes its addresses, and calls OnChannelOpenRequest
 * before looking at the mode, so a subclass can still set it there. Connect then starts a proxy
 * connector child, or UsePartner asks another component. Each returns true only when the target
 * side is ready, and the confirmation follows; on false it has already queued the refusal.
 */
#include "ssh/connection/StrellSshTunnelResponder.h"

#include <memory>

#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtConnected.h"
#include "net/StrellProxyConnector.h"

namespace {

RefPtrConst<QtStr> Str(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

// A UTF-8 string of at most maxChars UTF-16 units.
bool ReadText(DecodeContext& ctx, basic_ncstring<WCHAR>& out, uint64_t maxChars) {
  // With kMaxHostChars a host of 253 units passes and one of 254 fails, though its text has been
  // stored in out by then.
  return DecodeWStrAsUtf8(ctx, out).ok && out.size() <= maxChars;
}

uint16_t Port16(uint32_t port) {
  // The open data carries ports as 32-bit numbers. 65535 passes; 65536 would turn into port 0 in
  // the cast, so it throws instead.
  if (port > 0xFFFF)
    throw StrellComponent::Exit(ErrCls::Strell, 0, u"StrellSshTunnelResponder: a port in the open data is above 65535");
  return static_cast<uint16_t>(port);
}

RefPtr<QtSshChannelOpenFailure> Refusal(uint32_t reason, SeqPtr<WCHAR> text) {
  RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
  f->m_reason = static_cast<SshChannelOpen>(reason);
  f->m_descUnsanitized = Str(text);
  f->m_langTagUnsanitized = Str(SeqPtr<WCHAR>());
  return f;
}

}  // namespace

// In the code below both integer flags count as set only when they equal 1.
StrellSshTunnelResponder::StrellSshTunnelResponder(SeqPtr<WCHAR> channelType, int32_t lookUpCountry,
                                                   int32_t withRuleDescription)
    : m_channelType(channelType), m_lookUpCountry(lookUpCountry), m_withRuleDescription(withRuleDescription) {}

void StrellSshTunnelResponder::SetConnectRequest(const RefPtr<QtConnectProxy>& connectRequest) {
  m_connectRequest = connectRequest;
  m_outPortsRequest.Reset();
}

void StrellSshTunnelResponder::SetPortsRequest(const RefPtr<QtOutPort<QtSshTunnelResponderPorts>>& portsRequest) {
  m_outPortsRequest = portsRequest;
  m_connectRequest.Reset();
}

void StrellSshTunnelResponder::DecodeOpenData(const QtSshChannelOpen& open) {
  StaticDecodeContext ctx(open.m_data ? open.m_data->GetData() : SeqPtr<unsigned char>());
  auto fail = [](SeqPtr<WCHAR> text) { throw Exit(ErrCls::SshChnOpen, 2, text); };
  if (!ReadText(ctx, m_tunnelHost, kMaxHostChars)) fail(u"StrellSshTunnelResponder: error decoding tunnel host");
  if (!DecodeWord32(ctx, m_tunnelPort).ok) fail(u"StrellSshTunnelResponder: error decoding tunnel port");
  if (!ReadText(ctx, m_originHost, kMaxHostChars)) fail(u"StrellSshTunnelResponder: error decoding origin host");
  if (!DecodeWord32(ctx, m_originPort).ok) fail(u"StrellSshTunnelResponder: error decoding origin port");
  // The description is an optional extra after the standard fields; when it is absent,
  // m_ruleDescription keeps its value.
  if (m_withRuleDescription == 1 && ctx.AnyLeft()) {
    basic_ncstring<WCHAR> rule;
    if (!DecodeWStrAsUtf8(ctx, rule).ok)
      fail(u"StrellSshTunnelResponder: error decoding port forwarding rule description");
    SanitizeUntrustedText(m_ruleDescription, rule.AsSeq(), 1000, kSanitizeSingleLine);
  }
}

void StrellSshTunnelResponder::RunChannel() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inOpen;
  // GetQuantum does not wait, so the loop alternates between taking an open and sleeping on the
  // port until one has arrived.
  RefPtr<QtSshChannelOpen> open;
  while (!(open = ctl->GetQuantum(&in, 1).DynCast<QtSshChannelOpen>())) ctl->WaitInPort(&in, 1);
  DecodeOpenData(*open.Get());
  m_tunnelAddress.FromText(m_tunnelHost.AsSeq(), 0);
  m_tunnelAddress.m_port = m_tunnelPort;
  m_origin.Clear();
  m_origin.m_address.FromText(m_originHost.AsSeq(), 0);
  m_origin.m_address.m_port = m_originPort;
  if (m_lookUpCountry == 1) m_origin.LookUpCountry();
  OnChannelOpenRequest();
  if (!(m_connectRequest ? Connect() : UsePartner())) return;
  // The confirmation comes last, since the server may send channel data as soon as it has it; by
  // now the target side is wired.
  PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(
                               new QtSshChannelOpenCfm(RefPtrConst<QtBytes>(new QtBytes), GetNotifyInfo())));
  RejectChannelRequests();
}

bool StrellSshTunnelResponder::Connect() {
  StrellCtlST* ctl = GetController();
  // These ports exist only for this connection attempt. They are made before the connector so that
  // its result links have somewhere to end.
  auto successIn = std::make_unique<AutoInPort<QtConnectProxySuccess>>(this);
  auto connectedIn = std::make_unique<AutoInPort<QtConnected>>(this);
  auto errorIn = std::make_unique<AutoInPort<QtError>>(this);
  Reader* reader = nullptr;
  Writer* writer = nullptr;
  CreateReaderWriter(writer, reader, true);
  auto* pc = new StrellProxyConnector;
  pc->m_writerOrphanMode = OrphanMode::ExitImmediately;
  {
    StrellLinks l;
    l.Add(&pc->m_outSuccess, successIn.get());
    l.Add(&pc->m_outData, &reader->m_inBytes);
    l.Add(&pc->m_outEof, &reader->m_inEof);
    l.Add(&pc->m_outReaderExit, &reader->m_inError);
    l.Add(&pc->m_outWriterExit, &writer->m_inError);
    l.Add(&pc->GetErrorOutPort(), errorIn.get());
    l.Add(&pc->m_outConnected, connectedIn.get());
    l.Add(&writer->m_outBytes, &pc->m_inData);
    l.Add(&writer->m_outEof, &pc->m_inEof);
    ctl->AddComponent(OwnPtr<StrellComponent>(pc), SeqPtr<WCHAR>(u"proxyConnector"), l, ComponentRole::Dependent);
  }
  // The connector gets its request only after it is linked, so its results and data have a
  // destination from the start.
  ctl->Deliver(&pc->m_inConnectProxy, RefPtr<Quantum>(m_connectRequest.Get()));
  // The addresses are filled in before the wait, so Target and ProxyAddress already describe this
  // attempt when OnConnectFailed or OnConnected runs.
  m_target.Clear();
  if (const QtConnect* c = m_connectRequest->m_connect.Get()) {
    m_target.m_address.FromText(c->m_host ? c->m_host->AsSeq() : SeqPtr<WCHAR>(), 0);
    m_target.m_address.m_port = c->m_port;
    if (m_lookUpCountry == 1) m_target.LookUpCountry();
  }
  if (m_connectRequest->m_proxyType != ProxyType::None) {
    m_proxyAddress.FromText(m_connectRequest->m_proxyHost ? m_connectRequest->m_proxyHost->AsSeq() : SeqPtr<WCHAR>(), 0);
    m_proxyAddress.m_port = m_connectRequest->m_proxyPort;
  }
  BypassTunnel(writer, reader);
  RefPtr<Quantum> answer = ctl->WaitAnyOf2(successIn.get(), errorIn.get());
  if (RefPtr<QtError> e = answer.DynCast<QtError>()) {
    OnConnectFailed(e);
    // The server sees only this fixed text; the details in the error go to OnConnectFailed.
    PutQuantum(m_outOpenFailure, Refusal(2, u"Unable to connect to target host"));
    return false;
  }
  // This takes the connected notice without waiting; if none is queued, m_localAddress stays as it
  // was.
  InPort* ci = connectedIn.get();
  if (RefPtr<QtConnected> c = ctl->GetQuantum(&ci, 1).DynCast<QtConnected>()) {
    m_localAddress = c->m_s ? SocketLocalName(c->m_s->Get()) : NetAddress();
  }
  OnConnected();
  return true;
}

bool StrellSshTunnelResponder::UsePartner() {
  if (!m_outPortsRequest)
    throw Exit(ErrCls::Strell, 0, u"StrellSshTunnelResponder: The channel has not been initialized properly");
  PartnerPorts<QtSshTunnelResponderPortsReply> p(this);
  RefPtr<QtSshTunnelResponderPorts> ports(new QtSshTunnelResponderPorts);
  ports->m_originHost = Str(m_originHost.AsSeq());
  ports->m_originPort = Port16(m_originPort);
  ports->m_tunnelHost = Str(m_tunnelHost.AsSeq());
  ports->m_tunnelPort = Port16(m_tunnelPort);
  RefPtr<Quantum> answer = AskPartner(m_outPortsRequest, ports, p);
  if (RefPtr<QtError> e = answer.DynCast<QtError>()) {
    OnPortsError(e);
    // A partner that fails with the SshChnOpen class chooses the refusal itself: code 1 with its
    // description goes to the server as reason 1 and that text. Other errors become reason 2 with
    // a fixed text, which keeps their details local.
    if (e->m_cls == ErrCls::SshChnOpen) {
      // The protocol's reason field has 32 bits; code 4294967296 would be cut to 0 by the cast
      // below.
      if (e->m_code > 0xFFFFFFFFull)
        throw Exit(ErrCls::Strell, 0, u"StrellSshTunnelResponder: the refusal reason is above 32 bits");
      RefPtrConst<QtStr> d(e->m_desc);
      PutQuantum(m_outOpenFailure, Refusal(static_cast<uint32_t>(e->m_code), d ? d->AsSeq() : SeqPtr<WCHAR>()));
    } else {
      PutQuantum(m_outOpenFailure, Refusal(2, u"Forwarding request verification failed"));
    }
    return false;
  }
  RefPtr<QtSshTunnelResponderPortsReply> reply = answer.DynCast<QtSshTunnelResponderPortsReply>();
  // Target and local address are recorded before OnPortsReply, which may read them through the
  // accessors.
  m_target.Clear();
  m_target.m_address.FromText(reply->m_targetHost ? reply->m_targetHost->AsSeq() : SeqPtr<WCHAR>(), 0);
  m_target.m_address.m_port = reply->m_targetPort;
  if (m_lookUpCountry == 1) m_target.LookUpCountry();
  m_localAddress.FromText(reply->m_localHost ? reply->m_localHost->AsSeq() : SeqPtr<WCHAR>(), 0);
  m_localAddress.m_port = reply->m_localPort;
  OnPortsReply();
  Reader* reader = nullptr;
  Writer* writer = nullptr;
  CreateReaderWriter(writer, reader);
  WirePartner(p, *reply.Get(), writer, reader);
  return true;
}
