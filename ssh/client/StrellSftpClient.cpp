/*
 * Joins request objects queued by callers to the SFTP channel. The channel starts two helper
 * components: the source takes operations from the shared exchange, gives each a packet id, enters
 * it in a map and sends it; the sink takes the channel's notifications and replies, finds the
 * operation by id, checks the reply's type and wakes the waiter. The exchange and the map each
 * have a lock; where both are held, the exchange's is taken first. When source or sink goes away,
 * the operations still open are completed as lost, so that their waiters do not hang.
 */
#include "ssh/client/StrellSftpClient.h"

#include <cstring>

#include "base/TextConv.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "sftp/messages/QtSftpExtended.h"
#include "sftp/messages/QtSftpInit.h"
#include "sftp/messages/QtSftpStatus.h"
#include "sftp/messages/QtSftpVersion.h"
#include "ssh/transport/StrellSshPeer.h"

using SshClient::Sftp::Op;
using SshClient::Sftp::Session;

namespace {

constexpr const WCHAR* kClosed = u"StrellSftpClient: SFTP channel has closed";

[[noreturn]] void Fail(SeqPtr<WCHAR> text) { throw StrellComponent::Exit(ErrCls::Strell, 0, text); }

// The lengths are compared first, so memcmp stays within both texts and a mere prefix does not
// match.
bool Is(SeqPtr<char> a, const char* b) {
  const uint64_t n = std::strlen(b);
  return a.size() == n && std::memcmp(a.data(), b, n) == 0;
}

}  // namespace

// --- reply check ---------------------------------------------------------------------

uint32_t CheckSftpReplyType(uint32_t requestType, uint32_t replyType) {
  // Status is accepted for every request, since it can report the failure of any of them. An
  // extended request passes here with several reply types, and Complete narrows that down by the
  // extension's name. A type outside the list is unrecognized, not unexpected, which gives a
  // different error text.
  switch (replyType) {
    case kSftpVersion:
      return requestType == kSftpInit ? kSftpReplyExpected : kSftpReplyUnexpected;
    case kSftpStatus:
      return kSftpReplyExpected;
    case kSftpHandle:
      return requestType == kSftpOpen || requestType == kSftpOpenDir || requestType == kSftpExtended
                 ? kSftpReplyExpected
                 : kSftpReplyUnexpected;
    case kSftpData:
      return requestType == kSftpRead || requestType == kSftpExtended ? kSftpReplyExpected : kSftpReplyUnexpected;
    case kSftpNames:
      return requestType == kSftpReadDir || requestType == kSftpRealPath || requestType == kSftpReadLink ||
                     requestType == kSftpExtended
                 ? kSftpReplyExpected
                 : kSftpReplyUnexpected;
    case kSftpAttrs:
      return requestType == kSftpLStat || requestType == kSftpFStat || requestType == kSftpStat ||
                     requestType == kSftpExtended
                 ? kSftpReplyExpected
                 : kSftpReplyUnexpected;
    case kSftpExtendedReply:
      return requestType == kSftpExtended ? kSftpReplyExpected : kSftpReplyUnexpected;
    default:
      return kSftpReplyUnrecognized;
  }
}

// Strict for the extensions it knows and lenient for others: "copy-data" answered with an extended
// reply is unexpected, while a name outside the list accepts whatever the type check let through.
// A newly supported extension with its own reply form needs an entry in the matching test above
// the list as well.
uint32_t CheckSftpExtendedReply(SeqPtr<char> extension, uint32_t replyType) {
  if (replyType == kSftpStatus) return kSftpReplyExpected;
  if (replyType == kSftpNames && Is(extension, "home-directory")) return kSftpReplyExpected;
  if (replyType == kSftpExtendedReply &&
      (Is(extension, "check-file-handle") || Is(extension, "check-file-name") || Is(extension, "space-available") ||
       Is(extension, "statvfs@openssh.com") || Is(extension, "fstatvfs@openssh.com")))
    return kSftpReplyExpected;
  static const char* const kKnown[] = {"text-seek",          "check-file-handle",   "check-file-name",
                                       "space-available",    "home-directory",      "copy-file",
                                       "copy-data",          "posix-rename@openssh.com", "statvfs@openssh.com",
                                       "fstatvfs@openssh.com", "hardlink@openssh.com", "fsync@openssh.com"};
  for (const char* k : kKnown)
    if (Is(extension, k)) return kSftpReplyUnexpected;
  return kSftpReplyExpected;
}

