/*
 * Multiplexes SSH channels and global requests over one packet stream (the connection protocol of
 * RFC 4254), as a component whose Run loop repeats one pass until an exception ends it. A pass
 * reads status ports, turns incoming packets into quanta queued in a channel's entry, moves quanta
 * between entries and channel components, and sends packets on a high and a low priority port. The
 * entry in m_channels carries a channel's state, windows, counters and queues through these steps.
 * PrepareWait then derives from the tables which inputs to stop, and Wait sleeps on the remaining
 * ports.
 */
#include "ssh/connection/StrellSshConnection.h"

#include <cstring>
#include <initializer_list>
#include <typeinfo>

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/QtBytesEncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshRequestHandler.h"
#include "ssh/messages/SshEnums.h"

namespace {

// Largest packet offered to the peer when a channel opens, 65536 bytes. A longer data message is
// still taken in, with one warning for the channel.
constexpr uint32_t kInMaxPacket = 0x10000;
constexpr uint32_t kRenciInMaxPacket = 0x8000;
// Floor for the packet size the peer declares. The sender subtracts 9 or 13 bytes of message
// header from that size, so a tiny value would leave little or no room for data.
constexpr uint32_t kMinOutMaxPacket = 1024;
// With flow control, the receive window target stays between 262144 and 4194304 bytes, whether it
// comes from the debug options or from the measured rate.
constexpr uint32_t kMinWindowTarget = 0x40000;
constexpr uint32_t kMaxWindowTarget = 0x400000;
// Limit for request names and channel types, in UTF-16 units after conversion; a longer one counts
// as a decoding error and ends the connection.
constexpr uint64_t kMaxNameChars = 507;
constexpr uint64_t kMaxLanguageChars = 255;
// A count of 1024 still passes; one more stops the input that feeds it.
constexpr uint64_t kPendingLimit = 1024;
// The largest send quota of a channel before the send rate is measured.
constexpr uint64_t kMaxStartChunk = 0x10000;
// Limit for the sum over the channels of what they have queued beyond kPerChannelQueued, taken
// separately for requests and responses.
constexpr uint64_t kQueuedLimit = 256;
// Bytes received beyond the offered windows, summed over the channels: above 32 MiB the connection
// stops reading packets until window adjustments bring the sum down.
constexpr uint64_t kOverrunLimit = 0x2000000;
// Queued requests or responses a channel may hold before it is throttled. In the sending direction
// its ports are no longer read; in the receiving direction the surplus counts towards
// kQueuedLimit.
constexpr uint16_t kPerChannelQueued = 32;
constexpr uint64_t kParentExitGraceMs = 3000;

// A 64-bit value has at most 20 decimal digits, so 24 units are enough for buf.
ncwstring Decimal(uint64_t v) {
  WCHAR buf[24];
  const uint64_t n = NumToWideText(v, buf, 10, 0, false);
  return ncwstring(SeqPtr<WCHAR>(buf, n));
}

ncwstring Cat(std::initializer_list<SeqPtr<WCHAR>> parts) {
  ncwstring t;
  for (SeqPtr<WCHAR> p : parts) t.append(p);
  return t;
}

// Ends the connection by exception, with the SSH disconnect reason for a protocol error as the
// code. Used for messages that cannot be decoded and for open replies that name a wrong channel;
// lesser slips of the peer are answered with a debug message instead.
[[noreturn]] void ProtocolError(std::initializer_list<SeqPtr<WCHAR>> parts) {
  throw StrellComponent::Exit(ErrCls::LocalSshDisconn, static_cast<uint64_t>(SshDisconnectReason::ProtocolError),
                              Cat(parts).AsSeq());
}

// Ends the connection by exception with the general error class and code 0. It serves broken
// internal rules and also the planned exit after the parent has gone.
[[noreturn]] void Internal(std::initializer_list<SeqPtr<WCHAR>> parts) {
  throw StrellComponent::Exit(ErrCls::Strell, 0, Cat(parts).AsSeq());
}

// Binary search, so upper and lower case differ. An empty needle is found in every text, even an
// empty one.
bool Contains(SeqPtr<WCHAR> hay, SeqPtr<WCHAR> needle) {
  if (needle.size() > hay.size()) return false;
  for (uint64_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::memcmp(hay.data() + i, needle.data(), needle.size() * sizeof(WCHAR)) == 0) return true;
  return false;
}

// A UTF-8 string of at most maxChars UTF-16 units after conversion.
bool ReadText(DecodeContext& ctx, ncwstring& out, uint64_t maxChars) {
  // A text over the limit gives the same false as a malformed one, so callers report both as a
  // decoding error.
  if (!DecodeWStrAsUtf8(ctx, out).ok) return false;
  return out.size() <= maxChars;
}

// A null reference gives an empty view, so callers need no null test of their own. The view does
// not own its bytes and must not outlive the object behind b.
SeqPtr<unsigned char> BytesOf(const RefPtrConst<QtBytes>& b) { return b ? b->GetData() : SeqPtr<unsigned char>(); }
SeqPtr<WCHAR> TextOf(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

RefPtr<QtStr> NewStr(SeqPtr<WCHAR> s) { return RefPtr<QtStr>(new QtStr(s)); }

// The rest of a packet after the decoder's position, as a view of the
// packet's bytes (no copy).
RefPtr<QtBytes> Rest(const QtSshInPacket& p, StaticDecodeContext& ctx) {
  const SeqPtr<unsigned char> all = BytesOf(p.m_data);
  const uint64_t at = ctx.Position();
  // Nothing left gives an empty QtBytes rather than null. The test also keeps the subtraction
  // below from running under zero.
  if (!p.m_data || at >= all.size()) return RefPtr<QtBytes>(new QtBytes);
  // The packet's bytes become the owner of the view, so they stay alive after the packet itself
  // has been released.
  RefPtr<QtBytes> owner(const_cast<QtBytes*>(p.m_data.Get()));
  return RefPtr<QtBytes>(new QtBytes(owner, SeqPtr<unsigned char>(all.data() + at, all.size() - at)));
}

// The payload of one outgoing message; a failure ends the connection with
// the encoder's messages.
class Payload {
 public:
  explicit Payload(uint64_t capacity = 64) : m_ctx(capacity) {}
  // The calls return the object so that fields can be chained; their order is the order of the
  // fields in the message.
  Payload& U32(uint32_t v) { return Check(EncodeWord32(m_ctx, v)); }
  Payload& Bool(bool v) { return Check(EncodeBoolean(m_ctx, v)); }
  Payload& Text(SeqPtr<WCHAR> s) { return Check(EncodeWStrAsUtf8(m_ctx, s)); }
  Payload& Raw(SeqPtr<unsigned char> b) { return b.empty() ? *this : Check(EncodeBytes(m_ctx, b.data(), b.size())); }
  const RefPtr<QtBytes>& Bytes() const { return m_ctx.Bytes(); }

 private:
  // Callers need no error test: the first failed field throws, so no partly built payload gets
  // sent.
  Payload& Check(CodecResult r) {
    if (!r.ok) throw StrellComponent::Exit(ErrCls::Strell, 0, m_ctx.Join(u"- ", u"\n").AsSeq());
    return *this;
  }
  QtBytesEncodeContext m_ctx;
};

// Null for a quantum of another type, which is how the queues tell their mixed contents apart. The
// result holds no reference: it is valid while q or another reference keeps the object.
template <class T>
T* As(const RefPtr<Quantum>& q) {
  return q.DynCast<T>();
}

}  // namespace

// --- records -------------------------------------------------------------------

StrellSshConnection::ChannelEntry::ChannelEntry(StrellComponent* owner, bool openedByPeer,
                                                RefPtrConst<QtStr> channelType)
    : m_inError(owner),
      m_inOpen(owner),
      m_inOpenCfm(owner),
      m_inOpenFailure(owner),
      m_inData(owner),
      m_inEof(owner),
      m_inClose(owner),
      m_inRequest(owner),
      m_inResponse(owner),
      m_inDebug(owner),
      m_inOptions(owner),
      m_outOpen(owner),
      m_outOpenCfm(owner),
      m_outOpenFailure(owner),
      m_outData(owner),
      m_outEof(owner),
      m_outClose(owner),
      m_outRequest(owner),
      m_outResponse(owner),
      m_openedByPeer(openedByPeer ? 1 : 0),
      m_channelType(channelType),
      m_state(openedByPeer ? OPENING : WAITOPEN),
      m_stats(new ChannelStats) {
  m_inRateMeter.Reset();
}

// A null name marks an entry that has no handler and holds just a finished reply; see
// SendGlobalReply.
StrellSshConnection::InRequestEntry::InRequestEntry(StrellComponent* owner, bool wantReply, RefPtrConst<QtStr> name)
    : m_inError(owner), m_inResponse(owner), m_outRequest(owner), m_wantReply(wantReply), m_name(name) {}

ncwstring StrellSshConnection::ChannelComponentName(uint32_t channelNr) {
  ncwstring n(u"channel_");
  n.append(Decimal(channelNr).AsSeq());
  return n;
}

ncwstring StrellSshConnection::RequestHandlerName(const InRequestEntry& entry) {
  if (!entry.m_name) Internal({u"StrellSshConnection: request handler entry without a request name"});
  ncwstring n(u"requestHandler_");
  n.append(entry.m_name->AsSeq());
  return n;
}

// --- component -----------------------------------------------------------------

StrellSshConnection::StrellSshConnection()
    : m_inLifeline(this, QuantaStore::kKeepNewest),
      m_inRemoteVersion(this, QuantaStore::kKeepNewest),
      m_inExtensions(this, QuantaStore::kKeepNewest),
      m_inUserAuthSuccess(this, QuantaStore::kKeepNewest),
      m_inEncoderStatus(this, QuantaStore::kKeepNewest),
      m_inBufferStatus(this, QuantaStore::kKeepNewest),
      m_inKeepAliveTrigger(this, QuantaStore::kKeepNewest),
      m_inSendRequest(this),
      m_inAddRequestHandlerFactory(this),
      m_inRemoveRequestHandlerFactory(this),
      m_inSendChannelOpen(this),
      m_inAddRemoteChannelFactory(this),
      m_inRemoveRemoteChannelFactory(this),
      m_inPacket(this),
      m_inDataRate(this, QuantaStore::kKeepNewest),
      m_inDebugOptions(this, QuantaStore::kKeepNewest),
      m_outPacketHigh(this),
      m_outPacketLow(this),
      m_outUnhandledPacket(this),
      m_outRequestHandlerError(this),
      m_outChannelError(this),
      m_outActivity(this),
      m_outNotifyChannelOpen(this),
      m_outNotifyChannelData(this),
      m_outNotifyChannelClose(this),
      m_outElevated(this) {}

StrellSshConnection::~StrellSshConnection() {
  // Entries hold ports registered with this component: they go first.
  m_channels.clear();
  m_inRequests.clear();
}

// Null for a number not in the table. The pointer stays good while other channels come and go, as
// the table owns its entries through unique_ptr, but not after RemoveChannelIfDone has erased this
// one.
StrellSshConnection::ChannelEntry* StrellSshConnection::FindChannel(uint32_t localNr) {
  auto it = m_channels.find(localNr);
  return it == m_channels.end() ? nullptr : it->second.get();
}

// There is no return: the loop is left by an exception, such as the one Wait throws after the
// parent's exit. The order of the steps matters, since packets taken in by HandleInPackets reach
// their channels in ProcessChannels of the same pass.
void StrellSshConnection::Run() {
  for (;;) {
    // Rebuilt on each pass. The lists must be empty before ServeInRequests, which adds handler
    // ports; ProcessChannels collects its ports in the entries, and PrepareWait merges them.
    m_waitIn.clear();
    m_waitStatus.clear();
    m_waitOut.clear();
    UpdateDataRate();
    CheckUserAuthSuccess();
    CheckEncoderStatus();
    CheckBufferStatus();
    SendKeepAlive();
    UpdateRequestHandlerFactories();
    UpdateRemoteChannelFactories();
    // The three stop flags come from PrepareWait of the previous pass, except where the user
    // authentication or encoder check above has just changed them.
    if (!m_stopSendRequests) SendGlobalRequests();
    if (!m_stopChannelOpens) StartLocalChannels();
    if (!m_stopReadingPackets) HandleInPackets();
    ServeInRequests();
    ProcessChannels();
    PrepareWait();
    // Comes after the work of the pass, so that a burst of packets yields one notice unless PutOut
    // had to send it earlier.
    NotifyActivity();
    CheckIdleTimeout();
    Wait();
  }
}

void StrellSshConnection::CheckUserAuthSuccess() {
  StrellCtlST* ctl = GetController();
  if (m_userAuthDone || !ctl->HasInput(&m_inUserAuthSuccess)) return;
  ctl->UnlinkAndClear(&m_inUserAuthSuccess);
  m_userAuthDone = true;
  InPort* in = &m_inExtensions;
  // This waits for the extensions, because m_flowControl has to be known before a channel is set
  // up with a window.
  RefPtr<QtSshExtensions> ext(ctl->WaitQuantum(&in, 1).DynCast<QtSshExtensions>());
  ctl->UnlinkAndClear(&m_inExtensions);
  // Without an extensions quantum flow control stays on.
  m_flowControl = !(ext && ext->m_noFlowControl);
  // Lets HandleInPackets run in this same pass rather than after the next PrepareWait.
  m_stopReadingPackets = false;
}

void StrellSshConnection::CheckEncoderStatus() {
  InPort* in = &m_inEncoderStatus;
  RefPtr<QtSshPacketEncoderStatus> s(GetController()->GetQuantum(&in, 1).DynCast<QtSshPacketEncoderStatus>());
  if (!s) return;
  m_higherLayersActive = s->m_higherLayersActive;
  if (!m_higherLayersActive) {
    // Takes effect in this pass, before SendGlobalRequests and StartLocalChannels run. The way
    // back goes through PrepareWait, which recomputes both flags.
    m_stopSendRequests = true;
    m_stopChannelOpens = true;
  }
}

// Called at the start of a pass and again by ProcessChannels just before sending, so that the send
// step works with the latest queue state. Without a new quantum the flags keep their values.
void StrellSshConnection::CheckBufferStatus() {
  InPort* in = &m_inBufferStatus;
  RefPtr<QtSshPacketBufferStatus> s(GetController()->GetQuantum(&in, 1).DynCast<QtSshPacketBufferStatus>());
  if (!s) return;
  m_lowPriorityQueueFull = s->m_higherLayersLowPriorityQueueFull;
  m_highPriorityQueueFull = s->m_higherLayersHighPriorityQueueFull;
}

void StrellSshConnection::UpdateRemoteChannelFactories() {
  StrellCtlST* ctl = GetController();
  InPort* ins[2] = {&m_inAddRemoteChannelFactory, &m_inRemoveRemoteChannelFactory};
  while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 2)) {
    if (QtSshAddRemoteChannelFactory* add = As<QtSshAddRemoteChannelFactory>(q)) {
      // Order counts: HandleChannelOpen takes the first factory in the list that accepts the open
      // request.
      m_remoteChannelFactories.push_back(add->m_factory);
    } else if (QtSshRemoveRemoteChannelFactory* rem = As<QtSshRemoveRemoteChannelFactory>(q)) {
      // Removal compares object identity, so a factory object that was added twice goes away
      // entirely with one removal.
      std::erase_if(m_remoteChannelFactories,
                    [&](const RefPtr<SshRemoteChannelFactory>& f) { return f.Get() == rem->m_factory.Get(); });
    } else {
      Internal({u"StrellSshConnection: unexpected remote channel factory quantum type"});
    }
  }
}

