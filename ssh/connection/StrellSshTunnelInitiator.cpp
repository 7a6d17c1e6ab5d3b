/*
 * Opens a client-side SSH channel toward a target and joins it to a local byte stream. One of
 * three setters picks the stream and clears the other two, so the last call decides. RunChannel
 * sends the open with the target and originator from EncodeOpenData, waits for the server's
 * answer, and only then creates a Reader (local bytes to the channel) and a Writer (channel bytes
 * to the local side). A socket or a pair of handles is wired directly; otherwise RunPortsMode asks
 * a partner component for its ports.
 */
#include "ssh/connection/StrellSshTunnelInitiator.h"

#include "crypto/Xe.h"
#include "framework/CodecPrimitives.h"
#include "framework/QtBytesEncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellLink.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "platform/LastError.h"
#include "platform/Sockets.h"
#include "platform/Winsock.h"

namespace {

// The handle writer of a tunnel goes as soon as the tunnel does. Channel
// data comes in packets of up to 32 KiB, often several from one receive of
// the connection: one gathered write takes all that are queued, up to
// 256 KiB (its in-port holds that much), so the connection inside the
// tunnel wakes once for them.
class TunnelHandleWriter : public StrellHandleWriter {
 public:
  TunnelHandleWriter() : StrellHandleWriter(0x4000, 0x40000) { m_orphanMode = OrphanMode::ExitImmediately; }
};

}  // namespace

StrellSshTunnelInitiator::StrellSshTunnelInitiator(SeqPtr<WCHAR> channelType) : m_channelType(channelType) {}

void StrellSshTunnelInitiator::SetSocket(const RefPtr<QtSocket>& socket, const FwdEndpoint& origin,
                                         const NetAddress& listenAddress, const FwdEndpoint& target) {
  m_socket = socket;
  m_outPortsRequest.Reset();
  m_readHandle.Reset();
  m_writeHandle.Reset();
  m_origin = origin;
  m_listenAddress = listenAddress;
  m_target = target;
  // A null socket leaves the local address empty, and RunChannel then falls through to
  // RunPortsMode, which throws because the request port was reset above.
  m_localAddress = socket ? SocketLocalName(socket->Get()) : NetAddress();
}

void StrellSshTunnelInitiator::SetPorts(const RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>>& portsRequest,
                                        const NetAddress& localAddress, const FwdEndpoint& origin,
                                        const NetAddress& listenAddress, const FwdEndpoint& target) {
  m_outPortsRequest = portsRequest;
  m_socket.Reset();
  m_readHandle.Reset();
  m_writeHandle.Reset();
  // There is no socket to ask in this mode, so the caller supplies the local address.
  m_localAddress = localAddress;
  m_origin = origin;
  m_listenAddress = listenAddress;
  m_target = target;
}

void StrellSshTunnelInitiator::SetHandles(const RefPtr<QtHandle>& readHandle, const RefPtr<QtHandle>& writeHandle,
                                          const FwdEndpoint& target) {
  m_readHandle = readHandle;
  m_writeHandle = writeHandle;
  m_socket.Reset();
  m_outPortsRequest.Reset();
  m_origin.Clear();
  m_listenAddress.Clear();
  m_localAddress.Clear();
  m_target = target;
}

