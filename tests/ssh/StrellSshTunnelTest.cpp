// The tunnel end points against the real connection component under a
// scripted transport, with the test as the partner of ports mode: the
// initiator's open data, refusals, the tunnel's data path after the bypass
// (standard-error data dropped, requests refused, stray responses
// reported), the EOF and CLOSE order as the two halves end, and the
// responder's decoding of the server's open data and its answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Pipe.h"
#include "ssh/connection/StrellSshTunnelInitiator.h"
#include "ssh/connection/StrellSshTunnelResponder.h"
#include "tests/ssh/ConnectionHarness.h"

namespace {

using namespace conntest;

// What a channel's callbacks saw, held by shared pointer: the connection owns the channel and may
// drop it, as it does after a refusal, while the test still has to read the results.
struct Seen {
  bool opened = false, refused = false, portsReply = false, portsError = false;
  std::string rule, origin, tunnel;
};

// Each override just sets its flag, so a test can tell which callback ran. The constructor
// argument is the channel type that goes out as the first string of the open packet.
class Initiator : public StrellSshTunnelInitiator {
 public:
  explicit Initiator(std::shared_ptr<Seen> s) : StrellSshTunnelInitiator(u"direct-tcpip"), m_s(std::move(s)) {}
  void OnChannelOpened() override { m_s->opened = true; }
  void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>&) override { m_s->refused = true; }
  void OnPortsReply() override { m_s->portsReply = true; }
  void OnPortsError(const RefPtr<QtError>&) override { m_s->portsError = true; }
  std::shared_ptr<Seen> m_s;
};

// A factory good for one open. It takes ownership of the raw pointer at construction and gives it
// away in CreateChannel, so a second call would have no channel to hand out.
class OneChannel : public SshLocalChannelFactory {
 public:
  explicit OneChannel(StrellComponent* c) : m_c(c) {}
  OwnPtr<StrellComponent> CreateChannel() override { return std::move(m_c); }
  OwnPtr<StrellComponent> m_c;
};

// The port is assigned after the text is parsed, so the argument decides it whatever the parse
// left there. The host may be an IPv4 address, a name, or an IPv6 address with or without
// brackets.
FwdEndpoint Ep(const char16_t* host, uint32_t port) {
  FwdEndpoint e;
  e.m_address.FromText(SeqPtr<WCHAR>(host), 0);
  e.m_address.m_port = port;
  return e;
}

// Opens the channel through the connection; the packet it sent.
RefPtr<QtSshOutPacket> Open(Harness& h, StrellSshTunnelInitiator* t) {
  // From here the factory, and later the connection, owns the channel. A caller must therefore
  // configure it before calling Open and must not delete it afterwards.
  h.PutQuantum(h.sendChannelOpen,
               RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(new OneChannel(t)))));
  h.Settle();
  // Collecting the packets also takes them off the harness, so a later Sent shows what was sent
  // since this call.
  std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
  // ASSERT_EQ needs a function that returns void, so this one records the failure and returns a
  // null packet for the caller to check.
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? RefPtr<QtSshOutPacket>() : sent[0];
}

// The strings and numbers of a packet payload after the first `skip` bytes.
struct Reader {
  // The payload starts after the message type byte, so a packet's first field is at offset 0. The
  // position moves on with each read, and fields must be read in wire order.
  std::string s;
  size_t at;
  std::string Text() {
    // A string is a four-byte length and that many bytes: "abc" takes seven, moving the position
    // from 0 to 7. If the length runs past the end, substr clips the text but the position still
    // moves by the full length, so a final comparison of position and size shows the mismatch.
    const uint32_t n = ReadU32(s, at);
    std::string t = s.substr(at + 4, n);
    at += 4 + n;
    return t;
  }
  uint32_t Word() {
    const uint32_t v = ReadU32(s, at);
    at += 4;
    return v;
  }
};