// Takes packets until the port is empty, without testing the stop flag again. The limits computed
// in PrepareWait therefore act from the next pass on.
void StrellSshConnection::HandleInPackets() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inPacket;
  while (RefPtr<QtSshInPacket> p = RefPtr<QtSshInPacket>(ctl->GetQuantum(&in, 1).DynCast<QtSshInPacket>())) {
    // These are the message numbers of the SSH connection protocol: 80 to 82 for global requests,
    // 90 to 92 for opening a channel, 93 to 100 for an existing one. The rest goes to
    // m_outUnhandledPacket.
    switch (static_cast<uint32_t>(p->m_type)) {
      case 80: HandleGlobalRequest(*p.Get()); break;
      case 81:
      case 82: HandleRequestReply(*p.Get()); break;
      case 90: HandleChannelOpen(*p.Get()); break;
      case 91:
      case 92: HandleChannelOpenReply(*p.Get()); break;
      case 93:
      case 94:
      case 95:
      case 96:
      case 97:
      case 98:
      case 99:
      case 100: HandleChannelMessage(*p.Get()); break;
      default: PutOut(m_outUnhandledPacket, p); break;
    }
  }
}

void StrellSshConnection::PrepareWait() {
  // Totals over the channels. They are taken after ProcessChannels, so they show what is left once
  // the channels have received what they could take.
  uint64_t overrun = 0, excessRequests = 0, excessResponses = 0, peerPending = 0, localPending = 0;
  for (auto& [nr, e] : m_channels) {
    m_waitIn.insert(m_waitIn.end(), e->m_inWaitPorts.begin(), e->m_inWaitPorts.end());
    m_waitOut.insert(m_waitOut.end(), e->m_outWaitPorts.begin(), e->m_outWaitPorts.end());
    overrun += e->m_inWindowOverrun;
    // Counts just the surplus: ten channels with 60 waiting requests give 10 * 28 = 280, which is
    // above 256 and stops reading, while ten with 32 give 0.
    if (e->m_inRequestsQueued > kPerChannelQueued) excessRequests += e->m_inRequestsQueued - kPerChannelQueued;
    if (e->m_inResponsesQueued > kPerChannelQueued) excessResponses += e->m_inResponsesQueued - kPerChannelQueued;
    // Channels that are not yet open, split by side. Too many opens from the peer stop packet
    // reading, too many local ones stop new local opens.
    if (e->m_state == WAITOPEN || e->m_state == OPENING) ++(e->m_openedByPeer ? peerPending : localPending);
  }
  // Stopping here holds back the peer's data, replies and window adjustments alike, since they
  // share one input port.
  m_stopReadingPackets = !m_userAuthDone || overrun > kOverrunLimit || excessRequests > kQueuedLimit ||
                         excessResponses > kQueuedLimit || peerPending > kPendingLimit ||
                         m_inRequests.size() > kPendingLimit;
  m_stopSendRequests = !m_userAuthDone || !m_higherLayersActive || m_outRequests.size() > kPendingLimit;
  m_stopChannelOpens = !m_userAuthDone || !m_higherLayersActive || localPending > kPendingLimit;

  // A status port is waited on while its news could lift a block; otherwise the checks at the
  // start of a pass pick changes up.
  if (!m_userAuthDone) m_waitStatus.push_back(&m_inUserAuthSuccess);
  if (!m_higherLayersActive) m_waitStatus.push_back(&m_inEncoderStatus);
  if (m_lowPriorityQueueFull || m_highPriorityQueueFull) m_waitStatus.push_back(&m_inBufferStatus);

  m_waitIn.push_back(&m_inKeepAliveTrigger);
  m_waitIn.push_back(&m_inAddRequestHandlerFactory);
  m_waitIn.push_back(&m_inRemoveRequestHandlerFactory);
  m_waitIn.push_back(&m_inAddRemoteChannelFactory);
  m_waitIn.push_back(&m_inRemoveRemoteChannelFactory);
  // A stopped input is left out of the wait list too; otherwise its waiting quantum would end the
  // wait at once and the loop would spin.
  if (!m_stopReadingPackets) m_waitIn.push_back(&m_inPacket);
  if (!m_stopSendRequests) m_waitIn.push_back(&m_inSendRequest);
  if (!m_stopChannelOpens) m_waitIn.push_back(&m_inSendChannelOpen);
}

void StrellSshConnection::NotifyActivity() {
  if (!m_activity) return;
  // Cleared before the notice goes out, so the activity of several packets is folded into one
  // notice and PutOut does not send a second one.
  m_activity = false;
  PutQuantum(m_outActivity, RefPtr<QtSshNotifyActivity>(new QtSshNotifyActivity(Now())));
}

void StrellSshConnection::PutOut(OutPort& port, RefPtr<Quantum> q) {
  if (m_activity) {
    // With a notice pending, q is tried first. If it cannot go out at once, the activity notice is
    // sent ahead of it, so that a full port does not hold the notice up.
    if (GetController()->TryPutQuantum(&port, q)) return;
    NotifyActivity();
  }
  PutQuantum(port, q);
}

void StrellSshConnection::CheckIdleTimeout() {
  // Zero means that no idle time is running. RemoveChannelIfDone starts it when the last channel
  // goes, and CreateChannelEntry stops it.
  if (!m_idleDeadline) return;
  if (Now() < m_idleDeadline) {
    GetController()->AddTimer(m_idleDeadline, TimerType::Soft);
    return;
  }
  // Cleared before the call, so the end of an idle time is reported once. The value true tells
  // this call apart from the one made directly when the last channel was removed.
  m_idleDeadline = 0;
  OnNoChannels(true);
}

// Reads the wait lists, so it is meaningful between PrepareWait and the sleep in Wait. True means
// that none of the tested links can bring news any more.
bool StrellSshConnection::Unreachable() {
  StrellCtlST* ctl = GetController();
  // The byte stream's writer reports its send rate here for as long as it
  // runs: until it has ended, the transport's graceful end (its DISCONNECT
  // and the end of stream after it) has not finished, and the connection
  // waits for it within the grace time.
  if (ctl->IsLinked(&m_inDataRate)) return false;
  if (ctl->IsLinked(&m_inPacket)) return false;
  // With the transport gone both ways no packet arrives or leaves: a
  // channel still open waits for its peer's EOF or CLOSE, which cannot come,
  // and the connection's waits on it would only last out the grace time.
  if (!ctl->IsLinked(&m_outPacketHigh) && !ctl->IsLinked(&m_outPacketLow)) return true;
  // At least one way out to the transport is still linked here. The connection then counts as
  // reachable while a port it waits on has a partner.
  for (InPort* in : m_waitIn)
    if (ctl->IsLinked(in)) return false;
  for (InPort* in : m_waitStatus)
    if (ctl->IsLinked(in)) return false;
  for (OutPort* out : m_waitOut)
    if (ctl->IsLinked(out)) return false;
  return true;
}

void StrellSshConnection::Wait() {
  StrellCtlST* ctl = GetController();
  // The error output leads to the parent, so its loss is taken as the parent's exit.
  const bool orphan = !ctl->IsLinked(&GetErrorOutPort());
  // Without its parent the connection gets a grace time to pass on what is
  // still in flight; once nothing can reach it or take from it any more
  // (its transport, its byte stream's writer and its channels gone), there
  // is nothing to wait for.
  if (orphan && Unreachable()) Internal({u"StrellSshConnection: responding to parent exit"});
  // Not zero once the grace time has begun. The deadline is set on the first pass without a parent
  // and is not extended by later ones: a start at 10000 ends at 13000.
  if (m_exitDeadline) {
    if (Now() >= m_exitDeadline) Internal({u"StrellSshConnection: responding to parent exit"});
    ctl->AddTimer(m_exitDeadline, TimerType::Hard);
  } else if (!orphan) {
    ctl->AddExitParent();
  } else {
    m_exitDeadline = Now() + kParentExitGraceMs;
    ctl->AddTimer(m_exitDeadline, TimerType::Hard);
  }
  if (orphan) {
    // The end of the last linked part shows as the unlinking of a port
    // waited on: the writer's rate port is one of them from now on.
    m_waitStatus.push_back(&m_inDataRate);
    ctl->AddUnlinkWaitPort();
  }
  // The end of a channel or handler component can show as nothing but unlinked ports, so it must
  // wake the loop for RemoveChannelIfDone and ServeInRequests to notice.
  ctl->AddExitChild();
  ctl->WaitInPort(m_waitIn.data(), m_waitIn.size(), m_waitStatus.data(), m_waitStatus.size(), m_waitOut.data(),
                  m_waitOut.size());
}

// --- output helpers ------------------------------------------------------------

