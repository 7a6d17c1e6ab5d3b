/*
 * Carries out requests to add, remove and list public keys on an SSH server, one at a time, over a
 * channel that is opened when needed and then reused. The Manager methods wrap a request as a
 * packet and submit it to the core; Run takes it from there and gives it to the Session.
 * Session::Carry opens a channel if none is ready, and Exchange sends the packet and reads replies
 * until a status ends it. Between requests, Idle watches the open channel as well as the queue.
 * m_ready links these steps: once it is false, the next request starts with a new channel.
 */
#include "ssh/client/managers/spks/StrellSpksClientManager.h"

#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"

using SshClient::ErrorInfo;
using namespace SshClient::Spks;

namespace {

constexpr const char16_t* kNotVersionFirst = u"The server has failed to start the session with a version packet";
constexpr const char16_t* kInvalidReply = u"The server has replied with invalid packet type";
constexpr const char16_t* kUnaskedPacket = u"The server has sent a packet while no request was outstanding";
constexpr const char16_t* kVersionRefusal =
    u"The requested protocol version is not supported. This client supports version 2 only.";

// The numbers leave this code in ChannelClosedLog::m_closeReason, so renumbering them would change
// the meaning of the log events.
enum CloseReason : uint32_t {
  kSubsystemFailed = 0,
  kVersionUnsupported = 1,
  kProtocol = 2,
  kClosedPrematurely = 3,
  kClosedByServer = 4,
  kClosedByClient = 5,
};

// payload may be null, as it is for a list request, which consists of its name alone.
RefPtr<QtSpksPacket> Packet(SpksPacketType type, const RefPtr<QuantumS>& payload) {
  RefPtr<QtSpksPacket> p(new QtSpksPacket);
  p->m_type = type;
  p->m_payload = payload;
  return p;
}

ErrorInfo TextError(SeqPtr<WCHAR> text) {
  ErrorInfo e;
  e.SetException(WStrException(basic_ncstring<WCHAR>(text)));
  return e;
}

// The description of an error quantum of the channel or its codec.
basic_ncstring<WCHAR> ErrorText(const QtError& e) {
  // An error quantum may come without a description; the fixed text then gives the log and the
  // result something to show.
  RefPtrConst<QtStr> d(e.m_desc);
  return d ? basic_ncstring<WCHAR>(d->AsSeq()) : basic_ncstring<WCHAR>(u"The channel failed");
}

// Messages are not changed once built: an error record or a key list may
// share the one that arrived.
template <class T>
RefPtr<T> Shared(const T* p) {
  return RefPtr<T>(const_cast<T*>(p));
}

}  // namespace

// --- the client's interface ---------------------------------------------------------------

RefPtr<Result> StrellSpksClientManager::Manager::SubmitPacket(SpksPacketType type, const RefPtr<QuantumS>& payload) {
  // One object plays both parts: the core keeps it with the request and Run completes it, while
  // the caller holds it to learn the outcome.
  RefPtr<StrellSpksClientManager::Result> result(new StrellSpksClientManager::Result);
  Submit(Packet(type, payload), RefPtr<Frame::Result>(result.Get()));
  return RefPtr<Result>(result.Get());
}

// The packet refers to the caller's own object instead of a copy, so the caller should leave it
// unchanged until the result is complete.
RefPtr<Result> StrellSpksClientManager::Manager::Add(const RefPtr<QtSpksAdd>& add) {
  return SubmitPacket(SpksPacketType::Add, RefPtr<QuantumS>(add.Get()));
}

RefPtr<Result> StrellSpksClientManager::Manager::Remove(const RefPtr<QtSpksRemove>& remove) {
  return SubmitPacket(SpksPacketType::Remove, RefPtr<QuantumS>(remove.Get()));
}

RefPtr<Result> StrellSpksClientManager::Manager::List() {
  return SubmitPacket(SpksPacketType::List, RefPtr<QuantumS>());
}

// The null packet is the sign by which Run tells a close from a request. No result goes with it,
// so nothing is completed.
void StrellSpksClientManager::Manager::CloseChannel() { Submit(RefPtr<QtSpksPacket>(), RefPtr<Frame::Result>()); }