// Each case opens one channel in the same session, reads the open packet field by field and then
// has the server refuse it, so the next case starts with no channel left over.
TEST(StrellSshTunnelInitiator, OpenDataAndRefusal) {
  struct Case {
    const char* name;
    // Puts the channel into handles mode or ports mode. It runs before Open, because the origin
    // and target end points are written into the open packet.
    std::function<void(StrellSshTunnelInitiator&)> set;
    std::string host;
    uint32_t port;
    std::string originHost;
    // Wider and signed, so that -1 can stand beside the whole range of a 32-bit port, including
    // the real value 0.
    int64_t originPort;  // -1: random from 49152 to 65533
  };
  HANDLE r, w;
  // Handles mode takes real system handles, so an anonymous pipe supplies one for each direction.
  // The two handle objects are shared by the first two cases.
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  RefPtr<QtHandle> rh = QtHandle::Create(r), wh = QtHandle::Create(w);
  // Linked to no receiver. The ports cases that use it end in a refusal by the server, so no
  // partner has to answer.
  RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>> nobody(new QtOutPort<QtSshTunnelInitiatorPorts>);
  const std::vector<Case> cases = {
      {"handles", [&](StrellSshTunnelInitiator& t) { t.SetHandles(rh, wh, Ep(u"192.0.2.7", 22)); }, "192.0.2.7", 22,
       "127.0.0.1", -1},
      {"host name", [&](StrellSshTunnelInitiator& t) { t.SetHandles(rh, wh, Ep(u"sftp.example.test", 2222)); },
       "sftp.example.test", 2222, "127.0.0.1", -1},
      {"IPv6 without brackets",
       [&](StrellSshTunnelInitiator& t) {
         // Of the two end points, the first goes out as the origin and the second as the host and
         // port to connect to. The brackets around the origin address do not appear on the wire.
         t.SetPorts(nobody, NetAddress(), Ep(u"[2001:db8::5]", 5000), NetAddress(), Ep(u"2001:db8::1", 80));
       },
       "2001:db8::1", 80, "2001:db8::5", 5000},
      {"origin port 0",
       [&](StrellSshTunnelInitiator& t) {
         // An origin port of 0 is sent as 0. A random port is expected in the handles cases alone,
         // where the caller passes no origin.
         t.SetPorts(nobody, NetAddress(), Ep(u"10.1.2.3", 0), NetAddress(), Ep(u"10.9.9.9", 443));
       },
       "10.9.9.9", 443, "10.1.2.3", 0},
  };
  RunScript([&](Harness& h) {
    h.Start();
    h.LogIn();
    std::vector<uint32_t> randomPorts;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto seen = std::make_shared<Seen>();
      // A raw pointer because ownership passes on inside Open; the test keeps its access to the
      // results through the shared record.
      auto* t = new Initiator(seen);
      c.set(*t);
      RefPtr<QtSshOutPacket> p = Open(h, t);
      ASSERT_TRUE(p);
      // 90 is the SSH channel open message, 91 its confirmation and 92 its refusal.
      EXPECT_EQ(Type(p), 90);
      Reader rd{Payload(p), 0};
      EXPECT_EQ(rd.Text(), "direct-tcpip");
      // The number the client chose for its end of the channel. The server's answer must carry it
      // to reach this channel.
      const uint32_t nr = rd.Word();
      rd.at += 8;  // window and packet size
      EXPECT_EQ(rd.Text(), c.host);
      EXPECT_EQ(rd.Word(), c.port);
      EXPECT_EQ(rd.Text(), c.originHost);
      const uint32_t originPort = rd.Word();
      if (c.originPort < 0) {
        EXPECT_GE(originPort, 49152u);
        EXPECT_LE(originPort, 65533u);
        randomPorts.push_back(originPort);
      } else {
        EXPECT_EQ(originPort, uint32_t(c.originPort));
      }
      // The origin port is the last field, so the position must now be exactly at the end; an
      // extra byte or a wrong length shows up here.
      EXPECT_EQ(rd.at, rd.s.size());
      // The server refuses: nothing more goes out and the channel ends
      // without an error.
      h.In(92, U32(nr) + U32(2) + Str("connect failed") + Str(""));
      h.Settle();
      // A refused channel never existed for the server, so neither EOF nor CLOSE may be sent for
      // it.
      EXPECT_TRUE(h.Sent().empty());
      EXPECT_TRUE(seen->refused);
      EXPECT_FALSE(seen->opened);
      EXPECT_TRUE(h.All(h.channelErr).empty());
      // The local number must be released too, not just the callback run.
      EXPECT_EQ(h.conn->FindChannel(nr), nullptr);
    }
    // Checked once after all cases: refusing one channel must leave the connection itself running
    // without error.
    EXPECT_EQ(h.Error(), "");
  });
}