void StrellSshConnection::SendPacket(OutPort& port, SshMsg type, const RefPtr<QtBytes>& payload) {
  PutOut(port, RefPtr<QtSshOutPacket>(new QtSshOutPacket(type, payload)));
}

void StrellSshConnection::SendDebug(bool alwaysDisplay, SeqPtr<WCHAR> text, SeqPtr<WCHAR> lang) {
  Payload p(text.size() + 16);
  p.Bool(alwaysDisplay).Text(text).Text(lang);
  SendPacket(m_outPacketHigh, SshMsg::Debug, p.Bytes());
}

void StrellSshConnection::SendDebug(SeqPtr<WCHAR> text) { SendDebug(true, text, SeqPtr<WCHAR>()); }

RefPtr<QtError> StrellSshConnection::ConnectionError(SeqPtr<WCHAR> text) {
  return MakeError(ErrCls::Strell, 0, text);
}

RefPtrConst<QtStr> StrellSshConnection::RemoteVersion() {
  InPort* in = &m_inRemoteVersion;
  // Peeked and not taken, so the version stays in the port for later channels and for
  // CheckRenciPeer. The result is null while no version is there.
  RefPtr<QtStr> v(GetController()->PeekQuantum(&in, 1).DynCast<QtStr>());
  return RefPtrConst<QtStr>(v.Get());
}

// --- global requests -------------------------------------------------------------

void StrellSshConnection::SendKeepAlive() {
  StrellCtlST* ctl = GetController();
  if (ctl->HasInput(&m_inKeepAliveTrigger)) {
    // The trigger is used up even when no keep-alive can be sent, so old triggers do not wait and
    // fire later.
    m_inKeepAliveTrigger.Clear();
  } else {
    return;
  }
  // One keep-alive at a time; the flag falls in HandleRequestReply. No activity is recorded here,
  // so keep-alives do not make the connection look busy.
  if (!m_userAuthDone || m_keepAliveOutstanding) return;
  ncwstring name;
  Utf8ToUtf16(SshKeepAliveRequestName().AsSeq(), name);
  Payload p;
  p.Text(name.AsSeq()).Bool(true);
  SendPacket(m_outPacketHigh, SshMsg::GlobalRequest, p.Bytes());
  // A reply does not say which request it answers, so the keep-alive takes its place among the
  // other requests. Without the entry its reply would be given to the next request in line.
  m_outRequests.push_back(OutRequestEntry{true, RefPtr<QtOutPort<QtSshResponse>>()});
  m_keepAliveOutstanding = true;
}

void StrellSshConnection::UpdateRequestHandlerFactories() {
  StrellCtlST* ctl = GetController();
  InPort* ins[2] = {&m_inAddRequestHandlerFactory, &m_inRemoveRequestHandlerFactory};
  while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 2)) {
    if (QtSshAddRequestHandlerFactory* add = As<QtSshAddRequestHandlerFactory>(q)) {
      // HandleGlobalRequest tries the factories in this order, and the first that accepts the
      // request serves it.
      m_requestHandlerFactories.push_back(add->m_factory);
    } else if (QtSshRemoveRequestHandlerFactory* rem = As<QtSshRemoveRequestHandlerFactory>(q)) {
      std::erase_if(m_requestHandlerFactories,
                    [&](const RefPtr<SshRequestHandlerFactory>& f) { return f.Get() == rem->m_factory.Get(); });
    } else {
      Internal({u"StrellSshConnection: unexpected request handler factory quantum type"});
    }
  }
}

void StrellSshConnection::SendGlobalRequests() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inSendRequest;
  while (RefPtr<QtSshSendRequest> job = RefPtr<QtSshSendRequest>(ctl->GetQuantum(&in, 1).DynCast<QtSshSendRequest>())) {
    const QtSshRequest* r = job->m_request.Get();
    if (!r || !r->m_name) Internal({u"StrellSshConnection: global request without a name"});
    Payload p;
    p.Text(r->m_name->AsSeq()).Bool(r->m_wantReply).Raw(BytesOf(r->m_data));
    m_activity = true;
    SendPacket(m_outPacketHigh, SshMsg::GlobalRequest, p.Bytes());
    // A request without 'want reply' gets no answer from the peer, so an entry for it would shift
    // the matching of the replies that follow.
    if (r->m_wantReply) m_outRequests.push_back(OutRequestEntry{false, job->m_outResponse});
  }
}

void StrellSshConnection::HandleRequestReply(const QtSshInPacket& p) {
  const bool success = p.m_type == SshMsg::RequestSuccess;
  // A reply nobody asked for is reported to the peer and dropped; the connection goes on.
  if (m_outRequests.empty()) {
    m_activity = true;
    SendDebug(Cat({u"StrellSshConnection: your SSH program sent ", DescribeSshMsg(static_cast<uint32_t>(p.m_type)).AsSeq(),
                   u" when we have no requests waiting for a response"})
                  .AsSeq());
    return;
  }
  // Replies belong to requests in the order of sending. With a keep-alive and then request A
  // outstanding, the first reply is used up by the keep-alive and the second goes to A.
  OutRequestEntry entry = m_outRequests.front();
  m_outRequests.pop_front();
  if (entry.m_keepAlive) {
    m_keepAliveOutstanding = false;
    return;
  }
  m_activity = true;
  if (!entry.m_outResponse) return;
  RefPtr<QtBytes> data(new QtBytes);
  const SeqPtr<unsigned char> all = BytesOf(p.m_data);
  if (!all.empty()) {
    // A view into the packet, kept alive through owner. Without reply data the empty QtBytes from
    // above is passed on, not null.
    RefPtr<QtBytes> owner(const_cast<QtBytes*>(p.m_data.Get()));
    data = RefPtr<QtBytes>(new QtBytes(owner, all));
  }
  // The port exists for this one reply: it is linked to the requester's port and goes away at the
  // end of the method.
  AutoOutPort<QtSshResponse> reply(this);
  GetController()->LinkOutPort(&reply, entry.m_outResponse.Get());
  PutOut(reply, RefPtr<QtSshResponse>(new QtSshResponse(success, RefPtrConst<QtBytes>(data.Get()))));
}

void StrellSshConnection::HandleGlobalRequest(const QtSshInPacket& p) {
  StaticDecodeContext ctx(BytesOf(p.m_data));
  ncwstring name;
  bool wantReply = false;
  if (!ReadText(ctx, name, kMaxNameChars))
    ProtocolError({u"StrellSshConnection: error decoding request name in SshMsg.GlobalRequest"});
  if (!DecodeBoolean(ctx, wantReply).ok)
    ProtocolError({u"StrellSshConnection: error decoding 'want reply' in SshMsg.GlobalRequest"});

  ncwstring keepAlive;
  Utf8ToUtf16(SshKeepAliveRequestName().AsSeq(), keepAlive);
  // Keep-alives are answered before activity is recorded, so a peer that sends nothing else does
  // not count as active.
  if (CompareSeq(name.AsSeq(), keepAlive.AsSeq(), SeqCmpBinary) == 0 ||
      CompareSeq(name.AsSeq(), SeqPtr<WCHAR>(u"keepalive@openssh.com"), SeqCmpBinary) == 0) {
    if (wantReply) SendGlobalReply(SshMsg::RequestSuccess);
    return;
  }
  if (CompareSeq(name.AsSeq(), SeqPtr<WCHAR>(u"elevation"), SeqCmpBinary) == 0) {
    if (wantReply) SendGlobalReply(SshMsg::RequestSuccess);
    bool elevated = false;
    if (!DecodeBoolean(ctx, elevated).ok)
      ProtocolError({u"StrellSshConnection: error decoding 'elevated' in SshMsg.GlobalRequest"});
    PutOut(m_outElevated, RefPtr<QtSshElevated>(new QtSshElevated(elevated)));
    return;
  }

  m_activity = true;
  RefPtr<QtSshRequest> request(new QtSshRequest);
  request->m_name = RefPtrConst<QtStr>(NewStr(name.AsSeq()).Get());
  request->m_wantReply = wantReply;
  // Decoding has stopped behind 'want reply', so the rest is the request's own data, left for the
  // handler to decode.
  request->m_data = RefPtrConst<QtBytes>(Rest(p, ctx).Get());
  for (const RefPtr<SshRequestHandlerFactory>& f : m_requestHandlerFactories) {
    if (!f->HandlesRequest(*request.Get())) continue;
    OwnPtr<StrellComponent> handler = f->CreateHandler();
    StrellSshRequestHandler* h = dynamic_cast<StrellSshRequestHandler*>(handler.Get());
    // A component that is not a request handler cannot be linked, so the search ends and the
    // request is refused below.
    if (!h) break;
    std::unique_ptr<InRequestEntry> entry(new InRequestEntry(this, wantReply, request->m_name));
    StrellLinks links;
    links.Add(&entry->m_outRequest, &h->m_inRequest);
    links.Add(&h->m_outResponse, &entry->m_inResponse);
    links.Add(&h->GetErrorOutPort(), &entry->m_inError);
    InRequestEntry* e = entry.get();
    // The entry holds the ports that the links name, so the list owns it before the component is
    // added. Its place in the list also fixes the order of the replies. The pointer e stays valid,
    // as the move hands over the unique_ptr and not the object.
    m_inRequests.push_back(std::move(entry));
    GetController()->AddComponent(std::move(handler), RequestHandlerName(*e).AsSeq(), links, ComponentRole::Dependent);
    PutOut(e->m_outRequest, request);
    return;
  }
  // Reached when no factory accepts the request or when the component it made cannot serve as a
  // handler.
  if (wantReply) SendGlobalReply(SshMsg::RequestFailure);
}

void StrellSshConnection::SendGlobalReply(SshMsg type) {
  RefPtr<QtSshOutPacket> reply(new QtSshOutPacket(type, RefPtr<QtBytes>(new QtBytes)));
  if (m_inRequests.empty()) {
    PutOut(m_outPacketHigh, reply);
    return;
  }
  // The peer matches replies to its requests in order (RFC 4254): behind a
  // request that a handler still serves, this reply waits its turn.
  std::unique_ptr<InRequestEntry> entry(new InRequestEntry(this, true, RefPtrConst<QtStr>()));
  // Marked done at once, which keeps ServeInRequests from looking for a handler or asking for a
  // name that the entry lacks.
  entry->m_done = true;
  entry->m_reply = reply;
  m_inRequests.push_back(std::move(entry));
}

void StrellSshConnection::ServeInRequests() {
  StrellCtlST* ctl = GetController();
  // True once an entry that still owes a reply has been passed. Entries whose request wanted none
  // do not set it, as the peer expects nothing for them.
  bool earlierPending = false;
  // Walks from the oldest request to the newest. With A unfinished and B finished, B's reply is
  // held; when A finishes, one walk sends A's reply and then B's.
  for (auto it = m_inRequests.begin(); it != m_inRequests.end();) {
    InRequestEntry& e = **it;
    if (!e.m_done) {
      const ncwstring handler = RequestHandlerName(e);
      // Errors count before a response: if both are waiting, the request fails.
      if (ctl->HasInput(&e.m_inError)) {
        InPort* in = &e.m_inError;
        while (RefPtr<Quantum> q = ctl->GetQuantum(&in, 1)) PutOut(m_outRequestHandlerError, q);
        if (e.m_wantReply)
          e.m_reply = RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::RequestFailure, RefPtr<QtBytes>(new QtBytes)));
        e.m_done = true;
      } else if (ctl->HasInput(&e.m_inResponse)) {
        InPort* in = &e.m_inResponse;
        RefPtr<QtSshResponse> r(ctl->GetQuantum(&in, 1).DynCast<QtSshResponse>());
        // A response to a request that wanted none must not reach the peer, which would match it
        // to another of its requests. It is reported as an error instead.
        if (e.m_wantReply) {
          Payload p;
          p.Raw(BytesOf(r->m_data));
          e.m_reply = RefPtr<QtSshOutPacket>(
              new QtSshOutPacket(r->m_success ? SshMsg::RequestSuccess : SshMsg::RequestFailure, p.Bytes()));
        } else {
          PutOut(m_outRequestHandlerError,
                 ConnectionError(Cat({u"StrellSshConnection: ", handler.AsSeq(),
                                      u" replied despite reply not being requested"})
                                     .AsSeq()));
        }
        e.m_done = true;
      } else if (!ctl->IsLinked(&e.m_inResponse) && !ctl->IsLinked(&e.m_inError)) {
        // Both ports are unlinked and empty, so the handler has ended without an answer. The peer
        // still gets a failure, otherwise it would match later replies to the wrong requests.
        if (e.m_wantReply) {
          PutOut(m_outRequestHandlerError,
                 ConnectionError(Cat({u"StrellSshConnection: ", handler.AsSeq(), u" failed to send a reply"}).AsSeq()));
          e.m_reply = RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::RequestFailure, RefPtr<QtBytes>(new QtBytes)));
        }
        e.m_done = true;
      } else {
        if (e.m_wantReply) earlierPending = true;
        m_waitIn.push_back(&e.m_inError);
        m_waitIn.push_back(&e.m_inResponse);
        ++it;
        continue;
      }
    }
    if (e.m_reply && earlierPending) {
      // Held back behind an earlier request that still waits for its
      // handler: the handler may go meanwhile.
      ctl->UnlinkAndClear(&e.m_inError);
      ctl->UnlinkAndClear(&e.m_inResponse);
      ctl->RemoveOutPort(&e.m_outRequest);
      ++it;
      continue;
    }
    // Copied out because erase destroys the entry. An entry without a reply is just removed.
    RefPtr<QtSshOutPacket> reply = e.m_reply;
    it = m_inRequests.erase(it);
    if (reply) PutOut(m_outPacketHigh, reply);
  }
}