// --- the component ----------------------------------------------------------------------------

// What Run keeps: the session ports, through which the manager talks to the
// channel of the moment, and the channel's state.
class StrellSpksClientManager::Session {
 public:
  explicit Session(StrellSpksClientManager& m)
      : m_m(m),
        m_ctl(*m.GetController()),
        m_packetIn(&m),
        m_closeIn(&m),
        m_errorIn(&m),
        m_packetOut(&m),
        m_closeOut(&m) {}

  // A request without a packet closes the channel.
  void Close() {
    // Without an open channel there is nothing to close, and no close event is logged.
    if (!m_ready) return;
    Emit(Closed(kClosedByClient));
    CloseAndUnlink(true);
  }

  // On return r holds the outcome, and m_ready tells whether the channel survived. A failing
  // status leaves it open for the next request; a protocol error, a close or a version refusal
  // does not.
  void Carry(const RefPtr<QtSpksPacket>& packet, StrellSpksClientManager::Result& r) {
    if (!m_ready) {
      Open(r);
      // Open has already stored the reason in r, so only the cleaning up is left and the packet is
      // not sent.
      if (!m_ready) {
        CloseAndUnlink(true);
        return;
      }
    }
    Exchange(packet, r);
    if (!m_ready) CloseAndUnlink(true);
  }

  // Idle: wait for the next request and, on an open channel, for the
  // server's close (or anything else the server should not send now).
  void Idle() {
    // A new request must end the wait too. In that case none of the ports has input, the method
    // returns without doing anything, and Run takes the request.
    m_ctl.AddWaitObject(m_m.m_core.RequestEvent(), u"StrellSpksClientManager", __LINE__);
    if (!m_ready) {
      m_ctl.WaitInPort(nullptr, 0);
      return;
    }
    InPort* ins[] = {&m_closeIn, &m_packetIn, &m_errorIn};
    try {
      m_ctl.WaitInPort(ins, 3);
    } catch (const StrellComponent::WaitAbandoned&) {
      // An abandoned wait means that nothing can reach these ports any more, which is handled like
      // the server's close. No close is sent back.
      Emit(Closed(kClosedByServer));
      CloseAndUnlink(false);
      return;
    }
    // The error is looked at first: when a close waits beside it, the log gets the error's text
    // and not just a close by the server.
    if (m_ctl.HasInput(&m_errorIn)) {
      RefPtr<Quantum> q = m_ctl.GetQuantum(ins + 2, 1);
      const QtError* e = q.DynCast<QtError>();
      const basic_ncstring<WCHAR> text = e ? ErrorText(*e) : basic_ncstring<WCHAR>(kUnaskedPacket);
      Emit(Closed(kProtocol, TextError(text.AsSeq())));
      CloseAndUnlink(false);
    } else if (m_ctl.HasInput(&m_packetIn)) {
      // Nothing was asked: a packet now would be read as the answer to the
      // next request.
      Emit(Closed(kProtocol, TextError(kUnaskedPacket)));
      CloseAndUnlink(true);
    } else if (m_ctl.HasInput(&m_closeIn)) {
      Emit(Closed(kClosedByServer));
      CloseAndUnlink(false);
    }
  }

 private:
  // The version is 0 in events logged before the server's version packet has been accepted.
  RefPtr<ChannelClosedLog> Closed(uint32_t reason, const ErrorInfo& error = ErrorInfo()) {
    RefPtr<ChannelClosedLog> e(new ChannelClosedLog);
    e->m_closeReason = reason;
    e->m_errorInfo = error;
    e->m_version = m_version ? m_version->m_version : 0;
    return e;
  }
  template <class E>
  void Emit(const RefPtr<E>& e) {
    m_m.m_core.Log(RefPtr<Log>(e.Get()));
  }
  void Fail(StrellSpksClientManager::Result& r, uint8_t state, const ErrorInfo& error = ErrorInfo()) {
    r.m_state = state;
    r.m_errorInfo = error;
  }
  // A protocol error: logged, in the result, the channel no longer ready.
  void ProtocolError(StrellSpksClientManager::Result& r, SeqPtr<WCHAR> text) {
    // The log event and the result get the same error. The channel is not closed here: clearing
    // m_ready makes Carry do that once the current step has returned.
    const ErrorInfo e = TextError(text);
    Emit(Closed(kProtocol, e));
    Fail(r, kProtocolError, e);
    m_ready = false;
  }