// --- factory and client --------------------------------------------------------------

StrellSftpClient::Factory::Factory(const RefPtr<SshClient::ActivityTracker>& tracker,
                                   const RefPtr<Session::Exchange>& exchange,
                                   const RefPtr<Session::Callbacks>& callbacks, const RefPtr<QtStr>& command,
                                   uint32_t flags)
    : m_tracker(tracker),
      m_exchange(exchange),
      m_callbacks(callbacks),
      m_command(command),
      m_askVersion3((flags & kAskVersion3) != 0),
      m_trackActivity((flags & kTrackActivity) != 0) {}

// The callbacks are still here only if no channel took them over, in which case the end is
// reported from here.
StrellSftpClient::Factory::~Factory() {
  if (m_callbacks) m_callbacks->OnEnded();
}

OwnPtr<StrellComponent> StrellSftpClient::Factory::CreateChannel() {
  return OwnPtr<StrellComponent>(new StrellSftpClient(*this));
}

// Moves the callbacks out of the factory, so a factory serves one channel. The exchange is held
// twice: RunChannel gives up m_exchange, but OnServerBytes needs m_arrivals for as long as the
// channel runs.
StrellSftpClient::StrellSftpClient(Factory& f)
    : StrellSftpChannel(f.m_tracker, f.m_command, f.m_trackActivity ? uint32_t(StrellSftpChannel::kTrackActivity) : 0u),
      m_arrivals(f.m_exchange),
      m_replyBytes(new ReplyBytes),
      m_exchange(f.m_exchange),
      m_callbacks(f.m_callbacks),
      m_askVersion3(f.m_askVersion3) {
  f.m_callbacks.Reset();
}

// Covers a channel that ends before RunChannel has handed the callbacks to the sink; after that
// the sink reports the end.
StrellSftpClient::~StrellSftpClient() {
  if (m_callbacks) m_callbacks->OnEnded();
}

// Builds both helpers and their links before the base class runs, so that its first notification
// already has a receiver.
void StrellSftpClient::RunChannel() {
  StrellCtlST* ctl = GetController();
  {
    // The source reads this text under the same lock when it picks the protocol version. It is
    // null when the server's version is not known.
    CsLock lock(m_exchange->m_lock);
    m_exchange->m_serverVersionText =
        m_setup && m_setup->m_remoteVersionUnsanitized
            ? RefPtr<QtStr>(new QtStr(m_setup->m_remoteVersionUnsanitized->AsSeq()))
            : RefPtr<QtStr>();
  }
  RefPtr<Map> map(new Map(m_exchange));
  Source* source = new Source(map, m_exchange, m_askVersion3);
  Sink* sink = new Sink(map, m_exchange, m_callbacks, m_replyBytes);
  // The source's end ends the channel (it cannot live without a link on
  // its error port); the channel's end orphans the source.
  StrellLinks sourceLinks;
  sourceLinks.Add(&source->GetErrorOutPort(), &m_inClientError);
  sourceLinks.Add(&source->m_outEof, &m_inClientEof);
  sourceLinks.Add(&source->m_outPacket, &m_inClientPacket);
  ctl->AddComponent(OwnPtr<StrellComponent>(source), u"Source", sourceLinks, ComponentRole::Dependent);
  StrellLinks sinkLinks;
  sinkLinks.Add(&m_outClientOpenCfm, &sink->m_inOpenCfm);
  sinkLinks.Add(&m_outClientOpenFailure, &sink->m_inOpenFailure);
  sinkLinks.Add(&m_outClientResponse, &sink->m_inResponse);
  sinkLinks.Add(&m_outClientResponseFailure, &sink->m_inResponseFailure);
  sinkLinks.Add(&m_outClientEofEx, &sink->m_inEofEx);
  sinkLinks.Add(&m_outClientCloseEx, &sink->m_inCloseEx);
  sinkLinks.Add(&m_outClientEof, &sink->m_inEof);
  sinkLinks.Add(&m_outClientPacket, &sink->m_inPacket);
  sinkLinks.Add(&m_outClientBytes, &sink->m_inBytes);
  ctl->AddComponent(OwnPtr<StrellComponent>(sink), u"Sink", sinkLinks, ComponentRole::Dependent);
  // A failure of the sink, such as a reply with a wrong id, leaves through the channel's own error
  // port.
  ctl->LinkOutPort(&sink->GetErrorOutPort(), &GetErrorOutPort());
  // The helpers hold their own references from here on. Clearing m_callbacks also keeps the
  // destructor from reporting an end that the sink reports.
  m_exchange.Reset();
  m_callbacks.Reset();
  StrellSftpChannel::RunChannel();
}

