// A scripted peer for the SSH connection component: a component whose Run
// is the test's script. It adds a StrellSshConnection as its child with the
// links the session makes, plays the transport (packets in, packets out)
// and the rest of the session (user-authentication success, extensions,
// status quanta, jobs), and collects everything the connection puts out.
// Test channels relay what the script queues for them and record what
// they receive.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshConnection.h"
#include "ssh/connection/StrellSshRequestHandler.h"
#include "tests/ssh/SshTransportTestUtil.h"

namespace conntest {

using namespace transporttest;

// What one test channel does and saw. The script fills the outbox and
// sets the budget; the channel relays the outbox to its out-ports and
// records what arrives.
struct ChannelScript {
  std::deque<RefPtr<Quantum>> outbox;
  std::vector<RefPtr<Quantum>> inbox;
  // Bytes of data the channel still takes from its data in-port (~0: all).
  uint64_t budget = ~uint64_t(0);
  // Answer the peer's open by confirming (else: as the outbox says).
  bool autoConfirm = true;
  // End the channel once a close was both received and sent.
  bool endOnClose = true;
  // End the channel at once (quietly, or with this error).
  bool exitNow = false;
  // The class and code count only when exitText is set; with an empty text the channel returns
  // quietly and both are ignored.
  ErrCls exitCls = ErrCls::Strell;
  uint64_t exitCode = 0;
  std::string exitText;
  // Set when RunChannel starts and not cleared again, so a finished channel has both running and
  // ended true.
  bool running = false;
  bool ended = false;
  uint32_t channelNr = StrellSshChannel::kNoChannelNr;
  std::string channelType;
};

// The script object is shared with the test, so its inbox and flags can still be read after the
// controller has destroyed the channel.
class TestChannel : public StrellSshChannel {
 public:
  explicit TestChannel(std::shared_ptr<ChannelScript> s) : m_wake(this), m_s(std::move(s)) {}
  // Set here rather than at the end of RunChannel, so that a return, a thrown Exit and destruction
  // from outside all count as ended.
  ~TestChannel() override { m_s->ended = true; }