  // Sets m_ready only after a version packet announcing 2 or higher; on the other ways out r holds
  // the failure. The four local ports serve the opening alone and go away with this call, while
  // the session's ports stay linked for Exchange.
  void Open(StrellSpksClientManager::Result& r) {
    m_version.Reset();
    AutoInPort<QtSshChannelOpenCfm> cfmIn(&m_m);
    AutoInPort<QtSshChannelOpenFailure> failureIn(&m_m);
    AutoInPort<QtSshResponse> responseIn(&m_m);
    AutoInPort<QtSshResponseFailure> responseFailureIn(&m_m);
    Channel* ch = new Channel(m_m.m_activityTracker);
    // The factory owns the channel from here on, so ch is used only for linking its ports.
    RefPtr<StrellSpksClientManager::Factory> factory(new StrellSpksClientManager::Factory(ch));
    StrellLinks l;
    l.Add(&m_packetOut, &ch->m_inPacket);
    l.Add(&m_closeOut, &ch->m_inManagerClose);
    l.Add(&ch->m_outManagerOpenCfm, &cfmIn);
    l.Add(&ch->m_outManagerOpenFailure, &failureIn);
    l.Add(&ch->m_outManagerResponse, &responseIn);
    l.Add(&ch->m_outManagerResponseFailure, &responseFailureIn);
    l.Add(&ch->m_outPacket, &m_packetIn);
    l.Add(&ch->m_outManagerClose, &m_closeIn);
    // The channel's own errors (its codec's among them) are the server's
    // protocol errors as far as the request is concerned.
    l.Add(&ch->GetErrorOutPort(), &m_errorIn);
    // The links must exist before the open request goes out, or the channel's first reports would
    // have nowhere to go.
    m_ctl.AddLinks(l);
    // The client's version packet is queued at the channel before the channel is requested. It is
    // therefore ahead of any request packet when the encoder starts, and the client need not wait
    // for the server's version first.
    m_ctl.Deliver(&ch->m_inPacket, Packet(SpksPacketType::Version, RefPtr<QuantumS>(new QtSpksVersion(2))));
    m_m.PutQuantum(m_m.m_channelOpenOut,
                   RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(factory.Get()))));
    // Separates a channel that opened and then vanished, which gets a close event, from one whose
    // opening was never confirmed, which only gives the result kChannelClosed.
    bool confirmed = false;
    InPort* ins[] = {&cfmIn, &failureIn, &responseIn, &responseFailureIn, &m_packetIn, &m_closeIn, &m_errorIn};
    for (bool done = false; !done;) {
      RefPtr<Quantum> q;
      try {
        q = m_ctl.WaitQuantum(ins, 7);
      } catch (const StrellComponent::WaitAbandoned&) {
        if (confirmed) Emit(Closed(kClosedPrematurely));
        Fail(r, kChannelClosed);
        break;
      }
      if (IsQtSshChannelClose(q.Get())) {
        Emit(Closed(kClosedPrematurely));
        Fail(r, kChannelClosed);
        done = true;
      } else if (q.DynCast<QtSshChannelOpenCfm>()) {
        confirmed = true;
        Emit(RefPtr<ChannelOpenedLog>(new ChannelOpenedLog));
      } else if (QtSshChannelOpenFailure* f = q.DynCast<QtSshChannelOpenFailure>()) {
        RefPtr<ChannelOpenFailedLog> e(new ChannelOpenFailedLog);
        e->m_errorInfo.SetChannelOpenFailure(RefPtr<QtSshChannelOpenFailure>(f));
        Emit(e);
        Fail(r, kOpenFailed, e->m_errorInfo);
        done = true;
      } else if (q.DynCast<QtSshResponse>()) {
        // The subsystem's start is only a stage: done stays false, because the server's version
        // packet is still to come.
        Emit(RefPtr<PkRequestSucceededLog>(new PkRequestSucceededLog));
      } else if (QtSshResponseFailure* f = q.DynCast<QtSshResponseFailure>()) {
        // Only the error text is used from the refusal; it is null when the server wrote none.
        ErrorInfo e;
        e.SetStdErr(f->m_channelStdErr);
        Emit(Closed(kSubsystemFailed, e));
        Fail(r, kSubsystemRefused, e);
        done = true;
      } else if (QtError* err = q.DynCast<QtError>()) {
        ProtocolError(r, ErrorText(*err).AsSeq());
        done = true;
      } else if (QtSpksPacket* p = q.DynCast<QtSpksPacket>()) {
        // The first packet decides the opening either way. As done is already set, each continue
        // below leaves the loop instead of waiting again.
        done = true;
        if (p->m_type != SpksPacketType::Version || !p->m_payload.DynCast<QtSpksVersion>()) {
          ProtocolError(r, kNotVersionFirst);
          continue;
        }
        m_version = Shared(p->m_payload.DynCast<QtSpksVersion>());
        RefPtr<VersionReceivedLog> v(new VersionReceivedLog);
        v->m_version = m_version->m_version;
        Emit(v);
        // A server that announces 3 is accepted, since this client has offered 2. One that
        // announces 1 is told why with a status packet, and Carry then closes the channel because
        // m_ready was never set.
        if (m_version->m_version < 2) {
          Emit(Closed(kVersionUnsupported));
          Fail(r, kVersionNotSupported);
          r.m_version = m_version->m_version;
          m_m.PutQuantum(m_packetOut, Packet(SpksPacketType::Status,
                                             RefPtr<QuantumS>(new QtSpksStatus(SpksStatusCode::VersionNotSupported,
                                                                               new QtStr(SeqPtr<WCHAR>(kVersionRefusal)),
                                                                               new QtStr(u"en")))));
          continue;
        }
        m_ready = true;
        // The server judges the client's version only when it reads it, so its refusal can arrive
        // as the reply to the first request. Exchange uses this flag to recognise that.
        m_firstReply = true;
      }
    }
    // The factory destroys the channel here if the connection never took it.
    factory.Reset();
  }

  // Needs an open channel with m_version set, as Open leaves it. The packet is sent once; then
  // replies are read until a status, an error or the end of the channel.
  void Exchange(const RefPtr<QtSpksPacket>& packet, StrellSpksClientManager::Result& r) {
    r.m_version = m_version->m_version;
    m_m.PutQuantum(m_packetOut, packet);
    RefPtr<QtVectS<QtSpksPublicKey>> keys;
    // keys exists for a list request only. It collects the result and also tells the loop below
    // whether publickey packets are allowed at all.
    if (packet->m_type == SpksPacketType::List) keys = RefPtr<QtVectS<QtSpksPublicKey>>(new QtVectS<QtSpksPublicKey>);
    InPort* ins[] = {&m_packetIn, &m_closeIn, &m_errorIn};
    for (;;) {
      RefPtr<Quantum> q;
      try {
        q = m_ctl.WaitQuantum(ins, 3);
      } catch (const StrellComponent::WaitAbandoned&) {
        // With q null no cast succeeds, so an abandoned wait takes the same path as a close from
        // the server.
        q.Reset();
      }
      if (QtError* err = q.DynCast<QtError>()) {
        ProtocolError(r, ErrorText(*err).AsSeq());
        return;
      }
      QtSpksPacket* p = q.DynCast<QtSpksPacket>();
      if (!p) {
        Emit(Closed(kClosedByServer));
        Fail(r, kChannelClosed);
        m_ready = false;
        return;
      }
      if (p->m_type == SpksPacketType::Status && p->m_payload.DynCast<QtSpksStatus>()) {
        RefPtr<QtSpksStatus> status = Shared(p->m_payload.DynCast<QtSpksStatus>());
        ErrorInfo e;
        e.SetQuantum(ErrorInfo::Kind::SpksStatus, RefPtr<QuantumS>(status.Get()));
        if (status->m_statusCode == SpksStatusCode::Success) {
          r.m_state = ClientManager::kSucceeded;
          // After a successful list without entries this is an empty list; for add and remove it
          // is null.
          r.m_publicKeys = keys;
          m_firstReply = false;
        } else if (status->m_statusCode == SpksStatusCode::VersionNotSupported && m_firstReply) {
          Emit(Closed(kVersionUnsupported));
          Fail(r, kVersionNotSupported, e);
          m_ready = false;
        } else {
          Fail(r, kFailingStatus, e);
          m_firstReply = false;
        }
        return;
      }
      // A listing comes as one packet for each key, and the status after them ends it. The
      // payload's class is checked as well as the type, because the two are set separately.
      if (p->m_type == SpksPacketType::PublicKey && keys && p->m_payload.DynCast<QtSpksPublicKey>()) {
        keys->Add(RefPtrConst<QtSpksPublicKey>(p->m_payload.DynCast<QtSpksPublicKey>()));
        m_firstReply = false;
        continue;
      }
      // What remains does not fit the request, such as a publickey packet in reply to an add. The
      // replies can no longer be matched to requests, so the channel is given up.
      ProtocolError(r, kInvalidReply);
      return;
    }
  }

  // Closes (when asked) and forgets the channel: its ports are unlinked
  // and what waits at them is dropped; the next opening links them anew.
  void CloseAndUnlink(bool sendClose) {
    // The link test covers a channel that has already gone and can no longer take a close.
    if (sendClose && m_ctl.IsLinked(&m_closeOut))
      m_m.PutQuantum(m_closeOut, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
    InPort* ins[] = {&m_packetIn, &m_closeIn, &m_errorIn};
    m_ctl.UnlinkAndClear(ins, 3);
    m_ctl.RemoveOutPort(&m_packetOut);
    m_ctl.RemoveOutPort(&m_closeOut);
    m_ready = false;
  }

  StrellSpksClientManager& m_m;
  StrellCtlST& m_ctl;
  AutoInPort<QtSpksPacket> m_packetIn;
  AutoInPort<QtSshChannelClose> m_closeIn;
  AutoInPort<QtError> m_errorIn;
  AutoOutPort<QtSpksPacket> m_packetOut;
  AutoOutPort<QtSshChannelClose> m_closeOut;
  // True from an accepted version packet until the channel fails or is closed. Carry, Close and
  // Idle act on it.
  bool m_ready = false;
  bool m_firstReply = false;
  // Null until a server has sent a version packet. Open resets it, so a value from an earlier
  // channel does not show up in the events of a new one.
  RefPtr<QtSpksVersion> m_version;
};