void StrellSftpClient::OnServerBytes(uint64_t bytes) {
  // A running total that orders no other data, so relaxed ordering is enough.
  if (m_arrivals) m_arrivals->m_arrivedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Adds one count per reply, in the order the replies go out; Sink::Complete takes them off at the
// front. Replies of 17 and 4009 bytes queue 17, 4009, and the first Complete gets 17.
void StrellSftpClient::OnServerReply(uint32_t, uint64_t bytes) { m_replyBytes->push_back(bytes); }

// --- source ----------------------------------------------------------------------------

StrellSftpClient::Source::Source(const RefPtr<Map>& map, const RefPtr<Session::Exchange>& exchange,
                                 bool askVersion3)
    : m_outEof(this), m_outPacket(this), m_map(map), m_exchange(exchange), m_askVersion3(askVersion3) {}

// Marks the exchange closed before emptying the queue. The lock is released around each completion
// and the queue is tested again after re-entry. Nothing may be thrown out of a destructor, hence
// the catch.
StrellSftpClient::Source::~Source() {
  try {
    Session::Exchange& x = m_exchange.GetRef();
    x.m_lock.Enter();
    x.m_closed = true;
    while (!x.m_queue.empty()) {
      RefPtr<Op> op = x.m_queue.front();
      x.m_queue.pop_front();
      x.m_lock.Leave();
      if (op) Session::CompleteLost(op.GetRef(), kClosed);
      x.m_lock.Enter();
    }
    x.m_lock.Leave();
  } catch (...) {
  }
}

// Sends Init, then sleeps until the exchange's event is set, sends what is queued, and repeats
// until a stop is asked for. Returning puts an end of file on the channel's client side, which
// closes the channel.
void StrellSftpClient::Source::Run() {
  StrellCtlST* ctl = GetController();
  Session::Exchange& x = m_exchange.GetRef();
  Map& map = m_map.GetRef();

  RefPtr<QtSftpInit> init(new QtSftpInit);
  init->m_version = 6;
  bool v3 = m_askVersion3;
  // Version 3 is offered when the caller asks for it or when the server identifies itself as
  // mod_sftp; other servers are offered 6.
  if (!v3) {
    CsLock lock(x.m_lock);
    v3 = StrellSsh::IdentifyPeer(x.m_serverVersionText).m_product == StrellSsh::kProductModSftp;
  }
  if (v3) init->m_version = 3;
  {
    RefPtr<QtSftpPacket> p(new QtSftpPacket);
    // Init is not entered in the map, and on the wire it has a version where requests have an id,
    // so the first operation can use id 0 as well.
    p->m_id = 0;
    p->m_type = kSftpInit;
    p->m_content = RefPtr<QuantumS>(init.Get());
    PutQuantum(m_outPacket, p);
  }

  uint32_t counter = 0;
  for (;;) {
    // The wait object is registered anew in each round; with no ports given, the event is what
    // this wait is for.
    ctl->AddWaitObject(x.m_event->Get(), SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
    x.m_lock.Enter();
    map.m_lock.Enter();
    // Tells the catch block whether the two locks are held, as PutQuantum below runs, and may
    // throw, without them.
    bool stop = false, locked = true;
    try {
      while (!x.m_queue.empty()) {
        uint32_t id = counter;
        uint64_t tried = 0;
        // Skips ids still in flight: with counter 5 and ids 5 and 6 in use, 7 is taken and the
        // counter becomes 8. The id wraps from 4294967295 to 0, and after 4294967296 tries each
        // value has been seen in use.
        while (map.m_ops.count(id)) {
          ++id;
          if (++tried == 0x100000000ull) Fail(u"StrellSftpClient: failed to allocate a free SFTP packet ID");
        }
        RefPtr<Op> op = x.m_queue.front();
        x.m_queue.pop_front();
        RefPtr<QtSftpPacket> p(new QtSftpPacket);
        p->m_id = id;
        p->m_type = static_cast<SftpPacketType>(op->GetRequestType());
        p->m_content = op->GetRequest();
        // Entered before the packet is sent, so a quick reply finds its operation.
        map.Add(id, op);
        // The usual case sends without giving up the locks. If the port cannot take the packet
        // now, both are released for the waiting put, so that the sink can still take replies from
        // the map and callers can reach the exchange.
        if (!ctl->TryPutQuantum(&m_outPacket, RefPtr<Quantum>(p.Get()))) {
          map.m_lock.Leave();
          x.m_lock.Leave();
          locked = false;
          PutQuantum(m_outPacket, p);
          x.m_lock.Enter();
          map.m_lock.Enter();
          locked = true;
        }
        counter = id + 1;
      }
      // Reset while the lock is held and the queue is empty. After the lock's release it could
      // wipe out the signal for an operation queued in between, which would then lie unsent.
      if (!ResetEvent(x.m_event->Get())) throw WinApiError(u"ResetEvent()", GetLastError());
      // Read after the queue has been emptied, so operations queued ahead of a stop are still
      // sent.
      stop = x.m_stop;
    } catch (...) {
      if (locked) {
        map.m_lock.Leave();
        x.m_lock.Leave();
      }
      throw;
    }
    if (stop) {
      // Set under the same hold of the lock that saw the queue empty, so no operation can slip in
      // between that look and the closing.
      x.m_closed = true;
      map.m_lock.Leave();
      x.m_lock.Leave();
      break;
    }
    map.m_lock.Leave();
    x.m_lock.Leave();
  }
  PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
}

// --- sink ------------------------------------------------------------------------------

StrellSftpClient::Sink::Sink(const RefPtr<Map>& map, const RefPtr<Session::Exchange>& exchange,
                             const RefPtr<Session::Callbacks>& callbacks, const RefPtr<ReplyBytes>& replyBytes)
    : m_inOpenCfm(this),
      m_inOpenFailure(this),
      m_inResponse(this),
      m_inResponseFailure(this),
      m_inEofEx(this),
      m_inCloseEx(this),
      m_inEof(this),
      m_inPacket(this),
      m_inBytes(this),
      m_map(map),
      m_exchange(exchange),
      m_callbacks(callbacks),
      m_replyBytes(replyBytes) {}

// Runs however the sink ends, by return or by exception. The operations are collected first and
// completed afterwards, and the end is reported last, when they have all been dealt with.
StrellSftpClient::Sink::~Sink() {
  try {
    // Nothing sent can be answered once the sink has gone (the channel
    // ended, or the server broke the protocol: a reply to no request, one
    // of the wrong kind): what is queued or in flight fails now, later
    // sends at once, and the source ends.
    std::vector<RefPtr<Op>> ops;
    Session::CloseExchange(m_exchange.GetRef(), ops);
    for (RefPtr<Op>& op : ops)
      if (op) Session::CompleteLost(op.GetRef(), kClosed);
    if (m_callbacks) m_callbacks->OnEnded();
  } catch (...) {
  }
}

// Follows the channel's stages in order: the open, the request, then packets. Each way the channel
// can end has its own callback, except the end that the client side asked for, which returns
// silently.
void StrellSftpClient::Sink::Run() {
  StrellCtlST* ctl = GetController();
  Session::Callbacks& cb = m_callbacks.GetRef();
  {
    InPort* ins[2] = {&m_inOpenCfm, &m_inOpenFailure};
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 2);
    if (RefPtr<QtSshChannelOpenFailure> f = q.DynCast<QtSshChannelOpenFailure>()) {
      cb.OnChannelOpenFailed(f);
      return;
    }
    cb.OnChannelOpened();
  }
  {
    InPort* ins[4] = {&m_inResponse, &m_inResponseFailure, &m_inEofEx, &m_inCloseEx};
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 4);
    if (RefPtr<QtSshChannelEofEx> e = q.DynCast<QtSshChannelEofEx>()) {
      cb.OnChannelEof(e->m_channelStdErr);
      return;
    }
    if (RefPtr<QtSshChannelCloseEx> c = q.DynCast<QtSshChannelCloseEx>()) {
      cb.OnChannelClosed(c->m_channelStdErr);
      return;
    }
    if (RefPtr<QtSshResponseFailure> f = q.DynCast<QtSshResponseFailure>()) {
      cb.OnRequestFailed(f);
      return;
    }
    cb.OnRequestAccepted();
  }
  bool versionSeen = false;
  InPort* ins[5] = {&m_inPacket, &m_inEofEx, &m_inCloseEx, &m_inEof, &m_inBytes};
  for (;;) {
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 5);
    if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) {
      // Arrives only when the server wrote text ahead of the SFTP stream.
      cb.OnStarted(b);
    } else if (RefPtr<QtSshChannelEofEx> e = q.DynCast<QtSshChannelEofEx>()) {
      cb.OnChannelEof(e->m_channelStdErr);
      return;
    } else if (RefPtr<QtSshChannelCloseEx> c = q.DynCast<QtSshChannelCloseEx>()) {
      cb.OnChannelClosed(c->m_channelStdErr);
      return;
    } else if (q.DynCast<QtEof>()) {
      return;
    } else if (RefPtr<QtSftpPacket> p = q.DynCast<QtSftpPacket>()) {
      if (!versionSeen) {
        // Even a Status is refused as the first packet, as no operation can be waiting for it
        // under a known version.
        if (p->m_type != kSftpVersion)
          Fail(u"StrellSftpClient: unexpected SFTP packet received - expecting Version packet");
        versionSeen = true;
        {
          CsLock lock(m_exchange->m_lock);
          // Set before the callback, so code run from OnVersion finds the session marked as
          // started.
          m_exchange->m_started = true;
        }
        cb.OnVersion(RefPtr<QtSftpVersion>(QtSftpVersion::Cast(p->m_content)));
      } else {
        // Complete must not see a Version packet: the channel notes no byte count for one, so it
        // would use up the count of another reply.
        if (p->m_type == kSftpVersion) Fail(u"StrellSftpClient: an SFTP Version packet has already been received");
        Complete(p);
      }
    }
  }
}

