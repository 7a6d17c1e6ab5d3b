// The connection component against a scripted transport: channel numbers
// and opening, the data path with its windows and packet sizes, global
// requests with their reply order and keep-alive, and the run loop's rules.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/ssh/ConnectionHarness.h"

namespace {

using namespace conntest;

struct Opened {
  std::shared_ptr<ChannelScript> s;
  uint32_t nr;
};

// A local channel confirmed by the peer (remote number 100).
Opened OpenConfirmed(Harness& h, uint32_t window = 0x100000, uint32_t maxPacket = 0x8000) {
  std::shared_ptr<ChannelScript> s = h.OpenLocal();
  const uint32_t nr = s->channelNr;
  h.In(91, U32(nr) + U32(100) + U32(window) + U32(maxPacket));
  h.Settle();
  return Opened{s, nr};
}

TEST(StrellSshConnection, NothingIsReadBeforeUserAuthentication) {
  RunScript([](Harness& h) {
    h.Start();
    h.In(80, Str("keepalive@openssh.com") + std::string(1, '\1'));
    h.PutQuantum(h.keepAlive, RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger));
    h.Settle();
    EXPECT_TRUE(h.Sent().empty());
    h.LogIn();
    // The queued request is answered; the trigger before login sent nothing.
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{81});
    h.PutQuantum(h.keepAlive, RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> ka = h.Sent();
    ASSERT_EQ(Types(ka), std::vector<int>{80});
    EXPECT_EQ(Payload(ka[0]), Str("keep-alive@kroserver64.net") + std::string(1, '\1'));
    // A second trigger while one is outstanding sends nothing.
    h.PutQuantum(h.keepAlive, RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger));
    h.Settle();
    EXPECT_TRUE(h.Sent().empty());
    // Packets outside the connection protocol pass on unchanged.
    h.In(2, "xyz");
    h.Settle();
    std::vector<RefPtr<QtSshInPacket>> u = h.All(h.unhandled);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(AsString(u[0]->m_data), "xyz");
    EXPECT_EQ(h.Error(), "");
  });
}