  // Each pass relays the outbox, checks for an ordered exit, records what has arrived, handles a
  // close, and then sleeps. Changes the test makes to the script are noticed only on the next
  // pass, so a sleeping channel needs Harness::Wake after its outbox, budget or exit flags were
  // changed.
  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    m_s->running = true;
    m_s->channelNr = GetChannelNr();
    // Both flags outlive a single pass, because the two closes usually belong to different passes.
    bool closeIn = false, closeOut = false;
    for (;;) {
      InPort* wake = &m_wake;
      // The triggers carry no data. Draining all of them first makes several wakes count as one
      // pass over the outbox.
      while (ctl->GetQuantum(&wake, 1)) {
      }
      while (!m_s->outbox.empty()) {
        RefPtr<Quantum> q = m_s->outbox.front();
        m_s->outbox.pop_front();
        // Remembers a close the script sent itself, so that the automatic answer further down does
        // not send a second one.
        closeOut = closeOut || q.DynCast<QtSshChannelClose>();
        // The type of the quantum picks the port, so one outbox can mix all kinds and they still
        // leave in the order queued. A quantum of a type not in this chain is dropped.
        if (q.DynCast<QtSshChannelOpen>()) PutQuantum(m_outOpen, q);
        else if (q.DynCast<QtSshChannelOpenCfm>()) PutQuantum(m_outOpenCfm, q);
        else if (q.DynCast<QtSshChannelOpenFailure>()) PutQuantum(m_outOpenFailure, q);
        else if (q.DynCast<QtSshChannelData>()) PutQuantum(m_outData, q);
        else if (q.DynCast<QtEof>()) PutQuantum(m_outEof, q);
        else if (q.DynCast<QtSshChannelClose>()) PutQuantum(m_outClose, q);
        else if (q.DynCast<QtSshRequest>()) PutQuantum(m_outRequest, q);
        else if (q.DynCast<QtSshResponse>()) PutQuantum(m_outResponse, q);
        else if (q.DynCast<QtSshDebug>()) PutQuantum(m_outDebug, q);
        else if (q.DynCast<QtSshChannelOptions>()) PutQuantum(m_outOptions, q);
      }
      // Checked after the outbox is relayed and before the in-ports are read: what the script
      // queued still goes out, but what is waiting to be received is not recorded.
      if (m_s->exitNow) {
        if (m_s->exitText.empty()) return;
        throw Exit(m_s->exitCls, m_s->exitCode, Wide(m_s->exitText).AsSeq());
      }
      // The list is rebuilt on each pass because the budget decides whether the data port belongs
      // to it.
      std::vector<InPort*> ins = {&m_inOpen, &m_inOpenCfm, &m_inOpenFailure, &m_inEof,
                                  &m_inClose, &m_inRequest, &m_inResponse};
      // With a budget of 0 the data port is not read and its quanta stay queued there, which lets
      // a test hold back data while opens, requests, EOF and closes are still received.
      if (m_s->budget > 0) ins.insert(ins.begin() + 3, &m_inData);
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins.data(), ins.size())) {
        m_s->inbox.push_back(q);
        if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          const uint64_t n = d->m_data ? d->m_data->GetData().size() : 0;
          // A budget of ~0 is never reduced. Otherwise it falls by the size of the data and stops
          // at 0 instead of wrapping: from 10, a quantum of 4 bytes leaves 6, and one of 8 bytes
          // then leaves 0. That last quantum is recorded whole, so the channel may take more bytes
          // than the budget said.
          if (m_s->budget != ~uint64_t(0)) m_s->budget = n >= m_s->budget ? 0 : m_s->budget - n;
          // This pass's list still names the data port, so reading on would take more data. The
          // next pass builds the list without it.
          if (m_s->budget == 0) break;
        }
        if (QtSshChannelOpen* o = q.DynCast<QtSshChannelOpen>()) {
          m_s->channelType = Narrow(o->m_type);
          // The confirmation bypasses the outbox. With autoConfirm off, the script has to queue a
          // confirmation or a failure itself and wake the channel.
          if (m_s->autoConfirm) PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(new QtSshChannelOpenCfm));
        }
        if (IsQtSshChannelClose(q.Get())) closeIn = true;
      }
      // A close that was only sent does not end the channel; it waits for the peer's. Since
      // closeIn persists, a test can keep endOnClose false, look at the half-closed state, then
      // set it and wake the channel to let it finish.
      if (m_s->endOnClose && closeIn) {
        if (!closeOut) PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        return;
      }
      // The wake port joins only for the wait. In the read loop above, its triggers would be
      // recorded in the inbox as if the connection had sent them.
      ins.push_back(&m_wake);
      ctl->WaitInPort(ins.data(), ins.size());
    }
  }

  // Has no permanent link; Harness::Wake links a temporary out-port to it for each wake.
  AutoInPort<QtTrigger> m_wake;
  std::shared_ptr<ChannelScript> m_s;
};

class LocalFactory : public SshLocalChannelFactory {
 public:
  explicit LocalFactory(std::shared_ptr<ChannelScript> s) : m_s(std::move(s)) {}
  // Every channel made here gets the same script, so a factory is meant for one channel at a time.
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(new TestChannel(m_s)); }
  std::shared_ptr<ChannelScript> m_s;
};

// Accepts opens of one channel type; each creates a channel with a script
// of its own.
class RemoteFactory : public SshRemoteChannelFactory {
 public:
  explicit RemoteFactory(std::string type) : m_type(std::move(type)) {}
  bool HandlesOpen(const QtSshChannelOpen& open) const override { return Narrow(open.m_type) == m_type; }
  OwnPtr<StrellComponent> CreateChannel() override {
    // The script is stored before the channel exists, so scripts[n] belongs to the channel created
    // n-th, counting from 0.
    scripts.push_back(std::make_shared<ChannelScript>());
    // Runs before the channel is constructed, so settings such as autoConfirm or budget already
    // hold for its first pass.
    if (prepare) prepare(*scripts.back());
    return OwnPtr<StrellComponent>(new TestChannel(scripts.back()));
  }
  std::string m_type;
  std::function<void(ChannelScript&)> prepare;
  std::vector<std::shared_ptr<ChannelScript>> scripts;
};