// The test plays the holder of the forwarded connection in ports mode: its
// own out-ports feed the tunnel's Reader, its in-ports take what the Writer
// writes.
struct Partner {
  // All the ports belong to the harness component, which acts as the partner. The in-ports are
  // never full, so the tunnel is not held up when the test has yet to collect what arrived.
  explicit Partner(StrellComponent* h)
      : request(new StrellComponent::AutoInPort<QtSshTunnelInitiatorPorts>(h, QuantaStore::kNeverFull)),
        responderRequest(new StrellComponent::AutoInPort<QtSshTunnelResponderPorts>(h, QuantaStore::kNeverFull)),
        bytesIn(new StrellComponent::AutoInPort<QtBytes>(h, QuantaStore::kNeverFull)),
        eofIn(new StrellComponent::AutoInPort<QtEof>(h, QuantaStore::kNeverFull)),
        data(new StrellComponent::AutoOutPort<QtBytes>(h)),
        eof(new StrellComponent::AutoOutPort<QtEof>(h)),
        readerExit(new StrellComponent::AutoOutPort<QtError>(h)),
        writerExit(new StrellComponent::AutoOutPort<QtError>(h)),
        port(new QtOutPort<QtSshTunnelInitiatorPorts>),
        responderPort(new QtOutPort<QtSshTunnelResponderPorts>) {
    // Both request paths are linked before any tunnel exists. The tunnel is later given one of the
    // two out-ports, and a request it sends there arrives in request or responderRequest.
    StrellLinks l;
    l.Add(port.Get(), request.get());
    l.Add(responderPort.Get(), responderRequest.get());
    h->GetController()->AddLinks(l);
  }
  // Links the partner's ports to those the request carries.
  template <class Ports>
  void Link(Harness& h, const Ports& p) {
    // The request carries the ports on which the tunnel listens to its partner, for data, EOF and
    // the two exits. It is a template because the initiator's and responder's requests name these
    // members alike.
    StrellCtlST& ctl = h.Ctl();
    ctl.LinkOutPort(data.get(), p.m_outSocketReaderData.Get());
    ctl.LinkOutPort(eof.get(), p.m_outSocketReaderEof.Get());
    ctl.LinkOutPort(readerExit.get(), p.m_outSocketReaderExit.Get());
    ctl.LinkOutPort(writerExit.get(), p.m_outSocketWriterExit.Get());
  }
  template <class Reply>
  void Answer(Harness& h, const RefPtr<QtOutPort<Reply>>& replyPort, RefPtr<Reply> reply) {
    // The reply carries the opposite direction: new out-ports on which the tunnel will write. They
    // are linked to the partner's in-ports before the reply is sent, since the tunnel may use them
    // as soon as it has the reply.
    reply->m_outSocketWriterData = RefPtr<QtOutPort<QtBytes>>(new QtOutPort<QtBytes>);
    reply->m_outSocketWriterEof = RefPtr<QtOutPort<QtEof>>(new QtOutPort<QtEof>);
    StrellLinks l;
    l.Add(reply->m_outSocketWriterData.Get(), bytesIn.get());
    l.Add(reply->m_outSocketWriterEof.Get(), eofIn.get());
    h.Ctl().AddLinks(l);
    // A temporary port, linked to the reply port that came with the request. The Settle below runs
    // while it still exists, so the reply is dealt with before the port goes away.
    StrellComponent::AutoOutPort<Reply> out(&h);
    h.Ctl().LinkOutPort(&out, replyPort.Get());
    h.PutQuantum(out, reply);
    h.Settle();
  }
  // The other possible answer to a request: an error on its error port, with no links made for
  // data. The class and code matter to a responder, which derives the refusal reason from them.
  void Fail(Harness& h, const RefPtr<QtOutPort<QtError>>& errorPort, ErrCls cls, uint64_t code, const char* text) {
    StrellComponent::AutoOutPort<QtError> out(&h);
    h.Ctl().LinkOutPort(&out, errorPort.Get());
    h.PutQuantum(out, h.MakeError(cls, code, Wide(text).AsSeq()));
    h.Settle();
  }
  // Joins the blocks that arrived since the last call, so a test compares the byte stream and does
  // not depend on how it was cut into blocks.
  std::string Written(Harness& h) {
    std::string s;
    for (const RefPtr<QtBytes>& b : h.All(*bytesIn)) s += AsString(RefPtrConst<QtBytes>(b.Get()));
    return s;
  }