// A channel open asked for before the connection has run at all (its
// session added to a controller that already has work) waits for the
// login like every other open.
TEST(StrellSshConnection, ChannelOpenQueuedBeforeTheFirstRunWaitsForLogin) {
  RunScript([](Harness& h) {
    h.Start();
    auto s = std::make_shared<ChannelScript>();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = Text("session");
    s->outbox.push_back(RefPtr<Quantum>(open.Get()));
    h.PutQuantum(h.sendChannelOpen, RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                                         RefPtr<SshLocalChannelFactory>(new LocalFactory(s)))));
    h.Settle();
    EXPECT_TRUE(h.Sent().empty());
    EXPECT_EQ(h.conn->ChannelCount(), 0u);
    h.LogIn();
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{90});
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, ChannelNumbersAndNames) {
  EXPECT_EQ(Narrow(StrellSshConnection::ChannelComponentName(0).AsSeq()), "channel_0");
  EXPECT_EQ(Narrow(StrellSshConnection::ChannelComponentName(4294967295u).AsSeq()), "channel_4294967295");
  RunScript([](Harness& h) {
    HookedConnection* c = new HookedConnection;
    h.Start(c);
    h.LogIn();
    Opened a = OpenConfirmed(h);
    Opened b = OpenConfirmed(h);
    EXPECT_EQ(a.nr, 0u);
    EXPECT_EQ(b.nr, 1u);
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    ASSERT_EQ(Types(sent), (std::vector<int>{90, 90}));
    EXPECT_EQ(Payload(sent[0]), Str("session") + U32(0) + U32(0x40000) + U32(0x10000));
    EXPECT_EQ(Payload(sent[1]), Str("session") + U32(1) + U32(0x40000) + U32(0x10000));
    // Both sides close channel 0: it goes, and the next number is 2.
    h.In(97, U32(0));
    h.Settle();
    EXPECT_TRUE(a.s->ended);
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{97});
    EXPECT_EQ(h.conn->FindChannel(0), nullptr);
    ASSERT_EQ(h.All(h.closed).size(), 1u);
    Opened d = OpenConfirmed(h);
    EXPECT_EQ(d.nr, 2u);
    EXPECT_EQ(d.s->channelNr, 2u);
    EXPECT_EQ(c->hooks, std::vector<std::string>{"first"});
    h.In(97, U32(1));
    h.In(97, U32(2));
    h.Settle();
    EXPECT_EQ(c->hooks, (std::vector<std::string>{"first", "none"}));
    EXPECT_EQ(h.conn->ChannelCount(), 0u);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, IdleTimeoutAfterTheLastChannel) {
  RunScript([](Harness& h) {
    HookedConnection* c = new HookedConnection;
    c->idleTimeout = 150;
    h.Start(c);
    h.LogIn();
    Opened a = OpenConfirmed(h);
    h.In(97, U32(a.nr));
    h.Settle();
    EXPECT_EQ(c->hooks, (std::vector<std::string>{"first", "none"}));
    // A new channel within the idle time cancels it.
    Opened b = OpenConfirmed(h);
    h.Ctl().AddTimerIn(250, TimerType::Hard);
    h.Ctl().WaitInPort(nullptr, 0);
    h.Settle();
    EXPECT_EQ(c->hooks, (std::vector<std::string>{"first", "none", "first"}));
    h.In(97, U32(b.nr));
    h.Settle();
    h.Ctl().AddTimerIn(250, TimerType::Hard);
    h.Ctl().WaitInPort(nullptr, 0);
    h.Settle();
    EXPECT_EQ(c->hooks, (std::vector<std::string>{"first", "none", "first", "none", "idle"}));
  });
}

TEST(StrellSshConnection, PeerOpens) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    RefPtr<RemoteFactory> f(new RemoteFactory("session"));
    h.PutQuantum(h.addRemoteFactory, RefPtr<QtSshAddRemoteChannelFactory>(
                                         new QtSshAddRemoteChannelFactory(RefPtr<SshRemoteChannelFactory>(f.Get()))));
    struct Case {
      std::string type;
      uint32_t maxPacket;
      std::string reply;  // expected packet types
      std::string debug;  // expected debug text, or ""
    };
    const std::string smallPacket =
        "StrellSshConnection: your SSH program sent an unreasonably small maximal packet size when opening a "
        "channel. A default packet size limit will be used instead.";
    const std::vector<Case> cases = {
        {"session", 0x8000, "91", ""},
        {std::string("session\0", 8), 1024, "91", ""},
        {"session", 512, "4 91", smallPacket},
        {"x11", 0x8000, "92", ""},
    };
    uint32_t sender = 40;
    for (const Case& c : cases) {
      h.In(90, Str(c.type) + U32(sender) + U32(0x20000) + U32(c.maxPacket) + "extra");
      h.Settle();
      std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
      std::string types;
      for (const auto& p : sent) types += (types.empty() ? "" : " ") + std::to_string(Type(p));
      EXPECT_EQ(types, c.reply) << c.type << " " << c.maxPacket;
      const std::vector<std::string> dbg = DebugTexts(sent);
      EXPECT_EQ(dbg.empty() ? "" : dbg[0], c.debug);
      const RefPtr<QtSshOutPacket>& last = sent.back();
      if (c.reply.back() == '1') {
        const uint32_t nr = ReadU32(Payload(last), 4);
        EXPECT_EQ(Payload(last), U32(sender) + U32(nr) + U32(0x40000) + U32(0x10000));
        EXPECT_EQ(h.conn->FindChannel(nr)->m_outMaxPacket, c.maxPacket < 1024 ? 1024u : c.maxPacket);
        EXPECT_EQ(f->scripts.back()->channelType, "session");
        const QtSshChannelOpen* open = f->scripts.back()->inbox.front().DynCast<QtSshChannelOpen>();
        ASSERT_TRUE(open);
        EXPECT_EQ(AsString(open->m_data), "extra");
      } else {
        EXPECT_EQ(Payload(last), U32(sender) + U32(3) + Str("StrellSshConnection: the requested channel type is not "
                                                            "supported") +
                                     Str(""));
      }
      ++sender;
    }
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, PeerOpenAnsweredByTheChannel) {
  struct Case {
    std::function<void(ChannelScript&)> prepare;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {[](ChannelScript& s) {
         s.autoConfirm = false;
         s.exitNow = true;
       },
       U32(7) + U32(2) +
           Str("StrellSshConnection: the channel exited quietly before responding to the open request") + Str("")},
      {[](ChannelScript& s) {
         s.autoConfirm = false;
         s.exitNow = true;
         s.exitCls = ErrCls::SshChnOpen;
         s.exitCode = 1;
         s.exitText = "not allowed here";
       },
       U32(7) + U32(1) + Str("not allowed here") + Str("")},
      {[](ChannelScript& s) {
         s.autoConfirm = false;
         s.exitNow = true;
         s.exitText = "broke";
       },
       U32(7) + U32(2) +
           Str("StrellSshConnection: the channel exited with error before responding to the open request") + Str("")},
      {[](ChannelScript& s) {
         s.autoConfirm = false;
         s.exitNow = true;
         RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
         f->m_reason = SshChannelOpen::ConnectFailed;
         f->m_descUnsanitized = Text("refused");
         f->m_langTagUnsanitized = Text("en");
         s.outbox.push_back(RefPtr<Quantum>(f.Get()));
       },
       U32(7) + U32(2) + Str("refused") + Str("en")},
  };
  for (const Case& c : cases) {
    RunScript([&](Harness& h) {
      h.Start();
      h.LogIn();
      RefPtr<RemoteFactory> f(new RemoteFactory("forwarded-tcpip"));
      f->prepare = c.prepare;
      h.PutQuantum(h.addRemoteFactory, RefPtr<QtSshAddRemoteChannelFactory>(
                                           new QtSshAddRemoteChannelFactory(RefPtr<SshRemoteChannelFactory>(f.Get()))));
      h.In(90, Str("forwarded-tcpip") + U32(7) + U32(0x20000) + U32(0x8000));
      h.Settle();
      std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
      ASSERT_EQ(Types(sent), std::vector<int>{92});
      EXPECT_EQ(Payload(sent[0]), c.reply);
      EXPECT_EQ(h.conn->ChannelCount(), 0u);
      EXPECT_EQ(h.Error(), "");
    });
  }
}

