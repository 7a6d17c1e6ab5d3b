/*
 * Sets up the components behind one FTP control connection and shares its single SFTP channel
 * between commands and data transfers. RunChannel creates the control and router children, links
 * their ports to the channel's and then runs the channel. SFTP requests from both sources pass
 * through the router, which gives them ids and holds early replies back until those before them
 * are delivered. Callers can therefore match replies by order alone. AddSocketPair attaches a
 * reader and a writer to one socket for whichever component is executing.
 */
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"

#include <deque>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "ssh/client/StrellSftpClient.h"
#include "ssh/transport/StrellSshPeer.h"

// --- session component ---------------------------------------------------------------------------

namespace {

// Takes the settings from the argument because the channel base is constructed before
// StrellFtpBridgeCommon, so the object's own m_settings does not exist yet.
RefPtr<QtStr> CommandOf(const StrellFtpBridgeCommon& common) {
  return RefPtr<QtStr>(new QtStr(common.m_settings->m_sftpCommand.AsSeq()));
}

}  // namespace

StrellFtpBridge::StrellFtpBridge(const StrellFtpBridgeCommon& common)
    : StrellSftpChannel(common.m_activityTracker, CommandOf(common), kAbandonTolerant),
      StrellFtpBridgeCommon(common) {}

StrellFtpBridge::~StrellFtpBridge() = default;

void StrellFtpBridge::RunChannel() {
  StrellCtlST& ctl = *GetController();
  // The server's identity, read by the children before they ever run.
  Setup& setup = StrellFtpBridgeCommon::m_setup.GetRef();
  // Two bases have a member called m_setup, hence the qualified names. Without a server version,
  // both fields set here keep their earlier values.
  if (StrellSshChannel::m_setup && StrellSshChannel::m_setup->m_remoteVersionUnsanitized) {
    const RefPtrConst<QtStr>& v = StrellSshChannel::m_setup->m_remoteVersionUnsanitized;
    setup.m_remoteVersion = v;
    setup.m_serverIsGxsSshd = StrellSsh::IsGxsSshd(StrellSsh::IdentifyPeerSoftware(v->AsSeq()));
  }

  // The raw pointers are kept because AddComponent takes the ownership, while the links below
  // still need the port addresses of both children.
  auto* control = new FtpControl(*this);
  auto* router = new SftpRouter;
  ctl.AddComponent(OwnPtr<StrellComponent>(control), u"ftpControl", StrellLinks(), ComponentRole::Dependent);
  ctl.AddComponent(OwnPtr<StrellComponent>(router), u"sftpRouter", StrellLinks(), ComponentRole::Dependent);
  // The control connection's failures go wherever the channel's go.
  ctl.LinkOutPort(&control->GetErrorOutPort(), &GetErrorOutPort());

  StrellLinks l;
  l.Add(&GetErrorOutPort(), &control->m_channelError);
  l.Add(&m_outClientOpenCfm, &control->m_channelOpenCfm);
  l.Add(&m_outClientOpenFailure, &control->m_channelOpenFailure);
  l.Add(&m_outClientResponse, &control->m_channelResponse);
  l.Add(&m_outClientResponseFailure, &control->m_channelResponseFailure);
  l.Add(&m_outClientEofEx, &control->m_channelEof);
  l.Add(&m_outClientCloseEx, &control->m_channelClose);
  // Incoming packets go to the router, not to the control component, and requests reach the
  // channel through the router too, so one counter supplies all ids. Transfer replies get no link
  // here; the router makes it when a reply port arrives.
  l.Add(&m_outClientPacket, &router->m_inSftpReply);
  l.Add(&router->GetErrorOutPort(), &m_inClientError);
  l.Add(&router->m_outSftpRequest, &m_inClientPacket);
  l.Add(&router->m_outControlReply, &control->m_sftpReplies);
  l.Add(&control->m_sessionEnd, &m_inClientEof);
  l.Add(&control->m_sftpRequests, &router->m_inControlRequest);
  l.Add(&control->m_transferSftpRequests, &router->m_inTransferRequest);
  l.Add(&control->m_transferReplyPorts, &router->m_inReplyPort);
  ctl.AddLinks(l);

  // Comes last so that the children and their links are in place before the channel runs.
  StrellSftpChannel::RunChannel();
}

void StrellFtpBridge::AddSocketPair(StrellCtlST& ctl, const RefPtr<QtSocket>& socket, InPort& readerError,
                                    InPort& bytesIn, InPort& eofIn, InPort& writerError, OutPort& bytesOut,
                                    OutPort& eofOut) {
  auto* reader = new StrellSocketReader;
  {
    StrellLinks l;
    l.Add(&reader->GetErrorOutPort(), &readerError);
    l.Add(&reader->m_dataOut, &bytesIn);
    l.Add(&reader->m_eofOut, &eofIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(reader), u"reader", l, ComponentRole::Dependent);
  }
  auto* writer = new StrellSocketWriter;
  writer->SetOrphanMode(OrphanMode::ExitImmediately);
  {
    StrellLinks l;
    l.Add(&writer->GetErrorOutPort(), &writerError);
    l.Add(&bytesOut, &writer->m_dataIn);
    l.Add(&eofOut, &writer->m_eofIn);
    // A second link from the reader's error port, besides the caller's; the reader must therefore
    // be created before the writer.
    l.Add(&reader->GetErrorOutPort(), &writer->m_errorIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(writer), u"writer", l, ComponentRole::Dependent);
  }
  ctl.Deliver(&reader->m_socketIn, RefPtr<Quantum>(socket.Get()));
  ctl.Deliver(&writer->m_socketIn, RefPtr<Quantum>(socket.Get()));
}