RefPtr<QtBytes> StrellSshTunnelInitiator::EncodeOpenData() const {
  const basic_ncstring<WCHAR> host = m_target.m_address.ToText();
  const bool haveOrigin = m_origin.m_address.m_kind != NetAddress::kNone;
  const basic_ncstring<WCHAR> originHost = haveOrigin ? m_origin.m_address.ToText() : basic_ncstring<WCHAR>(u"127.0.0.1");
  uint32_t originPort = m_origin.m_address.m_port;
  if (!haveOrigin) {
    unsigned char r[2];
    Xe::InstanceRef().GenRandomBytes(r, 2);
    // Two random bytes form 0 to 65535, and the remainder keeps the port within its range. Bytes
    // 0x34 and 0x12 give 0x1234 = 4660, hence port 53812; 0xFF twice gives 65535 % 16382 = 7,
    // hence 49159.
    originPort = 49152 + (uint32_t(r[0]) | uint32_t(r[1]) << 8) % 16382;
  }
  // UTF-8 takes at most three bytes per UTF-16 unit.
  QtBytesEncodeContext ctx(16 + 3 * (host.size() + originHost.size()));
  // The field order is fixed by the SSH protocol. The 16 bytes of fixed room cover the two string
  // lengths and the two 32-bit ports; the chain stops at the first field that fails.
  if (!EncodeWStrAsUtf8(ctx, host.AsSeq()).ok || !EncodeWord32(ctx, m_target.m_address.m_port).ok ||
      !EncodeWStrAsUtf8(ctx, originHost.AsSeq()).ok || !EncodeWord32(ctx, originPort).ok) {
    basic_ncstring<WCHAR> text(u"StrellSshTunnelInitiator: error encoding channel open data: ");
    text.append(ctx.Join(u"- ", u"\n"));
    throw Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  return ctx.Bytes();
}

void StrellSshTunnelInitiator::RunChannel() {
  StrellCtlST* ctl = GetController();
  PutQuantum(m_outOpen, RefPtr<QtSshChannelOpen>(new QtSshChannelOpen(
                            RefPtrConst<QtStr>(new QtStr(m_channelType.AsSeq())),
                            RefPtrConst<QtBytes>(EncodeOpenData().Get()), GetNotifyInfo())));
  // Nothing local is wired before this answer: on a failure the function returns with no reader,
  // writer or child component made.
  RefPtr<Quantum> answer = ctl->WaitAnyOf2(&m_inOpenFailure, &m_inOpenCfm);
  if (RefPtr<QtSshChannelOpenFailure> f = answer.DynCast<QtSshChannelOpenFailure>()) {
    OnChannelOpenFailed(f);
    return;
  }
  OnChannelOpened();
  if (m_socket || m_readHandle || m_writeHandle) {
    Reader* reader = nullptr;
    Writer* writer = nullptr;
    CreateReaderWriter(writer, reader);
    if (m_socket) {
      WireSocket(m_socket, writer, reader);
      // The member is not needed after wiring, and resetting it leaves this component with no
      // reference of its own to the socket.
      m_socket.Reset();
    } else
      WireHandles(writer, reader);
    BypassTunnel(writer, reader);
    RejectChannelRequests();
    return;
  }
  RunPortsMode();
}

void StrellSshTunnelInitiator::WireHandles(Writer* writer, Reader* reader) {
  StrellCtlST* ctl = GetController();
  // A read takes up to 64 KiB of what the connection inside the tunnel has
  // written, so its packets leave as channel data of the peer's largest
  // packet size rather than cut at 16 KiB.
  auto* hr = new StrellHandleReader(0x10000);
  {
    StrellLinks l;
    l.Add(&hr->GetErrorOutPort(), &reader->m_inError);
    l.Add(&hr->m_dataOut, &reader->m_inBytes);
    l.Add(&hr->m_eofOut, &reader->m_inEof);
    // The controller owns the handle reader from here on; hr is used afterwards only to reach its
    // input port.
    ctl->AddComponent(OwnPtr<StrellComponent>(hr), SeqPtr<WCHAR>(u"handleReader"), l, ComponentRole::Dependent);
  }
  auto* hw = new TunnelHandleWriter;
  // A smaller room here would cap the gathered write below the 256 KiB its constructor allows.
  hw->m_bytesIn.SetByteRoom(0x40000);
  {
    StrellLinks l;
    l.Add(&hw->GetErrorOutPort(), &writer->m_inError);
    l.Add(&writer->m_outBytes, &hw->m_bytesIn);
    l.Add(&writer->m_outEof, &hw->m_eofIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(hw), SeqPtr<WCHAR>(u"handleWriter"), l, ComponentRole::Dependent);
  }
  // The handles are delivered last, when the data, end-of-file and error links exist, so nothing
  // the two components produce can come before its link.
  ctl->Deliver(&hr->m_handleIn, RefPtr<Quantum>(m_readHandle.Get()));
  ctl->Deliver(&hw->m_handleIn, RefPtr<Quantum>(m_writeHandle.Get()));
  m_readHandle.Reset();
  m_writeHandle.Reset();
}

void StrellSshTunnelInitiator::RunPortsMode() {
  if (!m_outPortsRequest)
    throw Exit(ErrCls::Strell, 0, u"StrellSshTunnelInitiator: The channel has not been initialized properly");
  // The reply ports must exist before the question goes out, because the partner's answer arrives
  // through them.
  PartnerPorts<QtSshTunnelInitiatorPortsReply> p(this);
  RefPtr<Quantum> answer =
      AskPartner(m_outPortsRequest, RefPtr<QtSshTunnelInitiatorPorts>(new QtSshTunnelInitiatorPorts), p);
  if (RefPtr<QtError> e = answer.DynCast<QtError>()) {
    OnPortsError(e);
    // The server has already confirmed the channel, so it can no longer be refused and has to be
    // closed.
    PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
    return;
  }
  RefPtr<QtSshTunnelInitiatorPortsReply> reply = answer.DynCast<QtSshTunnelInitiatorPortsReply>();
  OnPortsReply();
  Reader* reader = nullptr;
  Writer* writer = nullptr;
  CreateReaderWriter(writer, reader);
  WirePartner(p, *reply.Get(), writer, reader);
  RejectChannelRequests();
}