  std::unique_ptr<StrellComponent::AutoInPort<QtSshTunnelInitiatorPorts>> request;
  std::unique_ptr<StrellComponent::AutoInPort<QtSshTunnelResponderPorts>> responderRequest;
  std::unique_ptr<StrellComponent::AutoInPort<QtBytes>> bytesIn;
  std::unique_ptr<StrellComponent::AutoInPort<QtEof>> eofIn;
  // The four out-ports are the partner's side of the traffic. They do nothing until Link has
  // joined them to the ports of a request.
  std::unique_ptr<StrellComponent::AutoOutPort<QtBytes>> data;
  std::unique_ptr<StrellComponent::AutoOutPort<QtEof>> eof;
  std::unique_ptr<StrellComponent::AutoOutPort<QtError>> readerExit;
  // Destroying this port without sending reports that the writer ended quietly; sending an error
  // on it first reports a failure. This is why the port is held by a pointer that can be reset.
  std::unique_ptr<StrellComponent::AutoOutPort<QtError>> writerExit;
  RefPtr<QtOutPort<QtSshTunnelInitiatorPorts>> port;
  RefPtr<QtOutPort<QtSshTunnelResponderPorts>> responderPort;
};

// An initiator in ports mode, confirmed by the server (remote number 100)
// and answered by the partner; its local channel number.
uint32_t OpenPortsTunnel(Harness& h, Partner& partner, const std::shared_ptr<Seen>& seen) {
  auto* t = new Initiator(seen);
  t->SetPorts(partner.port, NetAddress(), Ep(u"127.0.0.1", 50000), NetAddress(), Ep(u"127.0.0.1", 80));
  RefPtr<QtSshOutPacket> p = Open(h, t);
  // The sender channel follows the channel type string, which takes 4 bytes of length and the 12
  // characters of "direct-tcpip", so it starts at offset 16.
  const uint32_t nr = ReadU32(Payload(p), 4 + 12);
  // The fields are the client's number, the server's number 100, a window of 0x100000 bytes and a
  // largest packet of 0x8000 bytes.
  h.In(91, U32(nr) + U32(100) + U32(0x100000) + U32(0x8000));
  h.Settle();
  std::vector<RefPtr<QtSshTunnelInitiatorPorts>> asked = h.All(*partner.request);
  EXPECT_EQ(asked.size(), 1u);
  // Without a request there are no ports to link or answer. The expectation above has already
  // failed the test, and returning avoids indexing an empty vector.
  if (asked.empty()) return nr;
  // Linking comes before the answer, so the partner's side is connected by the time the reply sets
  // the tunnel going.
  partner.Link(h, *asked[0].Get());
  partner.Answer(h, asked[0]->m_outReply, RefPtr<QtSshTunnelInitiatorPortsReply>(new QtSshTunnelInitiatorPortsReply));
  return nr;
}

