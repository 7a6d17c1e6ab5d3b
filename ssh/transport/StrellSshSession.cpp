/*
 * Builds the client side of an SSH session as a set of components joined by port links.
 * CreateSessionComponents makes the parts, hands them to the session's controller and then links
 * them. Incoming bytes run from the stream end through the decoder to the transport, which leads
 * on to user authentication and from there to the connection. Outgoing packets meet in the packet
 * buffer, pass the encoder and return to the stream end. Failures on the receiving side go to the
 * disconnect component, failures on the sending side to the disconnect timeout. Run joins the byte
 * count ports and leaves the rest to RunClient.
 */
#include "ssh/transport/StrellSshSession.h"

#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "ssh/connection/StrellSshConnection.h"
#include "ssh/transport/StrellSshDisconnect.h"
#include "ssh/transport/StrellSshDisconnectTimeout.h"
#include "ssh/transport/StrellSshKeyRexTimeout.h"
#include "ssh/transport/StrellSshPacketBuffer.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "ssh/transport/StrellSshSessionTimeout.h"
#include "ssh/transport/StrellSshTransport.h"
#include "ssh/transport/StrellSshUnimplemented.h"

namespace {

// Passed to both codec halves, which have to agree on the side.
constexpr int kClient = 1;  // the codec's side: this end is the client

bool IsBlank(WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

}  // namespace

// The line reads "SSH-2.0-<version> StrellSsh: <text>". With version text 9.1, the input "
// MyTool\r\n" gives "SSH-2.0-9.1 StrellSsh: MyTool". The version stands directly after the
// protocol prefix because ParseOwnVerAfterProto looks for it there when the peer is one of the own
// libraries.
RefPtr<QtStr> MakeSshVersionString(SeqPtr<WCHAR> appText) {
  // A text of blanks only ends with begin == end and gives an empty view, so the line then ends
  // after "StrellSsh: ".
  uint64_t begin = 0, end = appText.size();
  while (begin < end && IsBlank(appText[begin])) ++begin;
  while (end > begin && IsBlank(appText[end - 1])) --end;
  const SeqPtr<WCHAR> trimmed(appText.data() + begin, end - begin);
  RefPtr<QtStr> line(new QtStr);
  // The fixed pieces take 8 + 12 = 20 characters, which leaves four for the version text.
  line->reserve(trimmed.size() + 24);
  line->append(u"SSH-2.0-");
  for (const char* v = KRO_VERSION_TEXT; *v; ++v) line->push_back(static_cast<WCHAR>(*v));
  line->append(u" StrellSsh: ");
  line->append(trimmed);
  return line;
}

StrellSshSession::StrellSshSession()
    : m_inLifeline(this, QuantaStore::kDropAll),
      m_inDisconnectTimeoutError(this),
      m_inChannelError(this),
      m_inRequestHandlerError(this),
      m_inObfsStatus(this),
      m_inVersionVerify(this),
      m_inUnimplemented(this),
      m_inDebug(this),
      m_inXeAddInfo(this),
      m_inUserAuthSuccess(this),
      m_outAlgs(this),
      m_outObfuscation(this),
      m_outLocalVersion(this),
      m_outAbort(this),
      m_outStreamError(this),
      m_outOptions(this),
      m_outDebugOptions(this),
      m_outSendRequest(this),
      m_outAddRequestHandlerFactory(this),
      m_outRemoveRequestHandlerFactory(this),
      m_outSendChannelOpen(this),
      m_outAddRemoteChannelFactory(this),
      m_outRemoveRemoteChannelFactory(this),
      m_outShutdownHigherLayers(this),
      m_outDisconnect(this),
      m_outBytesReceived(this),
      m_outBytesSent(this),
      m_outDecoderCount(this),
      m_outEncoderCount(this),
      m_inBytesReceived(this),
      m_inBytesSent(this),
      m_inDecoderCount(this),
      m_inEncoderCount(this) {}

void StrellSshSession::Run() {
  // From here on the counts travel from their sources to the consumers of
  // the paired out-ports without passing through the session.
  StrellCtlST* ctl = GetController();
  // In-port and out-port of a pair must carry the same count; the in-ports are fed by the counts
  // links made in CreateSessionComponents.
  ctl->Bypass(&m_inBytesReceived, &m_outBytesReceived);
  ctl->Bypass(&m_inBytesSent, &m_outBytesSent);
  ctl->Bypass(&m_inDecoderCount, &m_outDecoderCount);
  ctl->Bypass(&m_inEncoderCount, &m_outEncoderCount);
  // Run ends when RunClient returns.
  RunClient();
}

// For a session without a connection component: the empty reference makes the other overload leave
// out the connection and its links.
void CreateSessionComponents(StrellSshSession& s, const SshByteStreamEnd& end, OwnPtr<StrellSshTransport>& transport,
                             OwnPtr<StrellSshClientUserAuth>& userAuth) {
  OwnPtr<StrellSshConnection> none;
  CreateSessionComponents(s, end, transport, userAuth, none);
}

// The session must already have its controller, and transport and userAuth must not be empty;
// connection may be. The caller's references are given up as the parts are added, so afterwards
// the parts are reachable only through the controller or through pointers taken earlier.
void CreateSessionComponents(StrellSshSession& s, const SshByteStreamEnd& end, OwnPtr<StrellSshTransport>& transport,
                             OwnPtr<StrellSshClientUserAuth>& userAuth, OwnPtr<StrellSshConnection>& connection) {
  // Taken before add() empties the reference; the link code below uses conn both as the pointer
  // and as the test for a connection.
  StrellSshConnection* conn = connection.Get();
  OwnPtr<StrellSshPacketDecoder> decoder(new StrellSshPacketDecoder(kClient));
  // Set before the decoder is handed to the controller.
  decoder->m_arrivalClock = s.m_arrivalClock;
  OwnPtr<StrellSshPacketEncoder> encoder(new StrellSshPacketEncoder(kClient));
  OwnPtr<StrellSshPacketBuffer> buffer(new StrellSshPacketBuffer);
  OwnPtr<StrellSshDisconnect> disconnect(new StrellSshDisconnect);
  OwnPtr<StrellSshDisconnectTimeout> disconnectTimeout(new StrellSshDisconnectTimeout);
  OwnPtr<StrellSshSessionTimeout> sessionTimeout(new StrellSshSessionTimeout);
  OwnPtr<StrellSshUnimplemented> unimplemented(new StrellSshUnimplemented);
  OwnPtr<StrellSshKeyRexTimeout> keyRexTimeout(new StrellSshKeyRexTimeout);

  // These references are taken while the owning pointers still hold the parts. After add() the
  // pointers are empty, but the objects stay where they are, so the link tables can go on using
  // the references.
  StrellSshTransport& t = *transport;
  StrellSshClientUserAuth& ua = *userAuth;
  StrellSshPacketDecoder& d = *decoder;
  StrellSshPacketEncoder& e = *encoder;
  StrellSshPacketBuffer& pb = *buffer;
  StrellSshDisconnect& disc = *disconnect;
  StrellSshDisconnectTimeout& dto = *disconnectTimeout;
  StrellSshSessionTimeout& st = *sessionTimeout;
  StrellSshUnimplemented& un = *unimplemented;
  StrellSshKeyRexTimeout& rex = *keyRexTimeout;

  // The controller owns each part from the moment it is added; a part not
  // yet added when a step throws is deleted by its reference.
  StrellCtlST& ctl = *s.GetController();
  const StrellLinks none;
  // Release() empties the caller's reference and passes the part on as a StrellComponent. The
  // parts go in without links, because a link needs the ports of two parts and the tables below
  // join nearly all of them to one another.
  auto add = [&](auto& part, SeqPtr<WCHAR> name) {
    ctl.AddComponent(OwnPtr<StrellComponent>(part.Release()), name, none, ComponentRole::Dependent);
  };
  add(transport, u"transport");
  add(userAuth, u"userAuth");
  if (conn) add(connection, u"connection");
  add(decoder, u"packetDecoder");
  add(encoder, u"packetEncoder");
  add(buffer, u"packetBuffer");
  add(disconnect, u"disconnect");
  add(disconnectTimeout, u"disconnectTimeout");
  add(sessionTimeout, u"sessionTimeout");
  add(unimplemented, u"unimplemented");
  add(keyRexTimeout, u"keyRexTimeout");

  // The sources of the four counts that Run passes on. The members of end are already pointers to
  // ports, hence no '&' in front of them.
  StrellLinks counts;
  counts.Add(end.m_outSentCount, &s.m_inBytesSent);
  counts.Add(end.m_outReceivedCount, &s.m_inBytesReceived);
  counts.Add(&d.m_outBytesCount, &s.m_inDecoderCount);
  counts.Add(&e.m_outBytesCount, &s.m_inEncoderCount);
  ctl.AddLinks(counts);

  // The rows that join the connection component are added where it is
  // created; everything else is here, in the order of the link table.
  StrellLinks l;
  // Write errors go to the disconnect timeout and not to disc, as do the errors of the packet
  // buffer and the encoder. A packet from disc travels through the buffer, the encoder and this
  // same stream, so it could not be relied on to get out once one of them has failed.
  l.Add(end.m_outWriteError, &dto.m_inSendingError);
  l.Add(end.m_outBytes, &d.m_inBytes);
  l.Add(end.m_outEof, &d.m_inEof);
  l.Add(end.m_outReadError, &disc.m_inError);
  // These two must not be swapped. The encoder holds back higher-layer packets between KEXINIT and
  // NEWKEYS, so key exchange packets arriving on that port would wait for an exchange that cannot
  // finish without them.
  l.Add(&pb.m_outTransport, &e.m_inTransportPackets);
  l.Add(&pb.m_outHigherLayers, &e.m_inHigherLayerPackets);
  l.Add(&pb.GetErrorOutPort(), &dto.m_inSendingError);
  // disc has a transport input of the buffer to itself; the other transport-level senders share
  // m_inTransport.
  l.Add(&disc.m_outPacket, &pb.m_inTransportSecond);
  l.Add(&disc.GetErrorOutPort(), &dto.m_inDisconnectError);
  l.Add(&dto.m_outAbort, end.m_inAbort);
  l.Add(&dto.m_outError, &s.m_inDisconnectTimeoutError);
  l.Add(&dto.GetErrorOutPort(), &s.m_inDisconnectTimeoutError);
  // The same error port feeds two receivers, so the session learns of the failure and the stream
  // end is told as well.
  l.Add(&dto.GetErrorOutPort(), end.m_inError);
  l.Add(&st.GetErrorOutPort(), &disc.m_inError);
  l.Add(&un.m_outPacket, &pb.m_inTransport);
  l.Add(&un.GetErrorOutPort(), &disc.m_inError);
  l.Add(&e.m_outBytes, end.m_inBytes);
  l.Add(&e.m_outEof, end.m_inEof);
  // One of three sources for a key exchange; the decoder and the key re-exchange timeout are
  // linked to the same in-port.
  l.Add(&e.m_outKexTrigger, &t.m_inKexTrigger);
  // Compression state passes between codec and transport in both directions, with separate ports
  // for sending (Out, encoder) and receiving (In, decoder). The two must not be crossed.
  l.Add(&e.m_outNewCompressState, &t.m_inNewCompressStateOut);
  l.Add(&e.m_outOutstandingRequest, &d.m_inOutstandingRequest);
  l.Add(&e.m_outUserAuthSuccessSent, &t.m_inUserAuthSuccessSent);
  l.Add(&e.GetErrorOutPort(), &dto.m_inSendingError);
  l.Add(&d.m_outPeerVersion, &e.m_inPeerVersion);
  l.Add(&d.m_outPeerVersion, &t.m_inRemoteVersion);
  l.Add(&d.m_outPeerVersion, &ua.m_inPeerVersion);
  l.Add(&d.m_outVersionVerify, &s.m_inVersionVerify);
  // The decoder sorts packets by layer, but all three kinds go to the transport first. A
  // connection packet is led from there to ua.m_inOtherPackets and reaches the connection only
  // through ua.m_outConnectionPackets.
  l.Add(&d.m_outTransportPackets, &t.m_inTransportPacket);
  l.Add(&d.m_outUserAuthPackets, &t.m_inUserAuthPacket);
  l.Add(&d.m_outConnectionPackets, &t.m_inConnectionPacket);
  l.Add(&d.m_outEof, &t.m_inEof);
  l.Add(&d.m_outKexTrigger, &t.m_inKexTrigger);
  l.Add(&d.m_outNewCompressState, &t.m_inNewCompressStateIn);
  l.Add(&d.GetErrorOutPort(), &disc.m_inError);
  l.Add(&t.m_outObfuscation, &d.m_inObfuscation);
  l.Add(&t.m_outObfuscation, &e.m_inObfuscation);
  l.Add(&t.m_outLocalVersion, &e.m_inLocalVersion);
  l.Add(&t.m_outPacket, &pb.m_inTransport);
  l.Add(&t.m_outUnimplemented, &s.m_inUnimplemented);
  l.Add(&t.m_outDebug, &s.m_inDebug);
  l.Add(&t.m_outXeAddInfo, &s.m_inXeAddInfo);
  l.Add(&t.m_outSessionId, &ua.m_inSessionId);
  // The timeout component gets both the start of a key exchange and, further down, the end of its
  // outgoing half.
  l.Add(&t.m_outKexStart, &rex.m_inKexStart);
  l.Add(&t.m_outKexStart, &d.m_inKexStart);
  // Each direction has its own key material: In for the decoder, Out for the encoder.
  l.Add(&t.m_outKeyMaterialIn, &d.m_inKeyMaterial);
  l.Add(&t.m_outKeyMaterialOut, &e.m_inKeyMaterial);
  l.Add(&t.m_outNewCompressStateIn, &d.m_inNewCompressState);
  l.Add(&t.m_outNewCompressStateOut, &e.m_inNewCompressState);
  l.Add(&t.m_outOutKexDone, &rex.m_inOutKexDone);
  l.Add(&t.m_outOutKexDone, &ua.m_inOutKexDone);
  l.Add(&t.m_outExtInfo, &ua.m_inExtInfo);
  l.Add(&t.m_outExtInfo, &e.m_inExtInfo);
  l.Add(&t.m_outExtInfo, &d.m_inExtInfo);
  l.Add(&t.m_outServiceRequest, &ua.m_inServiceRequest);
  l.Add(&t.m_outServiceAccept, &ua.m_inServiceAccept);
  l.Add(&t.m_outUserAuthPacket, &ua.m_inAuthPackets);
  l.Add(&t.m_outConnectionPacket, &ua.m_inOtherPackets);
  l.Add(&t.GetErrorOutPort(), &disc.m_inError);
  l.Add(&rex.m_outKexTrigger, &t.m_inKexTrigger);
  l.Add(&rex.GetErrorOutPort(), &disc.m_inError);
  // The service request takes the transport input, while authentication packets use the
  // high-priority input that the connection shares.
  l.Add(&ua.m_outServiceRequest, &pb.m_inTransport);
  l.Add(&ua.m_outAuthPackets, &pb.m_inHighPriority);
  // Success is announced to several parts at once: session, buffer, decoder and transport here,
  // and the connection below when there is one.
  l.Add(&ua.m_outAuthSuccess, &s.m_inUserAuthSuccess);
  l.Add(&ua.m_outAuthSuccess, &pb.m_inUserAuthSuccess);
  l.Add(&ua.m_outAuthSuccess, &d.m_inUserAuthSuccess);
  l.Add(&ua.m_outAuthSuccess, &t.m_inUserAuthSuccess);
  l.Add(&ua.m_outUnhandled, &un.m_inPacket);
  l.Add(&ua.GetErrorOutPort(), &disc.m_inError);
  l.Add(&s.m_outAlgs, &t.m_inAlgs);
  l.Add(&s.m_outObfuscation, &t.m_inObfuscation);
  l.Add(&s.m_outLocalVersion, &t.m_inLocalVersion);
  l.Add(&s.m_outOptions, &e.m_inOptions);
  l.Add(&s.m_outOptions, &d.m_inOptions);
  l.Add(&s.m_outOptions, &dto.m_inOptions);
  l.Add(&s.m_outOptions, &st.m_inOptions);
  l.Add(&s.m_outOptions, &t.m_inOptions);
  l.Add(&s.m_outOptions, &rex.m_inOptions);
  l.Add(&s.m_outShutdownHigherLayers, &pb.m_inShutdown);
  // A disconnect asked for by the session enters through the same port as an error, so both end
  // the connection along one path. m_outAbort below goes straight to the stream end instead.
  l.Add(&s.m_outDisconnect, &disc.m_inError);
  l.Add(&s.m_outAbort, end.m_inAbort);
  l.Add(&s.m_outStreamError, end.m_inError);
  ctl.AddLinks(l);

  if (conn) {
    StrellLinks c;
    c.Add(end.m_outDataRate, &conn->m_inDataRate);
    c.Add(&pb.m_outStatus, &conn->m_inBufferStatus);
    c.Add(&e.m_outStatus, &conn->m_inEncoderStatus);
    c.Add(&d.m_outPeerVersion, &conn->m_inRemoteVersion);
    c.Add(&d.m_outKeepAliveTrigger, &conn->m_inKeepAliveTrigger);
    c.Add(&t.m_outExtensions, &conn->m_inExtensions);
    c.Add(&ua.m_outAuthSuccess, &conn->m_inUserAuthSuccess);
    c.Add(&ua.m_outConnectionPackets, &conn->m_inPacket);
    c.Add(&conn->m_outPacketHigh, &pb.m_inHighPriority);
    c.Add(&conn->m_outPacketLow, &pb.m_inLowPriority);
    c.Add(&conn->m_outUnhandledPacket, &un.m_inPacket);
    // Errors of single request handlers and channels go to the session, whereas an error of the
    // connection component itself leads to a disconnect.
    c.Add(&conn->m_outRequestHandlerError, &s.m_inRequestHandlerError);
    c.Add(&conn->m_outChannelError, &s.m_inChannelError);
    // The only link into the session timeout's activity port; without a connection nothing feeds
    // it from here.
    c.Add(&conn->m_outActivity, &st.m_inActivity);
    c.Add(&conn->GetErrorOutPort(), &disc.m_inError);
    c.Add(&s.m_outDebugOptions, &conn->m_inDebugOptions);
    c.Add(&s.m_outSendRequest, &conn->m_inSendRequest);
    c.Add(&s.m_outAddRequestHandlerFactory, &conn->m_inAddRequestHandlerFactory);
    c.Add(&s.m_outRemoveRequestHandlerFactory, &conn->m_inRemoveRequestHandlerFactory);
    c.Add(&s.m_outSendChannelOpen, &conn->m_inSendChannelOpen);
    c.Add(&s.m_outAddRemoteChannelFactory, &conn->m_inAddRemoteChannelFactory);
    c.Add(&s.m_outRemoveRemoteChannelFactory, &conn->m_inRemoveRemoteChannelFactory);
    ctl.AddLinks(c);
    // The lifeline the connection hands to its channels: their errors reach
    // the session's in 1.
    RefPtr<QtOutPort<QtError>> lifeline(new QtOutPort<QtError>);
    // Linked before it is delivered, so that the connection never hands out a port that leads
    // nowhere.
    StrellLinks life;
    life.Add(lifeline.Get(), &s.m_inLifeline);
    ctl.AddLinks(life);
    ctl.Deliver(&conn->m_inLifeline, RefPtr<QtSshLifelinePort>(new QtSshLifelinePort(lifeline)));
  }

  // On the client side the encoder makes the obfuscation seed and tells the
  // decoder.
  StrellLinks seed;
  // This is the only seed link; the encoder's own m_inObfsSeed is not joined here.
  seed.Add(&e.m_outObfsSeed, &d.m_inObfsSeed);
  ctl.AddLinks(seed);
}