// --- channel table and opening ---------------------------------------------------

StrellSshConnection::ChannelEntry* StrellSshConnection::CreateChannelEntry(bool openedByPeer,
                                                                           OwnPtr<StrellComponent> component,
                                                                           RefPtrConst<QtStr> channelType) {
  StrellSshChannel* channel = dynamic_cast<StrellSshChannel*>(component.Get());
  // Also the way out for a null component, since dynamic_cast of null gives null. The callers have
  // to handle a null result.
  if (!channel) return nullptr;
  StrellCtlST* ctl = GetController();
  // The entry begins in OPENING when the peer's open message is already here, and in WAITOPEN when
  // the local channel has yet to say what it wants to open.
  std::unique_ptr<ChannelEntry> entry(new ChannelEntry(this, openedByPeer, channelType));
  if (m_flowControl) {
    InPort* in = &m_inDebugOptions;
    // Peeked, so the options stay in the port for later channels. They concern the receive window
    // and are not read without flow control.
    if (RefPtr<QtSshDebugOptions> o = RefPtr<QtSshDebugOptions>(ctl->PeekQuantum(&in, 1).DynCast<QtSshDebugOptions>())) {
      if (o->m_enableInWindowDebugMode) {
        entry->m_inWindowDebug.reset(new InWindowDebug);
      } else {
        entry->m_adjustInWindowImmediately = o->m_adjustInWindowImmediately;
        // Adjusting after single data quanta implies adjusting without the threshold, so this
        // option brings the other flag with it.
        if (o->m_adjustInWindowIndividually) {
          entry->m_adjustInWindowImmediately = true;
          entry->m_adjustInWindowIndividually = true;
        }
      }
      // Zero leaves the window target to the measured rate. Another value is clamped: 1000 becomes
      // 262144 and 0x500000 becomes 0x400000.
      if (uint32_t s = o->m_staticMaxInWindowSize)
        entry->m_staticMaxInWindowSize = s < kMinWindowTarget ? kMinWindowTarget : s > kMaxWindowTarget ? kMaxWindowTarget : s;
    }
    // Peers with this text in their version get window adjustments as single data quanta are
    // delivered, instead of fewer and larger ones.
    if (Contains(TextOf(RemoteVersion()), SeqPtr<WCHAR>(u"JSCH"))) {
      entry->m_adjustInWindowImmediately = true;
      entry->m_adjustInWindowIndividually = true;
    }
  }

  // Looks for a free number from m_nextChannelNr on and wraps past the largest 32-bit value to 0.
  // With 5 next, and 5 and 6 in use, the result is 7 and the next search starts at 8. Coming back
  // to the start means that no number is free.
  uint32_t nr = m_nextChannelNr;
  while (m_channels.count(nr)) {
    ++nr;
    if (nr == m_nextChannelNr) return nullptr;
  }
  m_nextChannelNr = nr + 1;
  entry->m_name = ChannelComponentName(nr);
  ChannelEntry* e = entry.get();
  m_channels.emplace(nr, std::move(entry));
  // m_channelCount has to follow the size of the table, since it decides on the idle time and the
  // send shares. The first channel ends a running idle time.
  if (m_channelCount++ == 0) {
    OnFirstChannel();
    m_idleDeadline = 0;
  }
  UpdateSendChunk();

  // The entry's outputs feed the channel's inputs of the same kind, and the other way round. The
  // error link has a second use: as long as it is linked, the channel component counts as alive.
  StrellLinks links;
  links.Add(&e->m_outOpen, &channel->m_inOpen);
  links.Add(&e->m_outOpenCfm, &channel->m_inOpenCfm);
  links.Add(&e->m_outOpenFailure, &channel->m_inOpenFailure);
  links.Add(&e->m_outData, &channel->m_inData);
  links.Add(&e->m_outEof, &channel->m_inEof);
  links.Add(&e->m_outClose, &channel->m_inClose);
  links.Add(&e->m_outRequest, &channel->m_inRequest);
  links.Add(&e->m_outResponse, &channel->m_inResponse);
  links.Add(&channel->GetErrorOutPort(), &e->m_inError);
  links.Add(&channel->m_outOpen, &e->m_inOpen);
  links.Add(&channel->m_outOpenCfm, &e->m_inOpenCfm);
  links.Add(&channel->m_outOpenFailure, &e->m_inOpenFailure);
  links.Add(&channel->m_outData, &e->m_inData);
  links.Add(&channel->m_outEof, &e->m_inEof);
  links.Add(&channel->m_outClose, &e->m_inClose);
  links.Add(&channel->m_outRequest, &e->m_inRequest);
  links.Add(&channel->m_outResponse, &e->m_inResponse);
  links.Add(&channel->m_outDebug, &e->m_inDebug);
  links.Add(&channel->m_outOptions, &e->m_inOptions);
  ctl->AddComponent(std::move(component), e->m_name.AsSeq(), links, ComponentRole::Dependent);

  RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
  setup->m_channelNr = nr;
  setup->m_channelStats = RefPtr<SshChannelStats>(e->m_stats.Get());
  RefPtrConst<QtStr> version = RemoteVersion();
  // The channel gets an empty text, not null, when no version is known.
  setup->m_remoteVersionUnsanitized = version ? version : RefPtrConst<QtStr>(NewStr(SeqPtr<WCHAR>()).Get());
  InPort* lifeIn = &m_inLifeline;
  if (RefPtr<QtSshLifelinePort> l = RefPtr<QtSshLifelinePort>(ctl->PeekQuantum(&lifeIn, 1).DynCast<QtSshLifelinePort>()))
    setup->m_outLifeline = l->m_outLifeline;
  ctl->Deliver(&channel->m_inSetup, setup);
  ReadChannelOptions(*e);
  return e;
}

// Channels that failed to open or have CLOSE from both sides no longer count, even though they may
// still be in the table. The walk stops as soon as the answer is certain.
bool StrellSshConnection::MoreLiveChannelsThan(uint32_t n) const {
  uint32_t count = 0;
  for (const auto& [nr, e] : m_channels) {
    if (e->m_state == OPENFAILED || (e->m_channelSentClose && e->m_peerSentClose)) continue;
    if (++count > n) return true;
  }
  return false;
}

void StrellSshConnection::ReadChannelOptions(ChannelEntry& e) {
  InPort* in = &e.m_inOptions;
  // Options can change while the channel runs: they are read at creation and again in
  // ProcessChannels. Quanta already queued stay in the queue chosen for them before.
  RefPtr<QtSshChannelOptions> o(GetController()->GetQuantum(&in, 1).DynCast<QtSshChannelOptions>());
  if (!o) return;
  e.m_keepRequestsInSync = o->m_keepRequestsInSync;
  e.m_keepResponsesInSync = o->m_keepResponsesInSync;
  e.m_mergeDataPackets = o->m_mergeDataPackets;
}

bool StrellSshConnection::RemoveChannelIfDone(uint32_t localNr) {
  auto it = m_channels.find(localNr);
  if (it == m_channels.end()) return true;
  ChannelEntry& e = *it->second;
  // Three conditions in turn: the channel is finished, nothing of it waits to be sent, and its
  // component has unlinked its error port. Removing it earlier would destroy ports the component
  // still uses or lose a queued CLOSE.
  if (!(e.m_state == OPENFAILED || (e.m_channelSentClose && e.m_peerSentClose))) return false;
  if (!e.m_quantaToSend[0].empty() || !e.m_quantaToSend[1].empty()) return false;
  if (GetController()->IsLinked(&e.m_inError)) return false;
  // Read before erase, after which e is no longer valid. A channel that did not reach OPEN had no
  // open notice and gets no close notice.
  const bool wasOpen = e.m_state == OPEN;
  m_channels.erase(it);
  if (--m_channelCount == 0) {
    OnNoChannels(false);
    if (uint32_t idle = GetIdleTimeout()) m_idleDeadline = Now() + idle;
  }
  UpdateSendChunk();
  if (wasOpen) PutOut(m_outNotifyChannelClose, RefPtr<QtSshNotifyChannelClose>(new QtSshNotifyChannelClose(localNr)));
  return true;
}

void StrellSshConnection::StartLocalChannels() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inSendChannelOpen;
  while (RefPtr<QtSshSendChannelOpen> job =
             RefPtr<QtSshSendChannelOpen>(ctl->GetQuantum(&in, 1).DynCast<QtSshSendChannelOpen>())) {
    OwnPtr<StrellComponent> c;
    if (job->m_factory) c = job->m_factory->CreateChannel();
    // The entry waits in WAITOPEN; the open message follows from StepWaitOpen once the channel
    // supplies its type. A missing factory or a component of another type ends the connection, as
    // the fault lies on this side.
    if (!CreateChannelEntry(false, std::move(c), RefPtrConst<QtStr>()))
      Internal({u"StrellSshConnection: error creating channel entry to initiate a channel open"});
  }
}

void StrellSshConnection::SendOpenFailure(uint32_t recipient, uint32_t reason, SeqPtr<WCHAR> desc, SeqPtr<WCHAR> lang) {
  Payload p(desc.size() + 32);
  p.U32(recipient).U32(reason).Text(desc).Text(lang);
  SendPacket(m_outPacketHigh, SshMsg::ChannelOpenFailure, p.Bytes());
}

