// The channel component base, the generic client channel with its starter
// and activity tracker, and the host-keys request handler, all driven
// through a real connection component and a scripted transport.
#include <gtest/gtest.h>

#include "platform/Event.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "tests/ssh/ConnectionHarness.h"

namespace {

using namespace conntest;

// The two counts stay separate so that a test can tell one start for a run of overlapping channels
// from one start per channel.
struct Sink : SshClient::ActivitySink {
  int started = 0, ended = 0;
  void ActivityStarted() override { ++started; }
  void ActivityEnded() override { ++ended; }
};

struct Calls : SshClient::Channel::Callbacks {
  int started = 0, ended = 0;
  std::vector<std::string> changes;  // "BADR" letters of each QueuesChanged
  // Stays 0 if the channel never starts or `queues` is not set. As 0 is also the first channel's
  // number, only a later channel, numbered 1 or more, proves that it was really read.
  uint32_t nrAtStart = 0;
  RefPtr<SshClient::Channel::Queues> queues;
  void ChannelStarted() override {
    ++started;
    if (queues) nrAtStart = queues->m_channelNr;
  }
  void ChannelEnded() override { ++ended; }
  void QueuesChanged(const bool* c) override {
    std::string s;
    // The position in the array names the queue: 0 is B, 1 is A, 2 is D and 3 is R. Flags {false,
    // false, true, false} become "D".
    for (int i = 0; i < 4; ++i)
      if (c[i]) s += "BADR"[i];
    changes.push_back(s);
  }
};

// The starter as the client session installs it: a child of the harness
// joined to the connection's open jobs.
StrellSshClientChannelStarter& AddStarter(Harness& h, const RefPtr<SshClient::ActivityTracker>& tracker) {
  // The controller takes ownership through the OwnPtr below, so the returned reference is good
  // only while the component lives. The tests fetch the starter from it straight away.
  StrellSshClientChannelStarter* s = new StrellSshClientChannelStarter(tracker);
  StrellLinks l;
  l.Add(&s->m_outSendChannelOpen, &h.conn->m_inSendChannelOpen);
  h.Ctl().AddComponent(OwnPtr<StrellComponent>(s), SeqPtr<WCHAR>(u"channelStarter"), l, ComponentRole::Dependent);
  h.Settle();
  return *s;
}

struct App {
  RefPtr<SshClient::Channel::Queues> q{new SshClient::Channel::Queues};
  RefPtr<Calls> calls{new Calls};
  // Both members must share the same queues, or ChannelStarted would have no number to record.
  App() { calls->queues = q; }
};

// Starts a channel, confirms it as the peer (remote number 100) and returns
// its local number.
uint32_t StartConfirmed(Harness& h, SshClient::Channel::Starter& starter, App& app) {
  RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
  open->m_type = Text("session");
  // The open request is queued before StartChannel, so the channel finds it as soon as it looks at
  // its send queue.
  app.q->Send(RefPtr<Quantum>(open.Get()));
  starter.StartChannel(app.q, RefPtr<SshClient::Channel::Callbacks>(app.calls.Get()));
  h.Settle();
  // Read only after the harness has settled, because the number is assigned while the channel is
  // being opened. The confirmation below has to carry it.
  const uint32_t nr = app.q->m_channelNr;
  // Message 91 confirms the open: our number, the peer's number 100, a window of 0x100000 bytes
  // and a largest packet of 0x8000 bytes.
  h.In(91, U32(nr) + U32(100) + U32(0x100000) + U32(0x8000));
  h.Settle();
  return nr;
}

size_t Count(const std::deque<RefPtr<Quantum>>& q) { return q.size(); }

TEST(StrellSshChannel, SetUpRecordComesFirst) {
  std::shared_ptr<ChannelScript> s = std::make_shared<ChannelScript>();
  TestChannel c(s);
  // Before set-up the number reads as this filler and not as 0, which is a real channel number.
  EXPECT_EQ(c.GetChannelNr(), 0xFEFEFEFEu);
  EXPECT_EQ(c.GetBytesReceived(), 0u);
  EXPECT_EQ(c.GetBytesSent(), 0u);
  // The set-up port takes nothing else.
  EXPECT_THROW(c.m_inSetup.Put(RefPtr<Quantum>(new QtSshChannelClose), 1), QuantaStore::QuantumTypeMismatch);
  // The refused quantum must not stay behind in the port after the throw.
  EXPECT_EQ(c.m_inSetup.Size(), 0u);
  EXPECT_TRUE(IsQtSshChannelClose(RefPtr<Quantum>(new QtSshChannelClose).Get()));
  EXPECT_FALSE(IsQtSshChannelClose(RefPtr<Quantum>(new QtEof).Get()));
  EXPECT_FALSE(IsQtSshChannelClose(nullptr));

  // Quanta that arrive before the record wait for the channel body.
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    std::shared_ptr<ChannelScript> cs = std::make_shared<ChannelScript>();
    TestChannel* ch = new TestChannel(cs);
    // Put straight into the port, before the component is linked or added, so the data is certain
    // to be there ahead of the set-up record.
    ch->m_inData.Put(Data("early"), 1);
    StrellComponent::AutoOutPort<QtSshChannelSetup> setupOut(&h);
    StrellComponent::AutoInPort<QtError> chErr(&h, Harness::kCollect);
    StrellLinks links;
    links.Add(&setupOut, &ch->m_inSetup);
    links.Add(&ch->GetErrorOutPort(), &chErr);
    h.Ctl().AddComponent(OwnPtr<StrellComponent>(ch), SeqPtr<WCHAR>(u"loose"), links, ComponentRole::Dependent);
    h.Settle();
    // The harness has settled with data waiting in the port, yet the body has not begun: data
    // alone does not start it.
    EXPECT_FALSE(cs->running);
    RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
    setup->m_channelNr = 42;
    h.PutQuantum(setupOut, setup);
    h.Settle();
    EXPECT_TRUE(cs->running);
    EXPECT_EQ(cs->channelNr, 42u);
    ASSERT_EQ(cs->inbox.size(), 1u);
    EXPECT_EQ(AsString(cs->inbox[0].DynCast<QtSshChannelData>()->m_data), "early");
  });
}