TEST(StrellSshConnection, OpenRepliesOfThePeer) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    // A failure holding only the reason.
    std::shared_ptr<ChannelScript> s = h.OpenLocal();
    h.In(92, U32(s->channelNr) + U32(2));
    h.Settle();
    ASSERT_EQ(s->inbox.size(), 1u);
    const QtSshChannelOpenFailure* f = s->inbox[0].DynCast<QtSshChannelOpenFailure>();
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint32_t>(f->m_reason), 2u);
    EXPECT_EQ(Narrow(f->m_descUnsanitized), "");
    EXPECT_EQ(Narrow(f->m_langTagUnsanitized), "");
    // A small maximum packet size in a confirmation.
    std::shared_ptr<ChannelScript> t = h.OpenLocal();
    h.Sent();
    h.In(91, U32(t->channelNr) + U32(9) + U32(1000) + U32(100) + "tail");
    h.Settle();
    std::vector<std::string> dbg = DebugTexts(h.Sent());
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_NE(dbg[0].find("when confirming our channel open request"), std::string::npos);
    EXPECT_EQ(h.conn->FindChannel(t->channelNr)->m_outMaxPacket, 1024u);
    const QtSshChannelOpenCfm* cfm = t->inbox.back().DynCast<QtSshChannelOpenCfm>();
    ASSERT_TRUE(cfm);
    EXPECT_EQ(AsString(cfm->m_data), "tail");
    EXPECT_EQ(h.All(h.opened).size(), 1u);
    // A confirmation for a number never allocated ends the connection.
    h.In(91, U32(77) + U32(1) + U32(1) + U32(1024));
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshConnection: channel number 77 in SshMsg.ChannelOpenConfirmation does not "
                         "refer to a known channel");
  });
}