void StrellSshConnection::HandleChannelOpen(const QtSshInPacket& p) {
  StaticDecodeContext ctx(BytesOf(p.m_data));
  ncwstring type;
  uint32_t sender = 0, window = 0, maxPacket = 0;
  if (!ReadText(ctx, type, kMaxNameChars))
    ProtocolError({u"StrellSshConnection: error decoding channel type in SshMsg.ChannelOpen"});
  if (!DecodeWord32(ctx, sender).ok)
    ProtocolError({u"StrellSshConnection: error decoding remote channel number in SshMsg.ChannelOpen"});
  if (!DecodeWord32(ctx, window).ok)
    ProtocolError({u"StrellSshConnection: error decoding initial window size in SshMsg.ChannelOpen"});
  if (!DecodeWord32(ctx, maxPacket).ok)
    ProtocolError({u"StrellSshConnection: error decoding maximum packet size in SshMsg.ChannelOpen"});
  m_activity = true;

  // The new channel is not in the table yet, so one live channel is enough to refuse. StepWaitOpen
  // compares with 1 because there the channel counts itself.
  if (!m_flowControl && MoreLiveChannelsThan(0)) {
    SendOpenFailure(sender, 4,
                    u"StrellSshConnection: The no-flow-control extension is in effect, and another channel is already "
                    u"open",
                    SeqPtr<WCHAR>());
    return;
  }
  // The peer is told, and the channel goes on with the floor: a declared 100 becomes 1024, while
  // 1024 itself is accepted without a message.
  if (maxPacket < kMinOutMaxPacket) {
    SendDebug(u"StrellSshConnection: your SSH program sent an unreasonably small maximal packet size when opening a "
              u"channel. A default packet size limit will be used instead.");
    maxPacket = kMinOutMaxPacket;
  }
  // Drops one trailing zero unit, so a type sent with a terminator can still match a factory: 8
  // units with the terminator become 7. A type made of the zero alone is left as it is.
  if (type.size() >= 2 && type[type.size() - 1] == 0) type.resize(type.size() - 1);

  RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
  open->m_type = RefPtrConst<QtStr>(NewStr(type.AsSeq()).Get());
  open->m_data = RefPtrConst<QtBytes>(Rest(p, ctx).Get());
  RefPtr<SshRemoteChannelFactory> factory;
  for (const RefPtr<SshRemoteChannelFactory>& f : m_remoteChannelFactories)
    if (f->HandlesOpen(*open.Get())) {
      factory = f;
      break;
    }
  if (!factory) {
    SendOpenFailure(sender, 3, u"StrellSshConnection: the requested channel type is not supported", SeqPtr<WCHAR>());
    return;
  }
  ChannelEntry* e = CreateChannelEntry(true, factory->CreateChannel(), open->m_type);
  if (!e) {
    SendOpenFailure(sender, 4, u"StrellSshConnection: unable to create channel entry", SeqPtr<WCHAR>());
    return;
  }
  // Set before the open request reaches the channel, since the answer is addressed with this
  // number and the channel's data is sent within these limits.
  e->m_remoteChannelNr = sender;
  e->m_outMaxPacket = maxPacket;
  // Without flow control the window is not counted down when sending, so the full value stands for
  // no limit.
  e->m_outWindow = m_flowControl ? window : 0xFFFFFFFF;
  PutOut(e->m_outOpen, open);
}

void StrellSshConnection::HandleChannelOpenReply(const QtSshInPacket& p) {
  const bool confirmed = p.m_type == SshMsg::ChannelOpenConfirmation;
  const ncwstring msg = DescribeSshMsg(static_cast<uint32_t>(p.m_type));
  StaticDecodeContext ctx(BytesOf(p.m_data));
  uint32_t nr = 0;
  if (!DecodeWord32(ctx, nr).ok)
    ProtocolError({u"StrellSshConnection: error decoding local channel number in ", msg.AsSeq()});
  m_activity = true;
  // The checks below make sure that the reply answers an open message sent from here: the channel
  // exists, was opened locally and still waits. A second reply fails the last check and ends the
  // connection.
  ChannelEntry* e = FindChannel(nr);
  const ncwstring number = Decimal(nr);
  if (!e)
    ProtocolError({u"StrellSshConnection: channel number ", number.AsSeq(), u" in ", msg.AsSeq(),
                   u" does not refer to a known channel"});
  if (e->m_openedByPeer)
    ProtocolError({u"StrellSshConnection: channel number ", number.AsSeq(), u" in ", msg.AsSeq(),
                   u" refers to a remote-initiated channel"});
  if (e->m_state != OPENING)
    ProtocolError({u"StrellSshConnection: channel number ", number.AsSeq(), u" in ", msg.AsSeq(),
                   u" refers to a channel not waiting for an open response"});

  if (confirmed) {
    uint32_t sender = 0, window = 0, maxPacket = 0;
    if (!DecodeWord32(ctx, sender).ok)
      ProtocolError({u"StrellSshConnection: error decoding remote channel number in SshMsg.ChannelOpenConfirmation"});
    if (!DecodeWord32(ctx, window).ok)
      ProtocolError({u"StrellSshConnection: error decoding initial window size in SshMsg.ChannelOpenConfirmation"});
    if (!DecodeWord32(ctx, maxPacket).ok)
      ProtocolError({u"StrellSshConnection: error decoding maximum packet size in SshMsg.ChannelOpenConfirmation"});
    e->m_remoteChannelNr = sender;
    e->m_outWindow = m_flowControl ? window : 0xFFFFFFFF;
    e->m_outMaxPacket = maxPacket;
    if (maxPacket < kMinOutMaxPacket) {
      e->m_outMaxPacket = kMinOutMaxPacket;
      SendDebug(u"StrellSshConnection: your SSH program sent an unreasonably small maximal packet size when "
                u"confirming our channel open request. A default packet size limit will be used instead.");
    }
    RefPtr<QtSshChannelOpenCfm> cfm(new QtSshChannelOpenCfm);
    cfm->m_data = RefPtrConst<QtBytes>(Rest(p, ctx).Get());
    // The confirmation is put out before ProcessChannels can see the channel as OPEN and deliver
    // data to it.
    PutOut(e->m_outOpenCfm, cfm);
    e->m_state = OPEN;
    PutOut(m_outNotifyChannelOpen,
           RefPtr<QtSshNotifyChannelOpen>(new QtSshNotifyChannelOpen(nr, e->m_channelType, e->m_notifyInfo)));
    if (m_flowControl) {
      // The receive window was fixed when the open message was sent and can be used by the peer
      // from now on, so both windows are reported together here.
      OnInWindowChanged(nr, e->m_inWindow, e->m_inWindowOverrun);
      OnOutWindowChanged(nr, e->m_outWindow);
    }
    e->m_notifyInfo.Reset();
    return;
  }

  uint32_t reason = 0;
  ncwstring desc, lang;
  if (!DecodeWord32(ctx, reason).ok)
    ProtocolError({u"StrellSshConnection: error decoding reason in SshMsg.ChannelOpenFailure"});
  // Description and language may be missing at the end of the packet and then stay empty. A field
  // that has begun must decode fully.
  if (ctx.BytesLeft() && !DecodeWStrAsUtf8(ctx, desc).ok)
    ProtocolError({u"StrellSshConnection: error decoding description in SshMsg.ChannelOpenFailure"});
  if (ctx.BytesLeft() && !ReadText(ctx, lang, kMaxLanguageChars))
    ProtocolError({u"StrellSshConnection: error decoding language in SshMsg.ChannelOpenFailure"});
  RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
  f->m_reason = static_cast<SshChannelOpen>(reason);
  f->m_descUnsanitized = RefPtrConst<QtStr>(NewStr(desc.AsSeq()).Get());
  f->m_langTagUnsanitized = RefPtrConst<QtStr>(NewStr(lang.AsSeq()).Get());
  PutOut(e->m_outOpenFailure, f);
  e->m_state = OPENFAILED;
}

void StrellSshConnection::StepWaitOpen(uint32_t nr, ChannelEntry& e) {
  StrellCtlST* ctl = GetController();
  InPort* ins[2] = {&e.m_inOpen, &e.m_inError};
  uint64_t index = 0;
  // Peeked, since index tells which port the quantum belongs to and the branches empty the ports
  // in their own way.
  RefPtr<Quantum> q = ctl->PeekQuantum(ins, 2, &index);
  if (q && index == 0) {
    RefPtr<QtSshChannelOpen> open(q.DynCast<QtSshChannelOpen>());
    // A channel opens once, so the port is closed to further open requests.
    ctl->UnlinkAndClear(&e.m_inOpen);
    e.m_channelType = open->m_type;
    if (m_flowControl || !MoreLiveChannelsThan(1)) {
      e.m_notifyInfo = open->m_notifyInfo;
      e.m_inMaxPacket = kInMaxPacket;
      // Window and packet size must be settled before the message is built, as they are written
      // into it and the peer's data is checked against them. CheckRenciPeer may lower the packet
      // size.
      e.m_inWindow = e.m_inWindowTarget = InitialInWindow(e);
      CheckRenciPeer(e);
      Payload p(64 + BytesOf(open->m_data).size());
      p.Text(TextOf(open->m_type)).U32(nr).U32(e.m_inWindow).U32(e.m_inMaxPacket).Raw(BytesOf(open->m_data));
      SendPacket(m_outPacketHigh, SshMsg::ChannelOpen, p.Bytes());
      m_activity = true;
      e.m_state = OPENING;
    } else {
      // The refusal comes from this side; the peer hears nothing of the channel.
      RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
      f->m_reason = SshChannelOpen::ResourceShortage;
      f->m_descUnsanitized = RefPtrConst<QtStr>(
          NewStr(u"The no-flow-control extension is in effect, and another channel is already open").Get());
      f->m_langTagUnsanitized = RefPtrConst<QtStr>(NewStr(u"en").Get());
      PutOut(e.m_outOpenFailure, f);
      e.m_state = OPENFAILED;
    }
  } else if (q) {
    InPort* in = &e.m_inError;
    while (RefPtr<Quantum> err = ctl->GetQuantum(&in, 1)) PutOut(m_outChannelError, err);
    e.m_state = OPENFAILED;
  } else if (ctl->IsLinked(&e.m_inError)) {
    e.m_inWaitPorts.push_back(&e.m_inOpen);
    e.m_inWaitPorts.push_back(&e.m_inError);
  } else {
    // The channel ended without an open request or an error. The peer does not know of it, so no
    // message is needed.
    e.m_state = OPENFAILED;
  }
}

void StrellSshConnection::StepOpeningByPeer(uint32_t nr, ChannelEntry& e) {
  StrellCtlST* ctl = GetController();
  // The peer has to get one answer to its open message. Confirmation, refusal, error and silent
  // exit of the channel are told apart here, and each leads to one reply; with none of them the
  // entry waits.
  InPort* ins[3] = {&e.m_inOpenCfm, &e.m_inOpenFailure, &e.m_inError};
  uint64_t index = 0;
  RefPtr<Quantum> q = ctl->PeekQuantum(ins, 3, &index);
  if (q && index == 0) {
    RefPtr<QtSshChannelOpenCfm> cfm(q.DynCast<QtSshChannelOpenCfm>());
    ctl->UnlinkAndClear(&e.m_inOpenCfm);
    e.m_inMaxPacket = kInMaxPacket;
    e.m_inWindow = e.m_inWindowTarget = InitialInWindow(e);
    CheckRenciPeer(e);
    Payload p(32 + BytesOf(cfm->m_data).size());
    p.U32(e.m_remoteChannelNr).U32(nr).U32(e.m_inWindow).U32(e.m_inMaxPacket).Raw(BytesOf(cfm->m_data));
    m_activity = true;
    SendPacket(m_outPacketHigh, SshMsg::ChannelOpenConfirmation, p.Bytes());
    PutOut(m_outNotifyChannelOpen,
           RefPtr<QtSshNotifyChannelOpen>(new QtSshNotifyChannelOpen(nr, e.m_channelType, cfm->m_notifyInfo)));
    if (m_flowControl) {
      OnOutWindowChanged(nr, e.m_outWindow);
      OnInWindowChanged(nr, e.m_inWindow, e.m_inWindowOverrun);
    }
    e.m_state = OPEN;
  } else if (q && index == 1) {
    RefPtr<QtSshChannelOpenFailure> f(q.DynCast<QtSshChannelOpenFailure>());
    ctl->UnlinkAndClear(&e.m_inOpenFailure);
    m_activity = true;
    SendOpenFailure(e.m_remoteChannelNr, static_cast<uint32_t>(f->m_reason), TextOf(f->m_descUnsanitized),
                    TextOf(f->m_langTagUnsanitized));
    e.m_state = OPENFAILED;
  } else if (q) {
    InPort* in = &e.m_inError;
    RefPtr<QtError> first;
    // The errors are passed on in full, while the first one also decides on the reason given to
    // the peer.
    while (RefPtr<Quantum> err = ctl->GetQuantum(&in, 1)) {
      if (!first) first = RefPtr<QtError>(err.DynCast<QtError>());
      PutOut(m_outChannelError, err);
    }
    // An error of this class carries an open failure reason in its code and goes to the peer with
    // its own text; another error is reported with the fixed reason 2.
    if (first && first->m_cls == ErrCls::SshChnOpen)
      SendOpenFailure(e.m_remoteChannelNr, static_cast<uint32_t>(first->m_code), TextOf(first->m_desc),
                      SeqPtr<WCHAR>());
    else
      SendOpenFailure(e.m_remoteChannelNr, 2,
                      u"StrellSshConnection: the channel exited with error before responding to the open request",
                      SeqPtr<WCHAR>());
    e.m_state = OPENFAILED;
  } else if (ctl->IsLinked(&e.m_inError)) {
    e.m_inWaitPorts.push_back(&e.m_inOpenCfm);
    e.m_inWaitPorts.push_back(&e.m_inOpenFailure);
    e.m_inWaitPorts.push_back(&e.m_inError);
  } else {
    SendOpenFailure(e.m_remoteChannelNr, 2,
                    u"StrellSshConnection: the channel exited quietly before responding to the open request",
                    SeqPtr<WCHAR>());
    e.m_state = OPENFAILED;
  }
}