// A request handler that answers (or fails, or goes) when the script says.
struct HandlerScript {
  std::vector<std::string> seen;  // request names
  // Each new handler takes one action from the front; once the list is empty, further handlers
  // answer with success.
  std::deque<int> actions;        // per handler: 1 success, 0 failure, -1 fail with an error, -2 go quietly
  bool hold = false;              // answer only once released (below)
  std::vector<bool> released;     // per handler, in creation order
};

class TestHandler : public StrellSshRequestHandler {
 public:
  TestHandler(std::shared_ptr<HandlerScript> s, int action, size_t index)
      : m_s(std::move(s)), m_action(action), m_index(index) {}
  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* in = &m_inRequest;
    RefPtr<QtSshRequest> r(ctl->WaitQuantum(&in, 1).DynCast<QtSshRequest>());
    // Recorded before any holding, so a test can see that a request has reached its handler while
    // the answer is still outstanding.
    m_s->seen.push_back(Narrow(r->m_name));
    // Polls by timer, since no port announces a change of the script. Clearing hold frees all
    // handlers, while setting released[i] frees one of them, so answers can be made to come in
    // another order than the requests.
    while (m_s->hold && !m_s->released[m_index]) {
      ctl->AddTimerIn(2, TimerType::Hard);
      ctl->WaitInPort(nullptr, 0);
    }
    if (m_action == -1) throw Exit(ErrCls::Strell, 0, u"TestHandler: failed");
    // Ends without a response and without an error, unlike the failure response below, which is a
    // regular answer.
    if (m_action == -2) return;
    PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(m_action == 1, Bytes("ok"))));
  }
  std::shared_ptr<HandlerScript> m_s;
  int m_action;
  size_t m_index;
};

class HandlerFactory : public SshRequestHandlerFactory {
 public:
  HandlerFactory(std::string name, std::shared_ptr<HandlerScript> s) : m_name(std::move(name)), m_s(std::move(s)) {}
  bool HandlesRequest(const QtSshRequest& r) const override { return Narrow(r.m_name) == m_name; }
  OwnPtr<StrellComponent> CreateHandler() override {
    int action = 1;
    if (!m_s->actions.empty()) {
      action = m_s->actions.front();
      m_s->actions.pop_front();
    }
    // The entry must exist before the handler runs, because the handler reads it while held. The
    // first handler gets index 0. An index stays valid when later handlers make the vector grow.
    m_s->released.push_back(false);
    return OwnPtr<StrellComponent>(new TestHandler(m_s, action, m_s->released.size() - 1));
  }
  std::string m_name;
  std::shared_ptr<HandlerScript> m_s;
};

// The hooks a client connection overrides, recorded.
class HookedConnection : public StrellSshConnection {
 public:
  std::vector<std::string> hooks;
  uint32_t idleTimeout = 0;

 protected:
  void OnFirstChannel() override { hooks.push_back("first"); }
  void OnNoChannels(bool expired) override { hooks.push_back(expired ? "idle" : "none"); }
  uint32_t GetIdleTimeout() override { return idleTimeout; }
};

class Harness : public StrellComponent {
 public:
  using Script = std::function<void(Harness&)>;
  // Capacity of the collecting in-ports, so that the connection is not held up when a script reads
  // its output late.
  static constexpr int32_t kCollect = QuantaStore::kNeverFull;

  explicit Harness(Script script)
      : lifeline(this),
        remoteVersion(this),
        extensions(this),
        authSuccess(this),
        encoderStatus(this),
        bufferStatus(this),
        keepAlive(this),
        sendRequest(this),
        addHandlerFactory(this),
        removeHandlerFactory(this),
        sendChannelOpen(this),
        addRemoteFactory(this),
        removeRemoteFactory(this),
        packet(this),
        dataRate(this),
        debugOptions(this),
        wake(this),
        err(this, kCollect),
        high(this, kCollect),
        low(this, kCollect),
        unhandled(this, kCollect),
        handlerErr(this, kCollect),
        channelErr(this, kCollect),
        activity(this, kCollect),
        opened(this, kCollect),
        dataNotes(this, kCollect),
        closed(this, kCollect),
        elevated(this, kCollect),
        responses(this, kCollect),
        responses2(this, kCollect),
        m_script(std::move(script)) {}

  void Run() override { m_script(*this); }
  StrellCtlST& Ctl() { return *GetController(); }