TEST(StrellSshTunnel, DataPathRequestsAndResponses) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Partner partner(&h);
    auto seen = std::make_shared<Seen>();
    const uint32_t nr = OpenPortsTunnel(h, partner, seen);
    EXPECT_TRUE(seen->opened);
    EXPECT_TRUE(seen->portsReply);
    // Neither the confirmation nor the partner's reply causes a packet by itself.
    EXPECT_TRUE(h.Sent().empty());
    // The server's ordinary data reaches the partner's writer; its
    // standard-error data does not.
    h.In(94, U32(nr) + Str("abc"));
    // Extended data of type 1 is standard error. It sits between two ordinary blocks, so the check
    // also shows that dropping it neither reorders nor stops the data that follows.
    h.In(95, U32(nr) + U32(1) + Str("stderr"));
    h.In(94, U32(nr) + Str("def"));
    h.Settle();
    EXPECT_EQ(partner.Written(h), "abcdef");
    // A block of the partner's reader becomes one data packet.
    // What the partner's reader delivers reaches the server in order (cut
    // to packets by the connection).
    h.PutQuantum(*partner.data, RefPtr<QtBytes>(const_cast<QtBytes*>(Bytes(std::string(5000, 'x')).Get())));
    h.PutQuantum(*partner.data, RefPtr<QtBytes>(const_cast<QtBytes*>(Bytes("yz").Get())));
    h.Settle();
    std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
    // The text of all packets is joined, because the test does not fix where the connection cuts
    // the 5000 bytes.
    std::string carried;
    for (const auto& p : sent) {
      ASSERT_EQ(Type(p), 94);
      Reader rd{Payload(p), 0};
      // Outgoing packets are addressed with the server's number from the confirmation, not with
      // the local one.
      EXPECT_EQ(rd.Word(), 100u);
      carried += rd.Text();
    }
    EXPECT_EQ(carried, std::string(5000, 'x') + "yz");
    // Requests are refused in order, only those that want a reply; a
    // response without a request gets one debug message each.
    h.In(98, U32(nr) + Str("env") + std::string(1, '\1') + Str("A") + Str("1"));
    // The zero byte says that no reply is wanted, so this request must leave no trace among the
    // packets sent.
    h.In(98, U32(nr) + Str("signal") + std::string(1, '\0') + Str("TERM"));
    // This request stops after the want-reply flag, without the fields a terminal request normally
    // has, and is still answered with a plain refusal.
    h.In(98, U32(nr) + Str("pty-req") + std::string(1, '\1'));
    // 99 is a channel success and 100 a channel failure. The tunnel has sent no request that
    // either could answer.
    h.In(99, U32(nr));
    h.In(100, U32(nr));
    h.Settle();
    sent = h.Sent();
    // The two refusals answer "env" and "pty-req"; the two messages of type 4 are debug messages,
    // for the stray success and the stray failure.
    ASSERT_EQ(Types(sent), (std::vector<int>{100, 100, 4, 4}));
    EXPECT_EQ(Payload(sent[0]), U32(100));
    const std::string stray =
        "StrellSshTunnel: your SSH program sent an SSH channel response when there is no pending request";
    // A debug message holds a flag asking for it to be displayed, the text and a language tag,
    // here empty.
    EXPECT_EQ(Payload(sent[2]), std::string(1, '\1') + Str(stray) + Str(""));
    // Stray responses are reported to the server and do not count as an error of the channel.
    EXPECT_TRUE(h.All(h.channelErr).empty());
    EXPECT_EQ(h.Error(), "");
  });
}