void StrellSshConnection::ProcessChannels() {
  StrellCtlST* ctl = GetController();
  for (auto it = m_channels.begin(); it != m_channels.end();) {
    const uint32_t nr = it->first;
    ChannelEntry& e = *it->second;
    // The steps below fill these lists anew and PrepareWait reads them, so the ports of the last
    // pass must go first.
    e.m_inWaitPorts.clear();
    e.m_outWaitPorts.clear();
    ReadChannelOptions(e);
    InPort* dbg = &e.m_inDebug;
    while (RefPtr<QtSshDebug> d = RefPtr<QtSshDebug>(ctl->GetQuantum(&dbg, 1).DynCast<QtSshDebug>()))
      SendDebug(d->m_alwaysDisplay, TextOf(d->m_messageUnsanitized), TextOf(d->m_langTagUnsanitized));
    e.m_inWaitPorts.push_back(&e.m_inDebug);
    switch (e.m_state) {
      case WAITOPEN:
        if (e.m_openedByPeer)
          Internal({u"StrellSshConnection: error in channel in WAITOPEN state: expecting a local channel"});
        StepWaitOpen(nr, e);
        break;
      case OPENING:
        // A local channel in this state waits for the peer's reply, which HandleChannelOpenReply
        // handles.
        if (e.m_openedByPeer) StepOpeningByPeer(nr, e);
        break;
      case OPENFAILED:
        if (e.m_openedByPeer)
          Internal({u"StrellSshConnection: error in channel in OPENFAILED state: expecting a local channel"});
        break;
      case OPEN:
        // Output is taken before input is delivered, so a CLOSE the channel has just sent already
        // keeps DeliverToChannel from enlarging the window.
        TakeFromChannel(nr, e);
        DeliverToChannel(nr, e);
        break;
      default: Internal({u"StrellSshConnection: error in channel: channel is in an unexpected state"});
    }
    ++it;
    // May erase the entry, after which e and iterators to it are invalid. The walk therefore goes
    // on from the number.
    RemoveChannelIfDone(nr);
    it = m_channels.upper_bound(nr);
  }

  // Sending is a second walk, made after output has been taken from the whole table, and it works
  // with the fresh queue state.
  CheckBufferStatus();
  bool more = false;
  for (auto it = m_channels.begin(); it != m_channels.end();) {
    const uint32_t nr = it->first;
    ChannelEntry& e = *it->second;
    if (e.m_state == OPEN) {
      const bool quota = SendChannelQuanta(nr, e);
      if (!RemoveChannelIfDone(nr)) {
        // Decided after sending, when the queues may have become short enough to read more from
        // the channel.
        AddChannelReadPorts(e, e.m_inWaitPorts);
        more = more || quota;
      }
    }
    it = m_channels.upper_bound(nr);
  }
  // A channel that stopped on its quota still has packets that could go now. No port would
  // announce that, so the controller is told that there is work.
  if (more) ctl->SetHaveWork();
}

// --- channel data path -------------------------------------------------------------

uint32_t StrellSshConnection::InitialInWindow(const ChannelEntry& e) const {
  // Without flow control the peer is offered the largest window there is, and the amount is not
  // counted down.
  if (!m_flowControl) return 0xFFFFFFFF;
  return e.m_staticMaxInWindowSize ? e.m_staticMaxInWindowSize : kMinWindowTarget;
}

void StrellSshConnection::CheckRenciPeer(ChannelEntry& e) {
  // 0 means not decided, 1 an ordinary peer, 2 one that gets the smaller packet size. The result
  // is kept, so the debug message is sent once; without a version the question stays open for the
  // next channel.
  if (m_renciCheck == 0) {
    if (RefPtrConst<QtStr> v = RemoteVersion()) {
      if (Contains(v->AsSeq(), SeqPtr<WCHAR>(u"Renci.SshNet.SshClient.0.0.1"))) {
        SendDebug(u"StrellSshConnection: your Renci.SshNet library may be a version that does not properly handle "
                  u"remote maximum packet size. Using a compatibility default.");
        m_renciCheck = 2;
      } else {
        m_renciCheck = 1;
      }
    }
  }
  if (m_renciCheck == 2) e.m_inMaxPacket = kRenciInMaxPacket;
}

uint32_t StrellSshConnection::CalcChannelInWindowAdjustSize(const ChannelEntry& e) {
  if (!m_flowControl) Internal({u"StrellSshConnection: window adjustment without flow control"});
  // Brings the window back to the target, less what is still buffered for the channel. With a
  // target of 262144, a window of 162144 and 40000 bytes buffered the result is 60000; once the
  // channel has taken them it is 100000. Signed 64-bit arithmetic lets the result go below zero
  // when the target has shrunk.
  const int64_t v = static_cast<int64_t>(e.m_inWindowTarget) + static_cast<int64_t>(e.m_inWindowOverrun) -
                    static_cast<int64_t>(e.m_inWindow) - static_cast<int64_t>(e.m_inBuffered);
  if (v <= 0) return 0;
  if (v >= 0xFFFFFFFFll)
    Internal({u"StrellSshConnection: the calculated channel window adjust size ", Decimal(static_cast<uint64_t>(v)).AsSeq(),
              u" is invalid"});
  return static_cast<uint32_t>(v);
}

void StrellSshConnection::HandleChannelInWindowAdjust(ChannelEntry& e, uint32_t localNr, uint32_t amount) {
  if (!m_flowControl) Internal({u"StrellSshConnection: window adjustment without flow control"});
  // The amount first pays off what the peer sent beyond the window. With an overrun of 200 and an
  // amount of 262344 the window grows by 262144 and the overrun is cleared; an amount of 150 would
  // leave the window alone and the overrun at 50.
  if (e.m_inWindowOverrun < amount) {
    e.m_inWindow += static_cast<uint32_t>(amount - e.m_inWindowOverrun);
    e.m_inWindowOverrun = 0;
  } else {
    e.m_inWindowOverrun -= amount;
  }
  OnInWindowChanged(localNr, e.m_inWindow, e.m_inWindowOverrun);
  Payload p(8);
  p.U32(e.m_remoteChannelNr).U32(amount);
  SendPacket(m_outPacketHigh, SshMsg::ChannelWindowAdjust, p.Bytes());
}

SeqPtr<WCHAR> StrellSshConnection::ChannelEndText(const ChannelEntry& e) {
  if (e.m_channelSentEof && e.m_channelSentClose) return u"both EOF and CLOSE";
  if (e.m_channelSentEof) return u"EOF";
  return u"CLOSE";
}

void StrellSshConnection::ChannelUsageError(ChannelEntry& e, InPort& port, SeqPtr<WCHAR> middle,
                                            SeqPtr<WCHAR> ending) {
  PutOut(m_outChannelError,
         ConnectionError(Cat({u"StrellSshConnection: ", e.m_name.AsSeq(), middle, ending}).AsSeq()));
  // The port is cut off, so output that comes too late is reported once for it and not for each
  // further quantum.
  GetController()->UnlinkAndClear(&port);
}

uint64_t StrellSshConnection::AddChannelReadPorts(ChannelEntry& e, std::vector<InPort*>& list) {
  // Nothing is read, not even requests, as SendChannelQuanta sends no packet in this state.
  if (m_highPriorityQueueFull) return 0;
  // Reads ahead a few chunks of data. With a send chunk of 40000 and one channel, reading goes on
  // until more than 160000 bytes are queued.
  const uint64_t quota = m_sendChunk * (m_channelCount == 1 ? 4 : 2);
  // Data beyond the peer's window could not be sent anyway, so reading stops there and the channel
  // itself is held back.
  if (!m_lowPriorityQueueFull && e.m_outQueued <= e.m_outWindow && e.m_outQueued <= quota &&
      e.m_outRequestsQueued < kPerChannelQueued && e.m_outResponsesQueued < kPerChannelQueued) {
    for (InPort* p : {static_cast<InPort*>(&e.m_inError), static_cast<InPort*>(&e.m_inData),
                      static_cast<InPort*>(&e.m_inEof), static_cast<InPort*>(&e.m_inClose),
                      static_cast<InPort*>(&e.m_inRequest), static_cast<InPort*>(&e.m_inResponse)})
      list.push_back(p);
    return 6;
  }
  // With data held back, requests and responses may still pass, unless the channel wants them kept
  // in order with its data.
  uint64_t n = 0;
  if (!e.m_keepRequestsInSync && e.m_outRequestsQueued < kPerChannelQueued) {
    list.push_back(&e.m_inRequest);
    ++n;
  }
  if (!e.m_keepResponsesInSync && e.m_outResponsesQueued < kPerChannelQueued) {
    list.push_back(&e.m_inResponse);
    ++n;
  }
  return n;
}

void StrellSshConnection::TakeFromChannel(uint32_t nr, ChannelEntry& e) {
  StrellCtlST* ctl = GetController();
  std::vector<InPort*> ports;
  // The ports are chosen once for the pass; the limits are not tested again while the loop drains
  // them.
  AddChannelReadPorts(e, ports);
  while (!ports.empty()) {
    RefPtr<Quantum> q = ctl->GetQuantum(ports.data(), ports.size());
    if (!q) break;
    // Both flags are set when the EOF or CLOSE is queued, not when its packet goes out, so they
    // describe the order in which the channel spoke.
    const bool ended = e.m_channelSentEof || e.m_channelSentClose;
    if (QtSshChannelData* d = As<QtSshChannelData>(q)) {
      if (!ended && !e.m_peerSentClose) {
        e.m_outQueued += BytesOf(d->m_data).size();
        // Queue 1 keeps data, EOF, CLOSE and whatever must stay in sync with them in order of
        // arrival, and goes out with low priority. Queue 0 takes the requests and responses that
        // may overtake it.
        e.m_quantaToSend[1].push_back(q);
      } else if (ended) {
        ChannelUsageError(e, e.m_inData, u" is trying to send messages to m_inData after already having sent ",
                          ChannelEndText(e));
      } else {
        // After the peer's CLOSE the data has no use, so it is dropped without an error: the
        // channel may not have seen that CLOSE yet.
        ctl->UnlinkAndClear(&e.m_inData);
      }
    } else if (As<QtEof>(q)) {
      if (!ended && !e.m_peerSentClose) {
        e.m_quantaToSend[1].push_back(q);
        e.m_channelSentEof = true;
      } else if (ended) {
        ChannelUsageError(e, e.m_inEof, u" is trying to sent messages to m_inEof after already having sent ",
                          ChannelEndText(e));
      } else {
        ctl->UnlinkAndClear(&e.m_inEof);
      }
    } else if (As<QtSshChannelClose>(q)) {
      // Unlike data, CLOSE is still accepted after the peer's CLOSE, because an open channel's
      // entry is kept until both sides have closed.
      if (!e.m_channelSentClose) {
        e.m_quantaToSend[1].push_back(q);
        e.m_channelSentClose = true;
      } else {
        ChannelUsageError(e, e.m_inClose, u" is trying to sent messages to m_inClose after already having sent CLOSE",
                          SeqPtr<WCHAR>());
      }
    } else if (As<QtSshRequest>(q)) {
      if (e.m_channelSentClose) {
        ChannelUsageError(e, e.m_inRequest, u" sent messages to m_inRequest after already having sent CLOSE",
                          SeqPtr<WCHAR>());
      } else if (e.m_peerSentClose) {
        ctl->UnlinkAndClear(&e.m_inRequest);
      } else {
        e.m_quantaToSend[e.m_keepRequestsInSync ? 1 : 0].push_back(q);
        ++e.m_outRequestsQueued;
      }
    } else if (As<QtSshResponse>(q)) {
      if (e.m_channelSentClose) {
        ChannelUsageError(e, e.m_inResponse, u" sent messages to m_inResponse after already having sent CLOSE",
                          SeqPtr<WCHAR>());
      } else if (e.m_peerSentClose) {
        ctl->UnlinkAndClear(&e.m_inResponse);
      } else {
        e.m_quantaToSend[e.m_keepResponsesInSync ? 1 : 0].push_back(q);
        ++e.m_outResponsesQueued;
      }
    } else if (As<QtError>(q)) {
      PutOut(m_outChannelError, q);
      InPort* in = &e.m_inError;
      while (RefPtr<Quantum> more = ctl->GetQuantum(&in, 1)) PutOut(m_outChannelError, more);
      // An error ends the channel: what was queued before still goes out, then a CLOSE in its
      // name. The other ports are cut so that nothing can be queued behind that CLOSE.
      if (!e.m_channelSentClose) {
        e.m_quantaToSend[1].push_back(RefPtr<Quantum>(new QtSshChannelClose));
        e.m_channelSentClose = true;
        InPort* ins[5] = {&e.m_inData, &e.m_inEof, &e.m_inClose, &e.m_inRequest, &e.m_inResponse};
        ctl->UnlinkAndClear(ins, 5);
      }
    } else {
      Internal({u"StrellSshConnection: unexpected quantum type received while processing ", e.m_name.AsSeq()});
    }
  }
  // The component has exited without a CLOSE. Its last output may still wait in the ports, so the
  // CLOSE is added once they are empty; until then a later pass has to take the rest.
  if (!ctl->IsLinked(&e.m_inError) && !e.m_channelSentClose) {
    InPort* ins[6] = {&e.m_inData, &e.m_inRequest, &e.m_inResponse, &e.m_inEof, &e.m_inClose, &e.m_inError};
    if (!ctl->HasInput(ins, 6)) {
      e.m_quantaToSend[1].push_back(RefPtr<Quantum>(new QtSshChannelClose));
      e.m_channelSentClose = true;
    }
  }
  (void)nr;
}