StrellSpksClientManager::StrellSpksClientManager(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_trigger(this), m_channelOpenOut(this), m_activityTracker(tracker) {
  m_core.SetManager(new Manager(&m_core));
}

StrellSpksClientManager::~StrellSpksClientManager() = default;

// Nothing is served before the trigger arrives. The loop has no exit of its own and ends only
// through an exception.
void StrellSpksClientManager::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* trigger = &m_trigger;
  ctl.WaitQuantum(&trigger, 1);
  m_core.Start();
  // Stops the core on each way out, also when an exception leaves the loop. The session is
  // declared after the guard, so it is destroyed before the core is stopped.
  struct StopGuard {
    Frame::Core& core;
    ~StopGuard() { core.Stop(); }
  } stop{m_core};
  Session session(*this);
  for (;;) {
    // A null request means that none is waiting; Idle then blocks until there is something to do,
    // so the loop does not spin.
    RefPtr<Frame::Request> request = m_core.Take();
    if (!request) {
      session.Idle();
      continue;
    }
    if (!request->m_payload) {
      session.Close();
      continue;
    }
    // The cast relies on SubmitPacket, which creates a Result of this class for the requests that
    // carry a packet. A close has no result and was dealt with above.
    Result& result = *static_cast<Result*>(request->m_result.Get());
    session.Carry(request->m_payload, result);
    // A result still pending after Carry is completed as kChannelClosed, so the caller is not
    // handed a finished request that claims to be pending.
    result.Complete(result.m_state == ClientManager::kPending ? uint8_t(kChannelClosed) : result.m_state);
  }
}