// Each case opens a new tunnel and plays its steps one at a time, comparing the packets sent after
// each. CLOSE must wait until both halves have ended, unless the server closes first.
TEST(StrellSshTunnel, EofAndCloseOrder) {
  // Which half ends first: "writer" (the server's EOF, then the partner's
  // writer ends quietly), "reader" (the partner's reader ends), "close"
  // (the server closes), "writer error" (the partner's writer fails).
  struct Case {
    std::vector<std::string> steps;
    // Runs parallel to the steps, so both lists must have the same length; an empty inner list
    // means that the step sends nothing.
    std::vector<std::vector<int>> sentAfter;  // packet types after each step
  };
  // In the first case the writer's end sends nothing, and the reader's end then brings EOF (96)
  // and CLOSE (97) together. With the reader first, EOF goes out at once and CLOSE waits for the
  // writer.
  const std::vector<Case> cases = {
      {{"writer", "reader"}, {{}, {96, 97}}},
      {{"writer error", "reader"}, {{}, {96, 97}}},
      {{"reader", "writer"}, {{96}, {97}}},
      // The connection sends no EOF once the server has closed.
      {{"close"}, {{97}}},
      {{"reader", "close"}, {{96}, {97}}},
  };
  RunScript([&](Harness& h) {
    h.Start();
    h.LogIn();
    for (const Case& c : cases) {
      // The steps use up the partner's ports, for instance by destroying writerExit, so each case
      // needs a new partner.
      Partner partner(&h);
      auto seen = std::make_shared<Seen>();
      const uint32_t nr = OpenPortsTunnel(h, partner, seen);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const std::string& step = c.steps[i];
        SCOPED_TRACE(c.steps[0] + " then " + step);
        if (step == "writer") {
          h.In(96, U32(nr));
          h.Settle();
          // The server's EOF is passed to the partner once, and it is then the partner's writer
          // that has to report its end.
          EXPECT_EQ(h.All(*partner.eofIn).size(), 1u);
          partner.writerExit.reset();  // the byte writer ends without error
        } else if (step == "writer error") {
          // The failing writer leads to the same packets as the quiet one, and the checks after
          // the steps expect no channel error from it.
          h.PutQuantum(*partner.writerExit, h.MakeError(ErrCls::WinApi, 32, u"broken pipe"));
        } else if (step == "reader") {
          // The reader's end of input is an explicit EOF object, unlike the writer's quiet end,
          // which is the loss of its port.
          h.PutQuantum(*partner.eof, RefPtr<QtEof>(new QtEof));
        } else {
          h.In(97, U32(nr));
        }
        h.Settle();
        EXPECT_EQ(Types(h.Sent()), c.sentAfter[i]);
      }
      // The server's own CLOSE, where it has not sent one, ends the channel.
      if (c.steps.back() != "close") {
        h.In(97, U32(nr));
        h.Settle();
        EXPECT_TRUE(h.Sent().empty());
      }
      // In SSH a channel is finished once CLOSE has gone both ways, and then its local number must
      // be free again.
      EXPECT_EQ(h.conn->FindChannel(nr), nullptr);
      EXPECT_TRUE(h.All(h.channelErr).empty());
    }
    EXPECT_EQ(h.Error(), "");
  });
}

// The opening steps are written out here because OpenPortsTunnel would answer the request with a
// reply, while this test needs the request left open to fail it.
TEST(StrellSshTunnelInitiator, PartnerErrorClosesWithoutEof) {
  RunScript([](Harness& h) {
    h.Start();
    h.LogIn();
    Partner partner(&h);
    auto seen = std::make_shared<Seen>();
    auto* t = new Initiator(seen);
    t->SetPorts(partner.port, NetAddress(), Ep(u"127.0.0.1", 50000), NetAddress(), Ep(u"127.0.0.1", 80));
    const uint32_t nr = ReadU32(Payload(Open(h, t)), 4 + 12);
    h.In(91, U32(nr) + U32(100) + U32(0x100000) + U32(0x8000));
    h.Settle();
    std::vector<RefPtr<QtSshTunnelInitiatorPorts>> asked = h.All(*partner.request);
    ASSERT_EQ(asked.size(), 1u);
    partner.Fail(h, asked[0]->m_outError, ErrCls::Socks5Conn, 5, "refused");
    EXPECT_TRUE(seen->portsError);
    // No data path was set up, so there is no stream to end and CLOSE goes out alone.
    EXPECT_EQ(Types(h.Sent()), (std::vector<int>{97}));
    // The partner's failure reaches the channel's own callback and is not raised as a channel
    // error as well.
    EXPECT_TRUE(h.All(h.channelErr).empty());
  });
}

class Responder : public StrellSshTunnelResponder {
 public:
  // With withRule set, the open data may hold a rule description after the origin port. Without
  // it, bytes after the origin port are ignored, as the first case of the table shows.
  Responder(std::shared_ptr<Seen> s, int32_t withRule) : StrellSshTunnelResponder(u"forwarded-tcpip", 0, withRule), m_s(std::move(s)) {}
  // The open data has been decoded into the members by now; they are copied as text because the
  // channel itself is out of the test's reach.
  void OnChannelOpenRequest() override {
    m_s->rule = Narrow(m_ruleDescription.AsSeq());
    m_s->origin = Narrow(m_origin.m_address.ToTextWithPort().AsSeq());
    m_s->tunnel = Narrow(m_tunnelAddress.ToTextWithPort().AsSeq());
  }
  void OnPortsReply() override { m_s->portsReply = true; }
  void OnPortsError(const RefPtr<QtError>&) override { m_s->portsError = true; }
  std::shared_ptr<Seen> m_s;
};