  // Takes ownership of c: the controller gets it below, and conn stays a plain pointer that is
  // valid only while the connection component lives. The links are handed over together with the
  // component, so its ports are connected from the start.
  StrellSshConnection& Start(StrellSshConnection* c = new StrellSshConnection) {
    StrellLinks l;
    l.Add(&lifeline, &c->m_inLifeline);
    l.Add(&remoteVersion, &c->m_inRemoteVersion);
    l.Add(&extensions, &c->m_inExtensions);
    l.Add(&authSuccess, &c->m_inUserAuthSuccess);
    l.Add(&encoderStatus, &c->m_inEncoderStatus);
    l.Add(&bufferStatus, &c->m_inBufferStatus);
    l.Add(&keepAlive, &c->m_inKeepAliveTrigger);
    l.Add(&sendRequest, &c->m_inSendRequest);
    l.Add(&addHandlerFactory, &c->m_inAddRequestHandlerFactory);
    l.Add(&removeHandlerFactory, &c->m_inRemoveRequestHandlerFactory);
    l.Add(&sendChannelOpen, &c->m_inSendChannelOpen);
    l.Add(&addRemoteFactory, &c->m_inAddRemoteChannelFactory);
    l.Add(&removeRemoteFactory, &c->m_inRemoveRemoteChannelFactory);
    l.Add(&packet, &c->m_inPacket);
    l.Add(&dataRate, &c->m_inDataRate);
    l.Add(&debugOptions, &c->m_inDebugOptions);
    l.Add(&c->GetErrorOutPort(), &err);
    l.Add(&c->m_outPacketHigh, &high);
    l.Add(&c->m_outPacketLow, &low);
    l.Add(&c->m_outUnhandledPacket, &unhandled);
    l.Add(&c->m_outRequestHandlerError, &handlerErr);
    l.Add(&c->m_outChannelError, &channelErr);
    l.Add(&c->m_outActivity, &activity);
    l.Add(&c->m_outNotifyChannelOpen, &opened);
    l.Add(&c->m_outNotifyChannelData, &dataNotes);
    l.Add(&c->m_outNotifyChannelClose, &closed);
    l.Add(&c->m_outElevated, &elevated);
    Ctl().AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(u"connection"), l, ComponentRole::Dependent);
    conn = c;
    return *c;
  }

  // User authentication finished, with or without the no-flow-control
  // extension.
  void LogIn(bool noFlowControl = false, const std::string& version = "SSH-2.0-OpenSSH_9.2p1") {
    // The version and the extensions are queued ahead of the success, so both are there when the
    // connection learns that authentication is done.
    PutQuantum(remoteVersion, RefPtr<QtStr>(new QtStr(Wide(version).AsSeq())));
    RefPtr<QtSshExtensions> ext(new QtSshExtensions);
    ext->m_noFlowControl = noFlowControl;
    PutQuantum(extensions, ext);
    PutQuantum(authSuccess, RefPtr<QtSshUserAuthSuccess>(new QtSshUserAuthSuccess));
    Settle();
  }

  void Settle(int rounds = 30) {
    for (int i = 0; i < rounds; ++i) {
      // The wait below names no ports, so it needs pending work to return. Each round gives the
      // other components a turn. The number of rounds is fixed and nothing checks that all is
      // quiet, so a longer exchange may need more.
      Ctl().SetHaveWork();
      Ctl().WaitInPort(nullptr, 0);
    }
  }

  void In(uint8_t type, const std::string& payload) {
    // The type is a plain number so that a test can also send types the enum does not name.
    // Nothing is settled here: several packets can be queued before the connection sees the first,
    // and the script calls Settle itself.
    PutQuantum(packet, RefPtr<QtSshInPacket>(new QtSshInPacket(m_seq++, static_cast<SshMsg>(type), Bytes(payload))));
  }

  // A local channel: the open job, the channel's open request, settled.
  std::shared_ptr<ChannelScript> OpenLocal(const std::string& type = "session", const std::string& data = "") {
    auto s = std::make_shared<ChannelScript>();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = Text(type);
    open->m_data = Bytes(data);
    // Queued before the job is sent, so the new channel finds its open request on its first pass
    // and needs no wake. The peer's confirmation is not part of this; the script sends it with In.
    s->outbox.push_back(RefPtr<Quantum>(open.Get()));
    PutQuantum(sendChannelOpen, RefPtr<QtSshSendChannelOpen>(
                                    new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(new LocalFactory(s)))));
    Settle();
    return s;
  }

  // Queues quanta for a channel and wakes it.
  void Tell(uint32_t nr, std::initializer_list<RefPtr<Quantum>> qs) {
    StrellSshConnection::ChannelEntry* e = conn->FindChannel(nr);
    // A failed assertion leaves only this function; the script itself goes on.
    ASSERT_TRUE(e);
    TestChannel* c = Channel(nr);
    ASSERT_TRUE(c);
    // All quanta are queued before the single wake, so the channel relays them in one pass and in
    // this order.
    for (const RefPtr<Quantum>& q : qs) c->m_s->outbox.push_back(q);
    Wake(nr);
  }
  void Wake(uint32_t nr) {
    TestChannel* c = Channel(nr);
    if (!c) return;
    // The port lives only for this call. Settling before it goes out of scope gives the channel
    // time to take the trigger while the link still exists.
    AutoOutPort<QtTrigger> t(this);
    Ctl().AddLinks([&] {
      StrellLinks l;
      l.Add(&t, &c->m_wake);
      return l;
    }());
    PutQuantum(t, RefPtr<QtTrigger>(new QtTrigger));
    Settle();
  }
  // The test channel behind the entry of a local number (through the link
  // of the entry's data out-port).
  TestChannel* Channel(uint32_t nr) {
    StrellSshConnection::ChannelEntry* e = conn->FindChannel(nr);
    // Null also stands for an entry whose data port has no link, and the cast below gives null for
    // a channel that is not a TestChannel.
    if (!e || e->m_outData.Size() == 0) return nullptr;
    return dynamic_cast<TestChannel*>(e->m_outData.At(0)->m_owner);
  }

  template <class T>
  std::vector<RefPtr<T>> All(AutoInPort<T>& port) {
    // Takes the quanta out of the port, so a second call returns only what came in between.
    std::vector<RefPtr<T>> out;
    InPort* in = &port;
    while (RefPtr<Quantum> q = Ctl().GetQuantum(&in, 1)) out.push_back(RefPtr<T>(q.DynCast<T>()));
    return out;
  }

  // "type:hex-free payload" of each packet sent on the high (H) and low (L)
  // queue since the last call, in the order of the ports' sequence.
  std::vector<RefPtr<QtSshOutPacket>> Sent() {
    std::vector<RefPtr<QtSshOutPacket>> out;
    // Asking for both ports in one call merges the queues, and the result does not tell which one
    // a packet came from. Use All on high or low when that matters.
    InPort* ins[2] = {&high, &low};
    while (RefPtr<Quantum> q = Ctl().GetQuantum(ins, 2)) out.push_back(RefPtr<QtSshOutPacket>(q.DynCast<QtSshOutPacket>()));
    return out;
  }

  std::string Error() {
    // Empties the port but reports the first error only, as class/code, a space and the
    // description. An empty string means that no error has arrived.
    std::vector<RefPtr<QtError>> e = All(err);
    if (e.empty()) return std::string();
    return std::to_string(static_cast<uint32_t>(e[0]->m_cls)) + "/" + std::to_string(e[0]->m_code) + " " +
           Narrow(RefPtrConst<QtStr>(e[0]->m_desc));
  }

  AutoOutPort<QtSshLifelinePort> lifeline;
  AutoOutPort<QtStr> remoteVersion;
  AutoOutPort<QtSshExtensions> extensions;
  AutoOutPort<QtSshUserAuthSuccess> authSuccess;
  AutoOutPort<QtSshPacketEncoderStatus> encoderStatus;
  AutoOutPort<QtSshPacketBufferStatus> bufferStatus;
  AutoOutPort<QtSshRecvBasedKeepAliveTrigger> keepAlive;
  AutoOutPort<QtSshSendRequest> sendRequest;
  AutoOutPort<QtSshAddRequestHandlerFactory> addHandlerFactory;
  AutoOutPort<QtSshRemoveRequestHandlerFactory> removeHandlerFactory;
  AutoOutPort<QtSshSendChannelOpen> sendChannelOpen;
  AutoOutPort<QtSshAddRemoteChannelFactory> addRemoteFactory;
  AutoOutPort<QtSshRemoveRemoteChannelFactory> removeRemoteFactory;
  AutoOutPort<QtSshInPacket> packet;
  AutoOutPort<QtDataRate> dataRate;
  AutoOutPort<QtSshDebugOptions> debugOptions;
  AutoOutPort<QtTrigger> wake;

  AutoInPort<QtError> err;
  AutoInPort<QtSshOutPacket> high;
  AutoInPort<QtSshOutPacket> low;
  AutoInPort<QtSshInPacket> unhandled;
  AutoInPort<QtError> handlerErr;
  AutoInPort<QtError> channelErr;
  AutoInPort<QtSshNotifyActivity> activity;
  AutoInPort<QtSshNotifyChannelOpen> opened;
  AutoInPort<QtSshNotifyChannelData> dataNotes;
  AutoInPort<QtSshNotifyChannelClose> closed;
  AutoInPort<QtSshElevated> elevated;
  // Start does not link these two; a script that wants the responses to its requests has to link
  // them itself.
  AutoInPort<QtSshResponse> responses;
  AutoInPort<QtSshResponse> responses2;

  StrellSshConnection* conn = nullptr;

 private:
  Script m_script;
  // The first packet from In carries sequence number 3, the next 4, and so on.
  uint32_t m_seq = 3;
};