TEST(StrellSshClientChannel, TrackerCountsChannelsAcrossTheirLives) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    RefPtr<Sink> sink(new Sink);
    RefPtr<UserActivityTracker> tracker(new UserActivityTracker(RefPtr<SshClient::ActivitySink>(sink.Get())));
    StrellSshClientChannelStarter& starterComponent = AddStarter(h, RefPtr<SshClient::ActivityTracker>(tracker.Get()));
    RefPtr<SshClient::Channel::Starter> starter = starterComponent.GetStarter();
    App a, b;
    const uint32_t na = StartConfirmed(h, *starter.Get(), a);
    const uint32_t nb = StartConfirmed(h, *starter.Get(), b);
    EXPECT_EQ(na, 0u);
    EXPECT_EQ(nb, 1u);
    // The application learns the real number from ChannelStarted on.
    EXPECT_EQ(a.calls->nrAtStart, 0u);
    EXPECT_EQ(b.calls->nrAtStart, 1u);
    EXPECT_EQ(sink->started, 1);
    EXPECT_EQ(tracker->Count(), 2u);
    // Takes the two open packets out of the record, so that the next call returns just the closes.
    h.Sent();
    for (App* app : {&a, &b}) {
      app->q->Detach();
      h.Settle();
    }
    EXPECT_EQ(Types(h.Sent()), (std::vector<int>{97, 97}));
    // Our closes have gone out but the peer has not answered, so both channels still count as
    // active.
    EXPECT_EQ(sink->ended, 0);
    h.In(97, U32(na));
    h.In(97, U32(nb));
    h.Settle();
    EXPECT_EQ(sink->started, 1);
    // The count went 0, 1, 2, 1, 0. The sink hears of the step away from 0 and the step back to
    // it, not of those between.
    EXPECT_EQ(sink->ended, 1);
    EXPECT_EQ(a.calls->started, 1);
    EXPECT_EQ(a.calls->ended, 1);
    EXPECT_EQ(h.conn->ChannelCount(), 0u);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshClientChannel, RequestAfterTheStarterEndedIsDropped) {
  RefPtr<SshClient::Channel::Starter> starter;
  {
    // The extra parentheses are needed: without them this line would declare a function instead of
    // creating the component.
    StrellSshClientChannelStarter component((RefPtr<SshClient::ActivityTracker>()));
    starter = component.GetStarter();
  }
  App app;
  starter->StartChannel(app.q, RefPtr<SshClient::Channel::Callbacks>(app.calls.Get()));
  // ChannelEnded comes even though ChannelStarted never did, so an application must be ready for
  // an end without a start.
  EXPECT_EQ(app.calls->ended, 1);
  EXPECT_EQ(app.calls->started, 0);
}