// --- router --------------------------------------------------------------------------------------

StrellFtpBridge::SftpRouter::SftpRouter()
    : m_inSftpReply(this),
      m_inControlRequest(this),
      m_inTransferRequest(this),
      m_inReplyPort(this),
      m_outSftpRequest(this),
      m_outControlReply(this),
      m_outTransferReply(this) {}

void StrellFtpBridge::SftpRouter::Run() {
  StrellCtlST& ctl = *GetController();
  struct Pending {
    uint32_t id;
    uint8_t type;
    bool toControl;
    bool toReplyPort;
    RefPtr<QtSftpPacket> reply;
  };
  std::deque<Pending> pending;
  // Wraps after 4294967295, which is harmless to matching because at most kMaxPending ids are in
  // use at once.
  uint32_t nextId = 0;
  InPort* requests[3] = {&m_inControlRequest, &m_inTransferRequest, &m_inReplyPort};
  InPort* replies = &m_inSftpReply;
  const datavect<InPort*>& all = GetInPorts();

  for (;;) {
    // 1. Collect the replies that are there.
    for (;;) {
      for (;;) {
        RefPtr<Quantum> q = ctl.GetQuantum(&replies, 1);
        if (!q) break;
        RefPtr<QtSftpPacket> packet(q.DynCast<QtSftpPacket>());
        Pending* entry = nullptr;
        for (Pending& p : pending)
          if (p.id == packet->m_id) {
            entry = &p;
            break;
          }
        // Covers an id not in the queue, which includes one already delivered, and a second reply
        // to a request still waiting its turn.
        if (!entry || entry->reply)
          throw Exit(ErrCls::Strell, 0, u"StrellFtpBridge.SftpRouter: Invalid SFTP packet ID received");
        switch (CheckSftpReplyType(entry->type, static_cast<uint32_t>(packet->m_type))) {
          case 0:
            break;
          case 1:
            throw Exit(ErrCls::Strell, 0, u"StrellFtpBridge.SftpRouter: Unexpected SFTP response packet received");
          default:
            throw Exit(ErrCls::Strell, 0, u"StrellFtpBridge.SftpRouter: Unrecognized SFTP response packet received");
        }
        entry->reply = packet;
      }
      // 2.-4. Deliver in order; a put may let others run, so look for new
      // replies again when a controller pass began meanwhile.
      ctl.TestAndClearFlag();
      // If requests 7 and 8 are out and 8 is answered first, its reply stays in its entry until 7
      // is answered; then both leave in this loop. An entry with neither flag set is removed and
      // its reply dropped.
      while (!pending.empty() && pending.front().reply) {
        Pending front = static_cast<Pending&&>(pending.front());
        pending.pop_front();
        if (front.toControl)
          PutQuantum(m_outControlReply, front.reply);
        else if (front.toReplyPort)
          PutQuantum(m_outTransferReply, front.reply);
      }
      if (!ctl.TestAndClearFlag()) break;
    }

    // 5. New input while fewer than the limit are pending.
    if (pending.size() >= kMaxPending) {
      // At the limit just a reply can make progress, so new requests stay in their ports until the
      // front entry is delivered.
      ctl.WaitInPort(&replies, 1);
      continue;
    }
    uint64_t index = 0;
    RefPtr<Quantum> q = ctl.GetQuantum(requests, 3, &index);
    if (!q) {
      ctl.WaitInPort(all);
      continue;
    }
    if (index == 2) {
      auto* port = q.DynCast<QtOutPort<QtSftpPacket>>();
      // The old links must go first, or the previous transfer would receive the new one's replies.
      // Pending entries lose their target below but stay queued, since their replies will still
      // arrive and must find their id.
      ctl.RemoveOutPort(&m_outTransferReply);
      StrellLinks l;
      for (uint64_t i = 0; i < port->Size(); ++i) l.Add(&m_outTransferReply, port->At(i));
      ctl.AddLinks(l);
      // Replies still due to earlier reply ports are dropped.
      for (Pending& p : pending) p.toReplyPort = false;
      continue;
    }
    RefPtr<QtSftpPacket> request(q.DynCast<QtSftpPacket>());
    Pending entry{nextId, static_cast<uint8_t>(request->m_type), index == 0, index == 1, RefPtr<QtSftpPacket>()};
    // Queued before the request is sent: the put may let others run, and the reply needs an entry
    // to match.
    pending.push_back(static_cast<Pending&&>(entry));
    RefPtr<QtSftpPacket> out(new QtSftpPacket);
    out->m_id = nextId++;
    out->m_type = request->m_type;
    out->m_content = request->m_content;
    PutQuantum(m_outSftpRequest, out);
  }
}

// Clears the address and overwrites the pattern's characters before their memory is released. The
// handle and directory path are counted references that others may share, so they are released
// unchanged.
StrellFtpBridgeTransferInstr::~StrellFtpBridgeTransferInstr() {
  m_address.Clear();
  for (uint64_t i = 0; i < m_pattern.size(); ++i) m_pattern[i] = 0;
}