TEST(StrellSshConnection, NoFlowControlAllowsOneChannel) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn(true);
    RefPtr<RemoteFactory> f(new RemoteFactory("session"));
    h.PutQuantum(h.addRemoteFactory, RefPtr<QtSshAddRemoteChannelFactory>(
                                         new QtSshAddRemoteChannelFactory(RefPtr<SshRemoteChannelFactory>(f.Get()))));
    Opened a = OpenConfirmed(h, 10);
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    ASSERT_EQ(Types(sent), std::vector<int>{90});
    EXPECT_EQ(Payload(sent[0]), Str("session") + U32(a.nr) + U32(0xFFFFFFFF) + U32(0x10000));
    // A second local open is refused to the component; nothing goes out.
    std::shared_ptr<ChannelScript> s = h.OpenLocal();
    EXPECT_TRUE(h.Sent().empty());
    ASSERT_EQ(s->inbox.size(), 1u);
    const QtSshChannelOpenFailure* fail = s->inbox[0].DynCast<QtSshChannelOpenFailure>();
    ASSERT_TRUE(fail);
    EXPECT_EQ(static_cast<uint32_t>(fail->m_reason), 4u);
    EXPECT_EQ(Narrow(fail->m_langTagUnsanitized), "en");
    // A peer open is refused with reason 4.
    h.In(90, Str("session") + U32(5) + U32(100) + U32(0x8000));
    h.Settle();
    sent = h.Sent();
    ASSERT_EQ(Types(sent), std::vector<int>{92});
    EXPECT_EQ(ReadU32(Payload(sent[0]), 4), 4u);
    // Windows are not counted: an adjustment changes nothing and data of
    // any size goes without debug messages.
    h.In(93, U32(a.nr) + U32(5));
    h.Tell(a.nr, {Data(std::string(5000, 'a'))});
    for (int i = 0; i < 5; ++i) h.In(94, U32(a.nr) + Str(std::string(0x10000, 'b')));
    h.Settle();
    sent = h.Sent();
    EXPECT_TRUE(DebugTexts(sent).empty());
    // Before any rate is known a packet may take the channel's largest size.
    EXPECT_EQ(DataSizes(sent), (std::vector<uint32_t>{5000}));
    EXPECT_EQ(h.conn->FindChannel(a.nr)->m_outWindow, 0xFFFFFFFFu);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, OutgoingPacketSizes) {
  struct Case {
    std::string name;
    std::vector<RefPtr<Quantum>> data;
    bool merge;
    std::vector<uint32_t> sizes;
    std::vector<int> types;
  };
  const std::vector<Case> cases = {
      {"1015 per normal packet", {Data(std::string(3000, 'a'))}, true, {1015, 1015, 970}, {94, 94, 94}},
      {"1011 per extended packet", {Data(std::string(3000, 'e'), 1)}, true, {1011, 1011, 978}, {95, 95, 95}},
      {"three merge", {Data(std::string(100, 'a')), Data(std::string(100, 'b')), Data(std::string(100, 'c'))}, true,
       {300}, {94}},
      {"merging off", {Data(std::string(100, 'a')), Data(std::string(100, 'b')), Data(std::string(100, 'c'))}, false,
       {100, 100, 100}, {94, 94, 94}},
      {"extended data stops a merge",
       {Data(std::string(100, 'a')), Data(std::string(100, 'x'), 1), Data(std::string(100, 'c'))}, true,
       {100, 100, 100}, {94, 95, 94}},
      {"merge up to the limit, the rest split off",
       {Data(std::string(600, 'a')), Data(std::string(600, 'b'))}, true, {1015, 185}, {94, 94}},
  };
  for (const Case& c : cases) {
    RunScript([&](Harness& h) {
      h.Start();
      h.LogIn();
      Opened o = OpenConfirmed(h, 0x100000, 1024);
      h.Sent();
      if (!c.merge) {
        RefPtr<QtSshChannelOptions> opt(new QtSshChannelOptions);
        opt->m_mergeDataPackets = false;
        h.Tell(o.nr, {RefPtr<Quantum>(opt.Get())});
      }
      // The channel's quanta arrive in one pass.
      for (const RefPtr<Quantum>& q : c.data) o.s->outbox.push_back(q);
      h.Wake(o.nr);
      std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
      EXPECT_EQ(DataSizes(sent), c.sizes) << c.name;
      EXPECT_EQ(Types(sent), c.types) << c.name;
      // The bytes go out in order.
      std::string want, got;
      for (const RefPtr<Quantum>& q : c.data) want += AsString(q.DynCast<QtSshChannelData>()->m_data);
      for (const auto& p : sent) got += Payload(p).substr(Type(p) == 94 ? 8 : 12);
      EXPECT_EQ(got, want) << c.name;
      EXPECT_EQ(h.conn->FindChannel(o.nr)->m_stats->BytesSent(), want.size());
      EXPECT_EQ(h.Error(), "");
    });
  }
}