void StrellSshConnection::DeliverToChannel(uint32_t nr, ChannelEntry& e) {
  StrellCtlST* ctl = GetController();
  if (m_flowControl && e.m_inBuffered && e.m_inRateMeter.enabled && !e.m_inRateMeter.timing) e.m_inRateMeter.Start();
  uint64_t delivered = 0;
  // Queue 0 holds requests and responses that need not stay in order with the data, queue 1 the
  // rest. A full port blocks its own queue and leaves the other free.
  for (std::deque<RefPtr<Quantum>>& queue : e.m_quantaReceived) {
    while (!queue.empty()) {
      // A reference into the queue, so q and the pointers taken from it must not be used after
      // pop_front.
      const RefPtr<Quantum>& q = queue.front();
      OutPort* port = nullptr;
      QtSshChannelData* data = As<QtSshChannelData>(q);
      QtSshRequest* request = data ? nullptr : As<QtSshRequest>(q);
      QtSshResponse* response = data || request ? nullptr : As<QtSshResponse>(q);
      if (data) port = &e.m_outData;
      else if (request) port = &e.m_outRequest;
      else if (response) port = &e.m_outResponse;
      else if (As<QtEof>(q)) port = &e.m_outEof;
      else if (As<QtSshChannelClose>(q)) port = &e.m_outClose;
      if (!port) {
        PutOut(m_outChannelError,
               ConnectionError(
                   Cat({u"StrellSshConnection: unexpected quantum in m_quantaReceived for ", e.m_name.AsSeq()}).AsSeq()));
        queue.pop_front();
        continue;
      }
      if (!ctl->TryPutQuantum(port, q)) {
        // The quantum stays at the front and keeps its place, and the port goes on the wait list
        // so that the loop wakes when there is room.
        e.m_outWaitPorts.push_back(port);
        break;
      }
      if (data) {
        const uint64_t n = BytesOf(data->m_data).size();
        delivered += n;
        e.m_inBuffered -= n;
        // Adjusts after this one quantum, without the threshold used further down. Once the peer
        // has sent EOF or CLOSE it has no more data to send, and behind our own CLOSE no further
        // message may follow.
        if (m_flowControl && e.m_adjustInWindowIndividually && !e.m_peerSentEof && !e.m_peerSentClose &&
            !e.m_channelSentClose)
          if (uint32_t a = CalcChannelInWindowAdjustSize(e)) HandleChannelInWindowAdjust(e, nr, a);
      } else if (request) {
        if (e.m_inRequestsQueued == 0)
          Internal({u"StrellSshConnection: unexpected m_inRequestsQueued value for ", e.m_name.AsSeq()});
        --e.m_inRequestsQueued;
      } else if (response) {
        if (e.m_inResponsesQueued == 0)
          Internal({u"StrellSshConnection: unexpected m_inResponsesQueued value for ", e.m_name.AsSeq()});
        --e.m_inResponsesQueued;
      }
      queue.pop_front();
    }
  }
  if (!m_flowControl) return;
  const bool open = !e.m_peerSentEof && !e.m_peerSentClose && !e.m_channelSentClose;
  if (delivered) {
    e.m_inRateMeter.AddSample(delivered);
    if (e.m_inBuffered && e.m_inRateMeter.enabled) e.m_inRateMeter.Start();
    if (open) {
      if (e.m_staticMaxInWindowSize == 0) {
        const double rate = e.m_inRateMeter.GetRate();
        if (rate > 0) {
          // Three times the measured rate, kept within the limits: a rate of 50000 gives 262144,
          // 100000 gives 300000 and 2000000 gives 4194304. Without a rate the target stays as it
          // is.
          const double t = rate * 3;
          e.m_inWindowTarget = t < kMinWindowTarget ? kMinWindowTarget
                               : t > kMaxWindowTarget ? kMaxWindowTarget
                                                      : static_cast<uint32_t>(t);
        }
      }
      if (uint32_t a = CalcChannelInWindowAdjustSize(e)) {
        if (!e.m_inWindowDebug) {
          // Small amounts are saved up to spare messages. With a target of 262144 the limit is
          // 87381, so 60000 waits and 100000 is sent, unless the channel is set to adjust
          // immediately.
          if (e.m_adjustInWindowImmediately || a > e.m_inWindowTarget / 3) HandleChannelInWindowAdjust(e, nr, a);
        } else if (e.m_inBuffered) {
          // In the debug mode the adjustment is put off: it is dropped while data is buffered,
          // follows after a pause while the peer has window left, and goes at once when the window
          // is used up and the peer could not go on.
          e.m_inWindowDebug->m_pending = 0;
        } else if (e.m_inWindow) {
          e.m_inWindowDebug->m_pending = a;
          // The pause grows with the window left: 3 seconds at 50 bytes, 6 at 500 and 9 at 5000.
          e.m_inWindowDebug->m_deadline =
              Now() + (e.m_inWindow < 100 ? 3000 : e.m_inWindow < 1000 ? 6000 : 9000);
        } else {
          HandleChannelInWindowAdjust(e, nr, a);
          e.m_inWindowDebug->m_pending = 0;
        }
      }
    }
  }
  // Also runs on passes without a delivery, since the pause ends by time. The timer brings the
  // loop back for it.
  if (e.m_inWindowDebug && e.m_inWindowDebug->m_pending && open) {
    if (Now() < e.m_inWindowDebug->m_deadline) {
      ctl->AddTimer(e.m_inWindowDebug->m_deadline, TimerType::Soft);
    } else {
      HandleChannelInWindowAdjust(e, nr, e.m_inWindowDebug->m_pending);
      e.m_inWindowDebug->m_pending = 0;
    }
  }
}

// The quota is a share of the measured send rate. Before any rate is known
// it stands at its floor of 1024 bytes, and a request of a few KiB (the
// first WRITEs of a remote mount) would go out as several 1 KiB packets:
// until then a pass may fill one packet of the channel's largest size (at
// most kMaxStartChunk), so what fits one packet goes in one.
uint64_t StrellSshConnection::ChannelSendChunk(const ChannelEntry& e) const {
  if (m_peakDataRate > 0) return m_sendChunk;
  // With a packet limit of 32768 and no rate yet the result is 32768. One full data packet then
  // carries 32759 bytes in a payload of 32767, and with the extra 1 the count in SendChannelQuanta
  // reaches 32768, which ends the pass after that packet.
  const uint64_t packet = e.m_outMaxPacket < kMaxStartChunk ? e.m_outMaxPacket : kMaxStartChunk;
  return packet > m_sendChunk ? packet : m_sendChunk;
}

bool StrellSshConnection::SendChannelQuanta(uint32_t nr, ChannelEntry& e) {
  if (m_highPriorityQueueFull) return false;
  const uint64_t chunk = ChannelSendChunk(e);
  uint64_t count = 0;
  // Tells a stop by quota, after which more could be sent at once, from a stop by a closed window
  // or an empty queue.
  bool stoppedOnQuota = false;
  for (int qi = 0; qi < 2; ++qi) {
    if (qi == 1 && m_lowPriorityQueueFull) break;
    std::deque<RefPtr<Quantum>>& queue = e.m_quantaToSend[qi];
    OutPort& out = qi == 0 ? static_cast<OutPort&>(m_outPacketHigh) : static_cast<OutPort&>(m_outPacketLow);
    while (!queue.empty()) {
      // Tested before a packet is built, so the last packet may take the count past the chunk.
      if (count >= chunk) {
        stoppedOnQuota = true;
        break;
      }
      RefPtr<Quantum> q = queue.front();
      SshMsg type;
      RefPtr<QtBytes> payload;
      if (QtSshChannelData* d = As<QtSshChannelData>(q)) {
        const uint32_t t = static_cast<uint32_t>(d->m_type);
        // The 9 bytes are the message number, the channel number and the length; extended data
        // adds 4 for its type. With a limit of 32768 this leaves 32759 or 32755 bytes of data.
        uint64_t n = e.m_outMaxPacket - (t == 0 ? 9 : 13);
        // For a limit below the header size the subtraction above would wrap round to a huge
        // number.
        if (e.m_outMaxPacket < (t == 0 ? 9u : 13u)) n = 0;
        if (e.m_outWindow < n) n = e.m_outWindow;
        if (chunk < n) n = chunk;
        // With no room the data stays at the front, and what stands behind it, such as EOF or
        // CLOSE, waits too, so the order holds.
        if (n == 0) break;
        const uint64_t s = BytesOf(d->m_data).size();
        // The quanta that make up this packet: whole ones, then maybe a part.
        uint64_t total = 0, used = 0;
        if (s >= n || !e.m_mergeDataPackets) {
          total = s < n ? s : n;
        } else {
          // Adds up neighbouring quanta of the same data type. With n = 1000 and quanta of 400,
          // 300 and 500 the sum is cut to 1000: the first two go whole with 300 bytes of the
          // third, and its last 200 stay in the queue.
          for (const RefPtr<Quantum>& next : queue) {
            QtSshChannelData* nd = As<QtSshChannelData>(next);
            if (!nd || static_cast<uint32_t>(nd->m_type) != t) break;
            total += BytesOf(nd->m_data).size();
            if (total >= n) break;
          }
          if (total > n) total = n;
        }
        Payload p(total + 16);
        p.U32(e.m_remoteChannelNr);
        if (t != 0) p.U32(t);
        p.U32(static_cast<uint32_t>(total));
        uint64_t left = total;
        while (left) {
          QtSshChannelData* front = As<QtSshChannelData>(queue.front());
          const SeqPtr<unsigned char> bytes = BytesOf(front->m_data);
          if (bytes.size() <= left) {
            p.Raw(bytes);
            left -= bytes.size();
            queue.pop_front();
            ++used;
          } else {
            p.Raw(SeqPtr<unsigned char>(bytes.data(), left));
            // The unsent part goes back to the front as a view of the same bytes, so the order is
            // kept and nothing is copied for it.
            RefPtr<QtBytes> owner(const_cast<QtBytes*>(front->m_data.Get()));
            RefPtr<QtSshChannelData> rest(new QtSshChannelData);
            rest->m_type = front->m_type;
            rest->m_data = RefPtrConst<QtBytes>(
                new QtBytes(owner, SeqPtr<unsigned char>(bytes.data() + left, bytes.size() - left)));
            queue.front() = RefPtr<Quantum>(rest.Get());
            left = 0;
          }
        }
        // A quantum of no bytes goes with the packet it stands in front of.
        if (total == 0) queue.pop_front();
        type = t == 0 ? SshMsg::ChannelData : SshMsg::ChannelExtendedData;
        payload = p.Bytes();
        e.m_outQueued -= total;
        if (m_flowControl) {
          e.m_outWindow -= static_cast<uint32_t>(total);
          OnOutWindowChanged(nr, e.m_outWindow);
        }
        e.m_stats->m_bytesSent += total;
        if (total) {
          SendPacket(out, type, payload);
          // The 1 stands for the message number, which is not part of the payload.
          count += payload->GetData().size() + 1;
          PutOut(m_outNotifyChannelData, RefPtr<QtSshNotifyChannelData>(new QtSshNotifyChannelData(
                                             nr, static_cast<SshDataType>(t), 0, static_cast<uint32_t>(total))));
        }
        continue;
      }
      queue.pop_front();
      if (QtSshRequest* r = As<QtSshRequest>(q)) {
        if (e.m_outRequestsQueued == 0)
          Internal({u"StrellSshConnection: unexpected m_outRequestsQueued value for ", e.m_name.AsSeq()});
        --e.m_outRequestsQueued;
        Payload p;
        p.U32(e.m_remoteChannelNr).Text(TextOf(r->m_name)).Bool(r->m_wantReply).Raw(BytesOf(r->m_data));
        type = SshMsg::ChannelRequest;
        payload = p.Bytes();
      } else if (QtSshResponse* r = As<QtSshResponse>(q)) {
        if (e.m_outResponsesQueued == 0)
          Internal({u"StrellSshConnection: unexpected m_outResponsesQueued value for ", e.m_name.AsSeq()});
        --e.m_outResponsesQueued;
        Payload p;
        p.U32(e.m_remoteChannelNr).Raw(BytesOf(r->m_data));
        type = r->m_success ? SshMsg::ChannelSuccess : SshMsg::ChannelFailure;
        payload = p.Bytes();
      } else if (As<QtEof>(q) || As<QtSshChannelClose>(q)) {
        Payload p(4);
        p.U32(e.m_remoteChannelNr);
        type = As<QtEof>(q) ? SshMsg::ChannelEof : SshMsg::ChannelClose;
        payload = p.Bytes();
      } else {
        PutOut(m_outChannelError,
               ConnectionError(
                   Cat({u"StrellSshConnection: unexpected quantum in m_quantaToSend for ", e.m_name.AsSeq()}).AsSeq()));
        continue;
      }
      SendPacket(out, type, payload);
      count += payload->GetData().size() + 1;
    }
    if (stoppedOnQuota) break;
  }
  // Just a stop by quota asks for another pass, and just if a queue that may send still holds
  // something. A closed window or a full packet queue is opened by news from outside.
  if (!stoppedOnQuota) return false;
  return (!e.m_quantaToSend[0].empty()) || (!e.m_quantaToSend[1].empty() && !m_lowPriorityQueueFull);
}