inline void RunScript(Harness::Script script) {
  // Each script gets a controller of its own, so nothing carries over from one test to the next.
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Harness(std::move(script))), SeqPtr<WCHAR>(u"peer"));
  ctl.Run();
}

inline RefPtr<Quantum> Data(const std::string& bytes, uint32_t type = 0) {
  RefPtr<QtSshChannelData> d(new QtSshChannelData(Bytes(bytes)));
  d->m_type = static_cast<SshDataType>(type);
  // Returned as the base type so that the result can go straight into the list given to Tell.
  return RefPtr<Quantum>(d.Get());
}

inline std::string Payload(const RefPtr<QtSshOutPacket>& p) { return AsString(p->m_data); }
inline int Type(const RefPtr<QtSshOutPacket>& p) { return static_cast<int>(p->m_type); }

// The text of an SSH_MSG_DEBUG payload.
inline std::string DebugText(const std::string& payload) {
  // The payload comes without the message number: byte 0 is the always-display flag, bytes 1 to 4
  // the text length, and the text starts at byte 5. So 00 00 00 00 02 followed by "hi" gives "hi".
  // A length beyond the end is cut to what is there.
  if (payload.size() < 5) return std::string();
  const uint32_t n = (uint32_t(uint8_t(payload[1])) << 24) | (uint32_t(uint8_t(payload[2])) << 16) |
                     (uint32_t(uint8_t(payload[3])) << 8) | uint32_t(uint8_t(payload[4]));
  return payload.substr(5, n);
}