// Before the send rate is measured the quota stands at its floor of 1024
// bytes; a small request still goes out in one packet when the window and
// the peer's largest packet allow. Once a rate is known, its share bounds
// the packets again.
TEST(StrellSshConnection, SendQuotaBeforeAndAfterTheRateIsKnown) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Opened o = OpenConfirmed(h, 0x100000, 0x8000);
    h.Sent();
    ASSERT_EQ(h.conn->SendChunk(), 1024u);
    h.Tell(o.nr, {Data(std::string(4096, 'a'))});
    EXPECT_EQ(DataSizes(h.Sent()), std::vector<uint32_t>{4096});
    // Requests queued together merge into one packet.
    h.Tell(o.nr, {Data(std::string(29, 'o')), Data(std::string(4096 + 33, 'w')), Data(std::string(21, 'c'))});
    EXPECT_EQ(DataSizes(h.Sent()), std::vector<uint32_t>{29 + 4096 + 33 + 21});
    // More than a packet: the peer's largest packet, then the rest.
    h.Tell(o.nr, {Data(std::string(40000, 'b'))});
    EXPECT_EQ(DataSizes(h.Sent()), (std::vector<uint32_t>{0x8000 - 9, 40000 - (0x8000 - 9)}));
    // The window still bounds a packet.
    Opened narrow = OpenConfirmed(h, 3000, 0x8000);
    h.Sent();
    h.Tell(narrow.nr, {Data(std::string(4096, 'n'))});
    EXPECT_EQ(DataSizes(h.Sent()), std::vector<uint32_t>{3000});
    // 5000 bytes per second: two channels get 200 ms / 2 of it, 500 bytes,
    // raised to the floor of 1024.
    h.PutQuantum(h.dataRate, RefPtr<QtDataRate>(new QtDataRate(5000.0)));
    h.Settle();
    EXPECT_EQ(h.conn->SendChunk(), 1024u);
    h.Tell(o.nr, {Data(std::string(2500, 'r'))});
    EXPECT_EQ(DataSizes(h.Sent()), (std::vector<uint32_t>{1024, 1024, 452}));
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, OutgoingWindow) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Opened o = OpenConfirmed(h, 0, 0x8000);
    h.Sent();
    RefPtr<QtSshRequest> r(new QtSshRequest(Text("env"), Bytes("")));
    RefPtr<QtSshChannelOptions> opt(new QtSshChannelOptions);
    opt->m_keepRequestsInSync = false;
    h.Tell(o.nr, {RefPtr<Quantum>(opt.Get())});
    h.Tell(o.nr, {Data("hello"), RefPtr<Quantum>(r.Get())});
    // No window: the request (not kept in sync) goes, the data waits.
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{98});
    h.In(93, U32(o.nr) + U32(3));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    ASSERT_EQ(Types(sent), std::vector<int>{94});
    EXPECT_EQ(Payload(sent[0]), U32(100) + Str("hel"));
    // An adjustment past 2^32-1 stops there.
    h.In(93, U32(o.nr) + U32(0xFFFFFFF0));
    h.In(93, U32(o.nr) + U32(0x100));
    h.Settle();
    EXPECT_EQ(h.conn->FindChannel(o.nr)->m_outWindow, 0xFFFFFFFFu - 2);
    EXPECT_EQ(DataSizes(h.Sent()), std::vector<uint32_t>{2});
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, IncomingWindowAndOverrun) {
  RunScript([](Harness& h) {
    h.Start();
    // A fixed target: the window does not grow with the measured rate.
    RefPtr<QtSshDebugOptions> fixed(new QtSshDebugOptions);
    fixed->m_staticMaxInWindowSize = 0x40000;
    h.PutQuantum(h.debugOptions, fixed);
    h.LogIn();
    Opened o = OpenConfirmed(h);
    o.s->budget = 0;  // the channel takes nothing for now
    h.Sent();
    // The peer fills the window up to 1000 bytes, then sends 5000. The
    // first three bytes fill the channel's in-port, so the rest stays
    // with the connection.
    for (int i = 0; i < 3; ++i) h.In(94, U32(o.nr) + Str("w"));
    const uint32_t chunk = 0x8000;
    uint32_t left = 0x40000 - 1000 - 3;
    while (left) {
      const uint32_t n = left < chunk ? left : chunk;
      h.In(94, U32(o.nr) + Str(std::string(n, 'w')));
      left -= n;
    }
    h.In(94, U32(o.nr) + Str(std::string(5000, 'o')));
    h.Settle();
    StrellSshConnection::ChannelEntry* e = h.conn->FindChannel(o.nr);
    EXPECT_EQ(e->m_inWindowOverrun, 4000u);
    EXPECT_EQ(e->m_inWindow, 0u);
    std::vector<std::string> dbg = DebugTexts(h.Sent());
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_EQ(dbg[0], "StrellSshConnection: your SSH program sent SshMsg.ChannelData containing data of size 5000 when "
                      "the available window size is 1000");
    h.In(94, U32(o.nr) + Str(std::string(10, 'o')));
    h.Settle();
    EXPECT_TRUE(DebugTexts(h.Sent()).empty());
    EXPECT_EQ(e->m_inWindowOverrun, 4010u);
    // The channel takes everything: the adjustment covers the overrun.
    o.s->budget = ~uint64_t(0);
    h.Wake(o.nr);
    uint64_t adjusted = 0;
    for (const auto& p : h.Sent())
      if (Type(p) == 93) adjusted += ReadU32(Payload(p), 4);
    // Adjustments are batched: what is left below a third of the target
    // waits; what went out covers the overrun first.
    EXPECT_EQ(adjusted, e->m_inWindow + 4010u);
    EXPECT_GE(e->m_inWindow, 0x40000u - 0x40000u / 3);
    EXPECT_EQ(e->m_inWindowOverrun, 0u);
    EXPECT_EQ(e->m_stats->BytesReceived(), 0x40000u + 4010u);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, AdjustmentWaitsForAThirdOfTheTarget) {
  RunScript([](Harness& h) {
    h.Start();
    RefPtr<QtSshDebugOptions> dbg(new QtSshDebugOptions);
    dbg->m_staticMaxInWindowSize = 0x40000;
    h.PutQuantum(h.debugOptions, dbg);
    h.LogIn();
    Opened o = OpenConfirmed(h);
    o.s->budget = 0;
    h.Sent();
    for (int i = 0; i < 32; ++i) h.In(94, U32(o.nr) + Str(std::string(0x2000, 'd')));
    h.Settle();
    EXPECT_TRUE(h.Sent().empty());
    // Three quanta wait in the channel's in-port: delivered is what it
    // took plus those three.
    o.s->budget = 5 * 0x2000;
    h.Wake(o.nr);
    EXPECT_EQ(h.conn->FindChannel(o.nr)->m_inBuffered, 0x40000u - 0x10000u);
    EXPECT_TRUE(h.Sent().empty());
    o.s->budget = 3 * 0x2000;
    h.Wake(o.nr);
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    ASSERT_EQ(Types(sent), std::vector<int>{93});
    EXPECT_EQ(Payload(sent[0]), U32(100) + U32(0x16000));
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, PeerChannelMessages) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Opened o = OpenConfirmed(h);
    h.Sent();
    const std::string nr = U32(o.nr);
    h.In(94, nr + Str(""));                                                     // nothing
    h.In(94, nr + Str("abc"));                                                  // data
    h.In(95, nr + U32(1) + Str("err"));                                         // stderr
    h.In(98, nr + Str("exit-status") + std::string(1, '\0') + U32(3));          // request, in sync
    h.In(99, nr + "x");                                                         // response
    h.In(96, nr);                                                               // EOF
    h.In(96, nr);                                                               // second EOF
    h.In(94, nr + Str("late"));                                                 // data after EOF
    h.In(94, U32(55) + Str("lost"));                                            // unknown channel
    h.Settle();
    std::string got;
    for (const RefPtr<Quantum>& q : o.s->inbox) {
      if (const QtSshChannelData* d = q.DynCast<QtSshChannelData>())
        got += "data" + std::to_string(static_cast<uint32_t>(d->m_type)) + ":" + AsString(d->m_data) + " ";
      else if (const QtSshRequest* r = q.DynCast<QtSshRequest>())
        got += "req:" + Narrow(r->m_name) + ":" + std::to_string(r->m_data->GetData().size()) + " ";
      else if (const QtSshResponse* r = q.DynCast<QtSshResponse>())
        got += std::string("resp:") + (r->m_success ? "1" : "0") + ":" + AsString(r->m_data) + " ";
      else if (q.DynCast<QtEof>())
        got += "eof ";
      else if (q.DynCast<QtSshChannelOpenCfm>())
        got += "cfm ";
    }
    EXPECT_EQ(got, "cfm data0:abc data1:err req:exit-status:4 resp:1:x eof ");
    EXPECT_EQ(DebugTexts(h.Sent()),
              (std::vector<std::string>{
                  "StrellSshConnection: your SSH program sent SshMsg.ChannelEof on the same channel more than once",
                  "StrellSshConnection: your SSH program sent SshMsg.ChannelData on a channel after already having "
                  "sent SshMsg.ChannelEof",
                  "StrellSshConnection: your SSH program sent SshMsg.ChannelData on a channel that does not exist"}));
    // The peer closes; what it sends afterwards gets a debug message.
    h.In(97, nr);
    h.In(93, nr + U32(1));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    EXPECT_EQ(Types(sent), (std::vector<int>{4, 97}));
    EXPECT_EQ(DebugTexts(sent)[0], "StrellSshConnection: your SSH program sent SshMsg.ChannelWindowAdjust on a channel "
                                   "after already having sent SshMsg.ChannelClose");
    // A data length beyond the packet ends the connection.
    Opened p = OpenConfirmed(h);
    h.In(94, U32(p.nr) + U32(10) + "short");
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshConnection: error decoding data size in SshMsg.ChannelData");
  });
}

TEST(StrellSshConnection, ChannelMisuseAndExit) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Opened o = OpenConfirmed(h);
    h.Sent();
    h.Tell(o.nr, {Data("a"), RefPtr<Quantum>(new QtEof), Data("b")});
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    EXPECT_EQ(Types(sent), (std::vector<int>{94, 96}));
    std::vector<RefPtr<QtError>> errs = h.All(h.channelErr);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(Narrow(RefPtrConst<QtStr>(errs[0]->m_desc)),
              "StrellSshConnection: channel_0 is trying to send messages to m_inData after already having sent EOF");
    // The component goes without a close: the close follows what was queued.
    o.s->exitNow = true;
    h.Wake(o.nr);
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{97});
    h.In(97, U32(o.nr));
    h.Settle();
    EXPECT_EQ(h.conn->ChannelCount(), 0u);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, GlobalRequestRepliesInOrder) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    RefPtr<QtOutPort<QtSshResponse>> r1(new QtOutPort<QtSshResponse>), r2(new QtOutPort<QtSshResponse>);
    h.Ctl().AddLinks([&] {
      StrellLinks l;
      l.Add(r1.Get(), &h.responses);
      l.Add(r2.Get(), &h.responses2);
      return l;
    }());
    // A keep-alive first, then two requests of components.
    h.PutQuantum(h.keepAlive, RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger));
    h.Settle();
    h.PutQuantum(h.sendRequest, RefPtr<QtSshSendRequest>(new QtSshSendRequest(
                                    RefPtrConst<QtSshRequest>(new QtSshRequest(Text("one"), Bytes("d1"))), r1)));
    h.PutQuantum(h.sendRequest, RefPtr<QtSshSendRequest>(new QtSshSendRequest(
                                    RefPtrConst<QtSshRequest>(new QtSshRequest(Text("two"), Bytes(""))), r2)));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    ASSERT_EQ(Types(sent), (std::vector<int>{80, 80, 80}));
    EXPECT_EQ(Payload(sent[1]), Str("one") + std::string(1, '\1') + "d1");
    h.In(82, "");       // the keep-alive's
    h.In(82, "first");  // to "one"
    h.In(81, "second"); // to "two"
    h.In(81, "");       // none waiting
    h.Settle();
    std::vector<RefPtr<QtSshResponse>> a = h.All(h.responses), b = h.All(h.responses2);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(a[0]->m_success);
    EXPECT_EQ(AsString(a[0]->m_data), "first");
    EXPECT_TRUE(b[0]->m_success);
    EXPECT_EQ(AsString(b[0]->m_data), "second");
    EXPECT_EQ(DebugTexts(h.Sent()),
              std::vector<std::string>{"StrellSshConnection: your SSH program sent SshMsg.RequestSuccess when we "
                                       "have no requests waiting for a response"});
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshConnection, PeerGlobalRequests) {
  struct Case {
    std::string request;
    std::string reply;  // "" none, else type and payload
  };
  const std::string yes(1, '\1'), no(1, '\0');
  const std::vector<Case> cases = {
      {Str("keepalive@openssh.com") + no, ""},
      {Str("keepalive@openssh.com") + yes, "81:"},
      {Str("keep-alive@kroserver64.net") + yes, "81:"},
      {Str("tcpip-forward") + yes + Str("") + U32(80), "82:"},
      {Str("tcpip-forward") + no + Str("") + U32(80), ""},
      {Str("handled") + yes + "abc", "81:ok"},
  };
  RunScript([&](Harness& h) {
    h.Start();
    h.LogIn();
    auto hs = std::make_shared<HandlerScript>();
    RefPtr<HandlerFactory> f(new HandlerFactory("handled", hs));
    h.PutQuantum(h.addHandlerFactory, RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                                          RefPtr<SshRequestHandlerFactory>(f.Get()))));
    for (const Case& c : cases) {
      h.In(80, c.request);
      h.Settle();
      std::string got;
      for (const auto& p : h.Sent()) got += std::to_string(Type(p)) + ":" + Payload(p);
      EXPECT_EQ(got, c.reply) << c.request;
    }
    EXPECT_EQ(hs->seen, std::vector<std::string>{"handled"});
    // Elevation: answered, and the flag goes to the session.
    h.In(80, Str("elevation") + yes + yes);
    h.Settle();
    EXPECT_EQ(Types(h.Sent()), std::vector<int>{81});
    std::vector<RefPtr<QtSshElevated>> el = h.All(h.elevated);
    ASSERT_EQ(el.size(), 1u);
    EXPECT_TRUE(el[0]->m_elevated);
    h.In(80, Str(std::string(508, 'n')) + yes);
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshConnection: error decoding request name in SshMsg.GlobalRequest");
  });
}