void StrellSshConnection::UpdateDataRate() {
  InPort* in = &m_inDataRate;
  RefPtr<QtDataRate> r(GetController()->GetQuantum(&in, 1).DynCast<QtDataRate>());
  if (!r) return;
  // Bytes per millisecond from here on, the unit UpdateSendChunk works in: 100000 per second
  // become 100.
  const double rate = r->m_bytesPerSec * 0.001;
  // A new peak is taken at once, while a lower rate lets the peak sink by one percent, and no more
  // than once per second. A short pause therefore hardly shrinks the send chunk.
  if (rate > m_peakDataRate) {
    m_peakDataRate = rate;
    m_peakDataRateTime = Now();
    UpdateSendChunk();
  } else if (Now() >= m_peakDataRateTime + 1000) {
    m_peakDataRate *= 0.99;
    m_peakDataRateTime = Now();
    UpdateSendChunk();
  }
}

void StrellSshConnection::UpdateSendChunk() {
  // One channel gets what the peak rate moves in 400 ms, several share 200 ms. At 100 bytes per
  // millisecond that is 40000 for a single channel and 5000 for each of four.
  const double ms = m_channelCount <= 1 ? 400.0 : 200.0 / m_channelCount;
  const double x = m_peakDataRate * ms;
  // Converting a double beyond the 64-bit range is undefined in C++, so a huge product is replaced
  // by the largest value.
  const uint64_t chunk = x > 1.8e19 ? ~uint64_t(0) : static_cast<uint64_t>(x);
  m_sendChunk = chunk < 1024 ? 1024 : chunk;
}

void StrellSshConnection::HandleChannelMessage(const QtSshInPacket& p) {
  m_activity = true;
  const SshMsg type = p.m_type;
  const ncwstring msg = DescribeSshMsg(static_cast<uint32_t>(type));
  StaticDecodeContext ctx(BytesOf(p.m_data));
  uint32_t nr = 0;
  if (!DecodeWord32(ctx, nr).ok)
    ProtocolError({u"StrellSshConnection: error decoding local channel number in ", msg.AsSeq()});
  ChannelEntry* e = FindChannel(nr);
  // Messages for a channel that is gone, not open or already closed by the peer get a debug
  // message and are dropped, while a message that cannot be decoded ends the connection.
  SeqPtr<WCHAR> fault;
  if (!e) fault = u" on a channel that does not exist";
  else if (e->m_state != OPEN) fault = u" on a channel that is not ready to accept it";
  else if (e->m_peerSentClose) fault = u" on a channel after already having sent SshMsg.ChannelClose";
  if (!fault.empty()) {
    SendDebug(Cat({u"StrellSshConnection: your SSH program sent ", msg.AsSeq(), fault}).AsSeq());
    return;
  }
  switch (type) {
    case SshMsg::ChannelClose:
      // Queue 1 puts the CLOSE behind the data received before it. The flag is set at once, so
      // later messages for this channel are refused even while the CLOSE is still queued.
      e->m_quantaReceived[1].push_back(RefPtr<Quantum>(new QtSshChannelClose));
      e->m_peerSentClose = true;
      return;
    case SshMsg::ChannelWindowAdjust: {
      uint32_t add = 0;
      if (!DecodeWord32(ctx, add).ok)
        ProtocolError({u"StrellSshConnection: error decoding 'bytes to add' in SshMsg.ChannelWindowAdjust"});
      // The amount was decoded above all the same, so a malformed message is noticed without flow
      // control as well.
      if (!m_flowControl) return;
      // Added in 64 bits and held at the 32-bit maximum, where a plain sum would wrap to a small
      // window: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, not 0x10.
      const uint64_t sum = uint64_t(e->m_outWindow) + add;
      e->m_outWindow = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
      OnOutWindowChanged(nr, e->m_outWindow);
      return;
    }
    case SshMsg::ChannelEof:
      if (e->m_peerSentEof) {
        SendDebug(u"StrellSshConnection: your SSH program sent SshMsg.ChannelEof on the same channel more than once");
        return;
      }
      // EOF ends the data alone; requests, responses and window adjustments are still accepted
      // afterwards.
      e->m_quantaReceived[1].push_back(RefPtr<Quantum>(new QtEof));
      e->m_peerSentEof = true;
      return;
    case SshMsg::ChannelRequest: {
      ncwstring name;
      bool wantReply = false;
      if (!ReadText(ctx, name, kMaxNameChars))
        ProtocolError({u"StrellSshConnection: error decoding request name in SshMsg.ChannelRequest"});
      if (!DecodeBoolean(ctx, wantReply).ok)
        ProtocolError({u"StrellSshConnection: error decoding 'want reply' in SshMsg.ChannelRequest"});
      RefPtr<QtSshRequest> r(new QtSshRequest);
      r->m_name = RefPtrConst<QtStr>(NewStr(name.AsSeq()).Get());
      r->m_wantReply = wantReply;
      r->m_data = RefPtrConst<QtBytes>(Rest(p, ctx).Get());
      // A channel that wants its requests in sync gets them behind the data that came before;
      // otherwise they may overtake it in queue 0.
      e->m_quantaReceived[e->m_keepRequestsInSync ? 1 : 0].push_back(RefPtr<Quantum>(r.Get()));
      ++e->m_inRequestsQueued;
      return;
    }
    case SshMsg::ChannelSuccess:
    case SshMsg::ChannelFailure: {
      RefPtr<QtSshResponse> r(new QtSshResponse(type == SshMsg::ChannelSuccess, RefPtrConst<QtBytes>(Rest(p, ctx).Get())));
      e->m_quantaReceived[e->m_keepResponsesInSync ? 1 : 0].push_back(RefPtr<Quantum>(r.Get()));
      ++e->m_inResponsesQueued;
      return;
    }
    default: break;
  }
  // Data and extended data.
  if (e->m_peerSentEof) {
    SendDebug(Cat({u"StrellSshConnection: your SSH program sent ", msg.AsSeq(),
                   u" on a channel after already having sent SshMsg.ChannelEof"})
                  .AsSeq());
    return;
  }
  uint32_t dataType = 0, length = 0;
  if (type == SshMsg::ChannelExtendedData && !DecodeWord32(ctx, dataType).ok)
    ProtocolError({u"StrellSshConnection: error decoding data type in SshMsg.ChannelExtendedData"});
  if (!DecodeWord32(ctx, length).ok)
    ProtocolError({u"StrellSshConnection: error decoding data size in ", msg.AsSeq()});
  // An empty message changes no window and does not reach the channel.
  if (length == 0) return;
  // Makes sure that the view built below stays inside the packet. Bytes behind the stated length
  // are ignored.
  if (ctx.BytesLeft() < length) ProtocolError({u"StrellSshConnection: error decoding data size in ", msg.AsSeq()});
  // The data is taken in spite of its size; the flag limits the message to one per channel.
  if (length > e->m_inMaxPacket && !e->m_warnedInMaxPacket) {
    SendDebug(Cat({u"StrellSshConnection: your SSH program sent ", msg.AsSeq(), u" containing data of size ",
                   Decimal(length).AsSeq(), u" when the maximum in packet size is ", Decimal(e->m_inMaxPacket).AsSeq()})
                  .AsSeq());
    e->m_warnedInMaxPacket = true;
  }
  if (m_flowControl) {
    if (length > e->m_inWindow) {
      if (!e->m_warnedInWindow) {
        SendDebug(Cat({u"StrellSshConnection: your SSH program sent ", msg.AsSeq(), u" containing data of size ",
                       Decimal(length).AsSeq(), u" when the available window size is ", Decimal(e->m_inWindow).AsSeq()})
                      .AsSeq());
        e->m_warnedInWindow = true;
      }
      // What exceeds the window is kept as a debt and not refused. With a window of 100 and 300
      // bytes of data the overrun rises by 200 and the window drops to 0. The overrun must be
      // computed first, as it needs the old window.
      e->m_inWindowOverrun += length - e->m_inWindow;
      e->m_inWindow = 0;
    } else {
      e->m_inWindow -= length;
    }
    OnInWindowChanged(nr, e->m_inWindow, e->m_inWindowOverrun);
  }
  const SeqPtr<unsigned char> all = BytesOf(p.m_data);
  const uint64_t at = ctx.Position();
  // The data shares the packet's memory, which owner keeps alive for as long as the quantum needs
  // it.
  RefPtr<QtBytes> owner(const_cast<QtBytes*>(p.m_data.Get()));
  RefPtr<QtSshChannelData> d(new QtSshChannelData);
  d->m_type = static_cast<SshDataType>(dataType);
  d->m_data = RefPtrConst<QtBytes>(new QtBytes(owner, SeqPtr<unsigned char>(all.data() + at, length)));
  e->m_quantaReceived[1].push_back(RefPtr<Quantum>(d.Get()));
  // Raised on receipt and lowered on delivery, so that bytes the channel has not taken yet are
  // left out of the next window adjustment.
  e->m_inBuffered += length;
  e->m_stats->m_bytesReceived += length;
  PutOut(m_outNotifyChannelData, RefPtr<QtSshNotifyChannelData>(new QtSshNotifyChannelData(
                                     nr, static_cast<SshDataType>(dataType), length, 0)));
}