// Matches one reply to its operation and wakes the waiter. A reply that fits no operation, or is
// of the wrong kind, ends the sink and with it the session.
void StrellSftpClient::Sink::Complete(const RefPtr<QtSftpPacket>& p) {
  // The bytes the reply took in the server's stream, noted by the channel
  // as it handed the reply on, in the same order.
  uint64_t bytes = 0;
  // Taken off before any check, to stay in step with the replies. A reply the channel made itself
  // has an entry of 0.
  if (!m_replyBytes->empty()) {
    bytes = m_replyBytes->front();
    m_replyBytes->pop_front();
  }
  RefPtr<Op> op;
  bool oldest = false;
  {
    Map& map = m_map.GetRef();
    CsLock lock(map.m_lock);
    // Take removes the operation, so from here on this method alone must complete it: the sink's
    // destructor no longer finds it in the map.
    op = map.Take(p->m_id, oldest);
  }
  if (!op) Fail(u"StrellSftpClient: invalid SFTP packet ID received");
  const uint32_t requestType = op->GetRequestType();
  const uint32_t replyType = p->m_type;
  uint32_t check = CheckSftpReplyType(requestType, replyType);
  if (check == kSftpReplyExpected && requestType == kSftpExtended) {
    basic_ncstring<char> name;
    const QtSftpExtended* ext = QtSftpExtended::Cast(op->GetRequest());
    // When the extension's name is absent or does not convert, the result of the general type
    // check stands.
    if (ext && ext->m_request && Utf16ToUtf8(ext->m_request->AsSeq(), name))
      check = CheckSftpExtendedReply(name.AsSeq(), replyType);
  }
  if (check != kSftpReplyExpected) {
    // The operation is out of the map already: it completes here, so that
    // its waiter does not wait for ever, before the sink ends.
    const SeqPtr<WCHAR> text = check == kSftpReplyUnexpected
                                   ? SeqPtr<WCHAR>(u"StrellSftpClient: unexpected SFTP response packet received")
                                   : SeqPtr<WCHAR>(u"StrellSftpClient: unrecognized SFTP response packet received");
    Session::CompleteLost(op.GetRef(), text);
    Fail(text);
  }
  // The reply is stored and the counters are updated before the signal, so the woken waiter finds
  // both in place.
  op->SetReply(replyType, p->m_content);
  // A reply to the oldest request waiting is the server's progress on the
  // requests still out; one to a later request is none for those before it.
  if (oldest)
    m_exchange->m_replies.fetch_add(1, std::memory_order_relaxed);
  else
    m_exchange->m_laterReplyBytes.fetch_add(bytes, std::memory_order_release);
  // Last step, because the waiter may go on as soon as it is signalled.
  op->Signal();
}