TEST(StrellSshConnection, HandlerRepliesKeepTheRequestOrder) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    auto hs = std::make_shared<HandlerScript>();
    hs->hold = true;
    hs->actions = {1, 0, 1, -1, -2};
    RefPtr<HandlerFactory> f(new HandlerFactory("r", hs));
    h.PutQuantum(h.addHandlerFactory, RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                                          RefPtr<SshRequestHandlerFactory>(f.Get()))));
    const std::string yes(1, '\1'), no(1, '\0');
    h.In(80, Str("r") + yes);  // A: success
    h.In(80, Str("r") + yes);  // B: failure
    h.In(80, Str("r") + no);   // C: answers although not asked
    h.In(80, Str("r") + yes);  // D: fails
    h.In(80, Str("r") + yes);  // E: goes quietly
    // The connection's own answers wait behind the handlers' too.
    h.In(80, Str("keepalive@openssh.com") + yes);
    h.In(80, Str("unknown") + yes);
    h.Settle();
    ASSERT_EQ(hs->released.size(), 5u);
    auto release = [&](int i) {
      hs->released[i] = true;
      h.Ctl().AddTimerIn(20, TimerType::Hard);
      h.Ctl().WaitInPort(nullptr, 0);
      h.Settle();
    };
    // B, C, D and E answer before A: nothing goes out until A's answer.
    release(1);
    release(2);
    release(3);
    release(4);
    EXPECT_TRUE(h.Sent().empty());
    release(0);
    std::string got;
    for (const auto& p : h.Sent()) got += std::to_string(Type(p)) + ":" + Payload(p) + " ";
    EXPECT_EQ(got, "81:ok 82:ok 82: 82: 81: 82: ");
    std::vector<std::string> errs;
    for (const auto& e : h.All(h.handlerErr)) errs.push_back(Narrow(RefPtrConst<QtStr>(e->m_desc)));
    EXPECT_EQ(errs, (std::vector<std::string>{
                        "StrellSshConnection: requestHandler_r replied despite reply not being requested",
                        "TestHandler: failed", "StrellSshConnection: requestHandler_r failed to send a reply"}));
    EXPECT_EQ(h.Error(), "");
  });
}