// Registered once and asked for a new channel at each matching open. The test steers the next
// channel by changing the public fields between opens.
class ResponderFactory : public SshRemoteChannelFactory {
 public:
  bool HandlesOpen(const QtSshChannelOpen& open) const override { return Narrow(open.m_type) == "forwarded-tcpip"; }
  OwnPtr<StrellComponent> CreateChannel() override {
    auto* r = new Responder(seen, withRule);
    // A null port leaves the channel without a mode, and an open request for it then ends in a
    // refusal.
    if (port) r->SetPortsRequest(port);
    return OwnPtr<StrellComponent>(r);
  }
  // These fields are read when the channel is created, so they must be set before the open packet
  // is fed in.
  std::shared_ptr<Seen> seen;
  int32_t withRule = 0;
  RefPtr<QtOutPort<QtSshTunnelResponderPorts>> port;
};

TEST(StrellSshTunnelResponder, OpenDataAndAnswers) {
  // The two sides of the limit on host names: 253 characters are accepted and 254 are refused, for
  // the tunnel host and the origin host alike.
  const std::string host253(253, 'h'), host254(254, 'h');
  const std::string longRule(1500, 'r');
  // The wire order is tunnel host, tunnel port, origin host, origin port.
  const std::string okData = Str("127.0.0.1") + U32(8022) + Str("192.0.2.9") + U32(40001);
  struct Case {
    const char* name;
    std::string data;
    int32_t withRule;
    bool noMode;
    // The partner's answer: "reply", or an error class/code/text.
    std::string answer;
    // Class and code are used when the answer is "error"; in the other cases the values are
    // fillers.
    ErrCls cls;
    uint64_t code;
    // The server gets a confirmation (empty reason) or a refusal.
    std::string reason, text;
  };
  const std::string tnl = "StrellSshTunnelResponder: error decoding ";
  // The bad rule description announces 50 bytes and supplies one, which is a decoding error. Data
  // that ends right after the origin port is accepted even when a rule is allowed, and the
  // description stays empty.
  const std::vector<Case> cases = {
      {"accepted", okData + "trailing bytes", 0, false, "reply", ErrCls::Strell, 0, "", ""},
      {"253-character host", Str(host253) + U32(1) + Str("192.0.2.9") + U32(2), 0, false, "reply", ErrCls::Strell, 0,
       "", ""},
      {"254-character tunnel host", Str(host254) + U32(1) + Str("192.0.2.9") + U32(2), 0, false, "", ErrCls::Strell, 0,
       "2", tnl + "tunnel host"},
      {"254-character origin host", Str("a") + U32(1) + Str(host254) + U32(2), 0, false, "", ErrCls::Strell, 0, "2",
       tnl + "origin host"},
      {"short tunnel port", Str("a") + "\0\0", 0, false, "", ErrCls::Strell, 0, "2", tnl + "tunnel port"},
      {"short origin port", Str("a") + U32(1) + Str("b"), 0, false, "", ErrCls::Strell, 0, "2", tnl + "origin port"},
      {"bad rule description", okData + U32(50) + "x", 1, false, "", ErrCls::Strell, 0, "2",
       tnl + "port forwarding rule description"},
      {"rule description", okData + Str(longRule), 1, false, "reply", ErrCls::Strell, 0, "", ""},
      {"no rule description", okData, 1, false, "reply", ErrCls::Strell, 0, "", ""},
      {"no mode", okData, 0, true, "", ErrCls::Strell, 0, "2",
       "StrellSshConnection: the channel exited with error before responding to the open request"},
      {"partner refuses", okData, 0, false, "error", ErrCls::SshChnOpen, 1, "1", "rule forbids it"},
      {"partner fails", okData, 0, false, "error", ErrCls::Socks5Conn, 4, "2", "Forwarding request verification failed"},
  };
  RunScript([&](Harness& h) {
    h.Start();
    h.LogIn();
    RefPtr<ResponderFactory> f(new ResponderFactory);
    h.PutQuantum(h.addRemoteFactory, RefPtr<QtSshAddRemoteChannelFactory>(new QtSshAddRemoteChannelFactory(
                                          RefPtr<SshRemoteChannelFactory>(f.Get()))));
    // Raised before use, so the first open carries 34. A different number in each case ties the
    // answer to its own open and not to an earlier one.
    uint32_t sender = 33;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++sender;
      Partner partner(&h);
      f->seen = std::make_shared<Seen>();
      f->withRule = c.withRule;
      f->port = c.noMode ? RefPtr<QtOutPort<QtSshTunnelResponderPorts>>() : partner.responderPort;
      h.In(90, Str("forwarded-tcpip") + U32(sender) + U32(0x20000) + U32(0x8000) + c.data);
      h.Settle();
      std::vector<RefPtr<QtSshTunnelResponderPorts>> asked = h.All(*partner.responderRequest);
      if (!c.answer.empty()) {
        ASSERT_EQ(asked.size(), 1u);
        h.All(h.channelErr);
        const QtSshTunnelResponderPorts& p = *asked[0].Get();
        // The decoded values are compared where the data starts with okData and is either nothing
        // more or a rule case. The 253-character case has other hosts, and the case with trailing
        // bytes is left out as well.
        if (c.data == okData || c.withRule) {
          EXPECT_EQ(Narrow(p.m_tunnelHost), "127.0.0.1");
          EXPECT_EQ(p.m_tunnelPort, 8022);
          EXPECT_EQ(Narrow(p.m_originHost), "192.0.2.9");
          EXPECT_EQ(p.m_originPort, 40001);
          EXPECT_EQ(f->seen->origin, "192.0.2.9:40001");
          EXPECT_EQ(f->seen->tunnel, "127.0.0.1:8022");
        }
        if (c.answer == "reply") {
          partner.Link(h, p);
          RefPtr<QtSshTunnelResponderPortsReply> reply(new QtSshTunnelResponderPortsReply);
          reply->m_targetHost = Text("127.0.0.1");
          reply->m_targetPort = 22;
          partner.Answer(h, asked[0]->m_outReply, reply);
          EXPECT_TRUE(f->seen->portsReply);
        } else {
          // The case's text serves as both the error given and the text expected in the refusal.
          // An SshChnOpen error passes its code on as the reason, 1 here, whereas the Socks5Conn
          // error with code 4 becomes reason 2.
          partner.Fail(h, asked[0]->m_outError, c.cls, c.code, c.text.c_str());
          EXPECT_TRUE(f->seen->portsError);
        }
      } else {
        EXPECT_TRUE(asked.empty());
      }
      std::vector<RefPtr<QtSshOutPacket>> sent = h.Sent();
      ASSERT_FALSE(sent.empty());
      // The answer to the open must be the last packet sent; the test does not look at packets
      // before it.
      const RefPtr<QtSshOutPacket>& last = sent.back();
      if (c.reason.empty()) {
        // The confirmation carries no type-specific data.
        EXPECT_EQ(Type(last), 91);
        // Four 32-bit numbers: the server's channel number, the client's own, the window and the
        // largest packet.
        EXPECT_EQ(Payload(last).size(), 16u);
        EXPECT_EQ(ReadU32(Payload(last), 0), sender);
      } else {
        EXPECT_EQ(Type(last), 92);
        // A refusal holds the server's number, the reason code, the text and an empty language
        // tag.
        EXPECT_EQ(Payload(last), U32(sender) + U32(std::stoul(c.reason)) + Str(c.text) + Str(""));
      }
      if (std::string(c.name) == "rule description") {
        // The 1500 characters are cut to 1000 in all: the first 997 of the description and three
        // dots.
        EXPECT_EQ(f->seen->rule.size(), 1000u);
        EXPECT_EQ(f->seen->rule.substr(997), "...");
      } else {
        EXPECT_EQ(f->seen->rule, "");
      }
    }
    EXPECT_EQ(h.Error(), "");
  });
}

}  // namespace