TEST(StrellSshClientChannel, QueuesBetweenTheApplicationAndThePeer) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    // The tracker is optional: a null one is passed here and the channel works without it.
    StrellSshClientChannelStarter& sc = AddStarter(h, RefPtr<SshClient::ActivityTracker>());
    RefPtr<SshClient::Channel::Starter> starter = sc.GetStarter();
    App app;
    const uint32_t nr = StartConfirmed(h, *starter.Get(), app);
    h.Sent();
    SshClient::Channel::Queues& q = *app.q.Get();
    EXPECT_EQ(Count(q.m_recvD), 1u);  // the confirmation
    EXPECT_EQ(app.calls->changes, std::vector<std::string>{"D"});
    // Takes the confirmation out of queue D, so the count of eight further down covers data blocks
    // alone.
    q.Receive();
    // Nine quanta in send queue B drain in one pass: reported once.
    {
      // Filling the queue directly needs its lock. The event is set once, after the lock is
      // released, so all nine quanta are there when the channel wakes.
      CsLock lock(q.m_cs.Get());
      for (int i = 0; i < 9; ++i) q.m_sendB.push_back(Data("x" + std::to_string(i)));
    }
    app.calls->changes.clear();
    SetEvent(q.m_sendEvent->Get());
    h.Settle();
    EXPECT_EQ(Count(q.m_sendB), 0u);
    EXPECT_EQ(app.calls->changes, std::vector<std::string>{"B"});
    std::string sent;
    // The payload of a type 94 packet starts with the channel number and the data length, four
    // bytes each, so the text begins at offset 8.
    for (const auto& p : h.Sent())
      if (Type(p) == 94) sent += Payload(p).substr(8);
    EXPECT_EQ(sent, "x0x1x2x3x4x5x6x7x8");
    // The peer sends twelve blocks: eight fill queue D, the rest wait in the
    // channel's in-ports until the application takes.
    app.calls->changes.clear();
    for (int i = 0; i < 12; ++i) h.In(94, U32(nr) + Str("d" + std::to_string(i)));
    h.Settle();
    EXPECT_EQ(Count(q.m_recvD), 8u);
    EXPECT_EQ(app.calls->changes, std::vector<std::string>{"D"});
    std::string got;
    // Settling after each take lets the channel move one of the four waiting blocks into the freed
    // place before the next Receive, which would otherwise run dry after d7.
    while (RefPtr<Quantum> d = q.Receive()) {
      got += AsString(d.DynCast<QtSshChannelData>()->m_data);
      h.Settle();
    }
    EXPECT_EQ(got, "d0d1d2d3d4d5d6d7d8d9d10d11");
    // A channel request of the peer goes with the responses (flag clear).
    h.In(98, U32(nr) + Str("exit-status") + std::string(1, '\0') + U32(0));
    h.In(99, U32(nr));
    h.Settle();
    ASSERT_EQ(Count(q.m_recvR), 2u);
    EXPECT_TRUE(q.m_recvR[0].DynCast<QtSshRequest>());
    EXPECT_TRUE(q.m_recvR[1].DynCast<QtSshResponse>());
    EXPECT_EQ(Count(q.m_recvD), 0u);
    // Something that is no channel quantum ends the channel.
    q.Send(RefPtr<Quantum>(new QtTrigger));
    h.Settle();
    std::vector<RefPtr<QtError>> errs = h.All(h.channelErr);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(Narrow(RefPtrConst<QtStr>(errs[0]->m_desc)), "StrellSshClientChannel: unrecognized quantum to send.");
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{97});
    // The application is told of the end although the peer has sent no close of its own.
    EXPECT_EQ(app.calls->ended, 1);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshClientChannel, RequestsWithDataAndDetach) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    StrellSshClientChannelStarter& sc = AddStarter(h, RefPtr<SshClient::ActivityTracker>());
    RefPtr<SshClient::Channel::Starter> starter = sc.GetStarter();
    App app;
    // Set before the channel starts. With it, the peer's requests join the data in queue D, so the
    // application sees them in the order sent: data, request, end of file.
    app.q->m_requestsWithData = true;
    const uint32_t nr = StartConfirmed(h, *starter.Get(), app);
    SshClient::Channel::Queues& q = *app.q.Get();
    q.Receive();
    h.In(94, U32(nr) + Str("a"));
    h.In(98, U32(nr) + Str("exit-status") + std::string(1, '\0') + U32(0));
    h.In(96, U32(nr));
    h.Settle();
    ASSERT_EQ(Count(q.m_recvD), 3u);
    EXPECT_TRUE(q.m_recvD[0].DynCast<QtSshChannelData>());
    EXPECT_TRUE(q.m_recvD[1].DynCast<QtSshRequest>());
    EXPECT_TRUE(q.m_recvD[2].DynCast<QtEof>());
    EXPECT_EQ(Count(q.m_recvR), 0u);
    // Detached with nothing to send: the close goes at once, data that
    // arrives meanwhile is dropped, the peer's close ends the channel.
    h.Sent();
    q.Detach();
    h.Settle();
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{97});
    h.In(95, U32(nr) + U32(1) + Str("late"));
    h.In(97, U32(nr));
    h.Settle();
    // These are the three quanta from before the detach, which nobody has taken. The late block
    // would have made it four.
    EXPECT_EQ(Count(q.m_recvD), 3u);
    EXPECT_EQ(app.calls->ended, 1);
    EXPECT_EQ(h.conn->ChannelCount(), 0u);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshClientHostKeysRequest, PassesTheAnnouncementToTheSession) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    // The handler factory and the link to the session share this port, so what a handler sends
    // through it arrives at `session`.
    RefPtr<QtOutPort<QtSshRequest>> port(new QtOutPort<QtSshRequest>);
    StrellComponent::AutoInPort<QtSshRequest> session(&h, Harness::kCollect);
    StrellLinks l;
    l.Add(port.Get(), &session);
    h.Ctl().AddLinks(l);
    RefPtr<StrellSshClientHostKeysRequest::HandlerFactory> f(new StrellSshClientHostKeysRequest::HandlerFactory(port));
    h.PutQuantum(h.addHandlerFactory, RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                                          RefPtr<SshRequestHandlerFactory>(f.Get()))));
    const std::string keys = Str("blob-1") + Str("blob-2");
    // The three requests differ in one point each: the reply flag is clear, then set, and the last
    // spells the name in capitals.
    h.In(80, Str("hostkeys-00@openssh.com") + std::string(1, '\0') + keys);
    h.In(80, Str("hostkeys-00@openssh.com") + std::string(1, '\1') + keys);
    h.In(80, Str("HOSTKEYS-00@openssh.com") + std::string(1, '\1'));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    // Three requests give two replies: none for the first, success for the second, and failure for
    // the third, as names are matched by case.
    ASSERT_EQ(Types(sent), (std::vector<int>{81, 82}));
    EXPECT_EQ(Payload(sent[0]), "");
    std::vector<RefPtr<QtSshRequest>> got = h.All(session);
    // The reply flag decides only about the answer. The request that wanted none still reaches the
    // session.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0]->m_wantReply);
    EXPECT_TRUE(got[1]->m_wantReply);
    EXPECT_EQ(AsString(got[1]->m_data), keys);
    EXPECT_TRUE(h.All(h.handlerErr).empty());
    EXPECT_EQ(h.Error(), "");
  });
}

}  // namespace