// Milliseconds from the end of `script` (run on a logged-in connection
// whose parent then goes) to the connection's destruction.
template <typename Script>
long long MsFromParentExitToConnectionGone(Script script) {
  struct Watched : StrellSshConnection {
    std::chrono::steady_clock::time_point* gone;
    ~Watched() override { *gone = std::chrono::steady_clock::now(); }
  };
  std::chrono::steady_clock::time_point start, gone;
  RunScript([&](Harness& h) {
    Watched* c = new Watched;
    c->gone = &gone;
    h.Start(c);
    h.LogIn();
    script(h);
    start = std::chrono::steady_clock::now();
  });
  return std::chrono::duration_cast<std::chrono::milliseconds>(gone - start).count();
}

// A component that ends a set time after it starts.
class EndsAfter : public StrellComponent {
 public:
  explicit EndsAfter(uint64_t ms) : m_ms(ms) {}
  void Run() override {
    const uint64_t end = Now() + m_ms;
    while (Now() < end) {
      GetController()->AddTimer(end, TimerType::Hard);
      GetController()->WaitInPort(nullptr, 0);
    }
  }

 private:
  uint64_t m_ms;
};

// A stand-in for the transport's encoder: it takes the connection's
// low-priority packets and ends a set time after it starts.
class LingeringEncoder : public EndsAfter {
 public:
  explicit LingeringEncoder(uint64_t ms) : EndsAfter(ms), m_in(this, Harness::kCollect) {}
  AutoInPort<QtSshOutPacket> m_in;
};