inline uint32_t ReadU32(const std::string& s, size_t at) {
  // Big-endian, as SSH sends it: 00 00 01 00 gives 256. The inner casts keep bytes from 0x80 up
  // from being sign-extended into the higher bits. The caller must make sure that four bytes exist
  // from at onwards.
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

inline std::vector<int> Types(const std::vector<RefPtr<QtSshOutPacket>>& ps) {
  std::vector<int> t;
  for (const auto& p : ps) t.push_back(Type(p));
  return t;
}

// Sizes of the data packets (94 and 95) among ps.
inline std::vector<uint32_t> DataSizes(const std::vector<RefPtr<QtSshOutPacket>>& ps) {
  std::vector<uint32_t> sizes;
  for (const auto& p : ps) {
    const std::string b = Payload(p);
    // Channel data starts with the recipient channel in bytes 0 to 3, so the length is at 4.
    if (Type(p) == 94) sizes.push_back(ReadU32(b, 4));
    // Extended data has a type code between channel and length, which moves the length to 8. In
    // both cases this is the length field, not a count of the bytes that follow.
    if (Type(p) == 95) sizes.push_back(ReadU32(b, 8));
  }
  return sizes;
}

inline std::vector<std::string> DebugTexts(const std::vector<RefPtr<QtSshOutPacket>>& ps) {
  std::vector<std::string> t;
  for (const auto& p : ps)
    if (Type(p) == 4) t.push_back(DebugText(Payload(p)));
  return t;
}

}  // namespace conntest