// While packets can still leave, the connection outlives its parent by the
// grace time, channels or not; once the transport has gone both ways an
// open channel can pass on nothing more and the connection ends at once.
TEST(StrellSshConnection, ParentExitEndsTheConnectionAfterThreeSeconds) {
  const long long ms = MsFromParentExitToConnectionGone([](Harness& h) {
    OpenConfirmed(h);
    EXPECT_EQ(h.conn->ChannelCount(), 1u);
    auto* enc = new LingeringEncoder(3800);
    h.Ctl().AddComponent(OwnPtr<StrellComponent>(enc), SeqPtr<WCHAR>(u"encoder"), StrellLinks(),
                         ComponentRole::Root);
    InPort* to[] = {&enc->m_in};
    h.Ctl().ReplaceInPort(&h.low, to, 1);
  });
  EXPECT_GE(ms, 3000);
  EXPECT_LT(ms, 4500);
  const long long gone = MsFromParentExitToConnectionGone([](Harness& h) {
    OpenConfirmed(h);
    EXPECT_EQ(h.conn->ChannelCount(), 1u);
  });
  EXPECT_LT(gone, 1000);
}

// Once its parent and every component linked to it have gone, nothing can
// reach the connection any more: it ends at once instead of after the
// grace time.
TEST(StrellSshConnection, ParentExitWithNothingLinkedEndsAtOnce) {
  const long long ms =
      MsFromParentExitToConnectionGone([](Harness& h) { EXPECT_EQ(h.conn->ChannelCount(), 0u); });
  EXPECT_LT(ms, 1000);
}

// A stand-in for the byte stream's socket writer: it feeds the connection's
// rate port and ends a set time after it starts, as a writer ends once the
// last bytes (a DISCONNECT) and the end of stream have left.
class LingeringWriter : public EndsAfter {
 public:
  explicit LingeringWriter(uint64_t ms) : EndsAfter(ms), m_rateOut(this) {}
  AutoOutPort<QtDataRate> m_rateOut;
};

// With nothing else linked the connection still waits for the writer of its
// byte stream, and ends as soon as that has gone: not at once, and not
// after the whole grace time.
TEST(StrellSshConnection, ParentExitEndsOnceTheWriterHasGone) {
  const long long ms = MsFromParentExitToConnectionGone([](Harness& h) {
    auto* w = new LingeringWriter(400);
    StrellLinks l;
    l.Add(&w->m_rateOut, &h.conn->m_inDataRate);
    h.Ctl().AddComponent(OwnPtr<StrellComponent>(w), SeqPtr<WCHAR>(u"writer"), l, ComponentRole::Root);
  });
  EXPECT_GE(ms, 350);
  EXPECT_LT(ms, 2500);
}

}  // namespace
