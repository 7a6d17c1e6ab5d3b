// The bridge's SFTP router between a scripted control connection, a
// scripted transfer and a scripted server, on a controller of its own:
// request numbering, delivery in request order, reply-port changes, the
// limit of requests in flight and the three ways a server's reply ends it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"

namespace {

using Router = StrellFtpBridge::SftpRouter;

// The content is a QtSftpStatus whatever the type says, with the tag in its status code. Packet(2,
// 104, 30) is thus a NAME reply by type, yet Tag still reads 30 from it, so a test can tell which
// packet came out of which port.
RefPtr<QtSftpPacket> Packet(uint32_t id, uint8_t type, uint32_t tag = 0) {
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  p->m_id = id;
  p->m_type = static_cast<SftpPacketType>(type);
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(tag);
  p->m_content = RefPtr<QuantumS>(s.Get());
  return p;
}

// An empty quantum, another kind of quantum or other content gives 0xFFFFFFFF, a value no test
// uses as a tag, so a wrong delivery fails the comparison instead of crashing.
uint32_t Tag(const RefPtr<Quantum>& q) {
  auto* p = q.DynCast<QtSftpPacket>();
  auto* s = p ? QtSftpStatus::Cast(p->m_content) : nullptr;
  return s ? static_cast<uint32_t>(s->m_statusCode) : 0xFFFFFFFF;
}

// Plays the control connection, the transfer and the server at once.
class Driver : public StrellComponent {
 public:
  using Body = std::function<void(Driver&)>;
  explicit Driver(Body body)
      : controlOut(this),
        transferOut(this),
        replyPortOut(this),
        serverOut(this),
        serverIn(this),
        controlIn(this),
        transferIn(this),
        transferIn2(this),
        routerError(this),
        m_body(std::move(body)) {}
  void Run() override {
    StrellCtlST& ctl = *GetController();
    // The raw pointer is kept for linking and for the bodies; ownership passes to the controller
    // in AddComponent below. The links are gathered first because that call takes them together
    // with the component.
    router = new Router;
    StrellLinks l;
    l.Add(&router->GetErrorOutPort(), &routerError);
    l.Add(&controlOut, &router->m_inControlRequest);
    l.Add(&transferOut, &router->m_inTransferRequest);
    l.Add(&replyPortOut, &router->m_inReplyPort);
    l.Add(&serverOut, &router->m_inSftpReply);
    l.Add(&router->m_outSftpRequest, &serverIn);
    l.Add(&router->m_outControlReply, &controlIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(router), u"sftpRouter", l, ComponentRole::Dependent);
    m_body(*this);
  }
  StrellCtlST& Ctl() { return *GetController(); }
  // The reply port for transfer replies, to the first or second transfer in-port.
  void NewReplyPort(bool second) {
    // The port itself travels as a quantum. It is linked to its in-port before it is sent, so that
    // it already leads somewhere when the router gets it.
    RefPtr<QtOutPort<QtSftpPacket>> port(new QtOutPort<QtSftpPacket>);
    StrellLinks l;
    l.Add(port.Get(), second ? &transferIn2 : &transferIn);
    Ctl().AddLinks(l);
    PutQuantum(replyPortOut, port);
  }
  RefPtr<Quantum> Wait(InPort& in) {
    InPort* p = &in;
    return Ctl().WaitQuantum(&p, 1);
  }
  // Doesn't wait: an empty result means nothing has been delivered so far. It proves that
  // something was held back or dropped only after Settle has given the router its turns.
  RefPtr<Quantum> TryTake(InPort& in) {
    InPort* p = &in;
    return Ctl().GetQuantum(&p, 1);
  }
  // Lets the other components run until nothing moves.
  void Settle() {
    // The end is a limit of 20 short timer waits, not a test for idleness. A router error ends it
    // early and stays queued, so RouterError can still read it.
    for (int i = 0; i < 20; ++i) {
      Ctl().AddTimerIn(1, TimerType::Hard);
      InPort* e = &routerError;
      Ctl().WaitInPort(&e, 1);
      if (Ctl().HasInput(&routerError)) return;
    }
  }
  // Waits until the router reports. A quantum without a description gives "", which matches no
  // expected text; narrowing each character is enough for the ASCII messages compared here.
  std::string RouterError() {
    RefPtr<Quantum> q = Wait(routerError);
    auto* e = q.DynCast<QtError>();
    if (!e || !e->m_desc) return "";
    std::string s;
    for (WCHAR c : e->m_desc->AsSeq()) s.push_back(static_cast<char>(c));
    return s;
  }

  AutoOutPort<QtSftpPacket> controlOut;
  AutoOutPort<QtSftpPacket> transferOut;
  AutoOutPort<QtOutPort<QtSftpPacket>> replyPortOut;
  AutoOutPort<QtSftpPacket> serverOut;
  AutoInPort<QtSftpPacket> serverIn;
  AutoInPort<QtSftpPacket> controlIn;
  AutoInPort<QtSftpPacket> transferIn;
  AutoInPort<QtSftpPacket> transferIn2;
  AutoInPort<QtError> routerError;
  Router* router = nullptr;

 private:
  Body m_body;
};

// The body runs inside ctl.Run(), which returns before this function does, so a body may capture
// the caller's locals by reference.
void RunDriver(Driver::Body body) {
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(std::move(body))), u"driver");
  ctl.Run();
}

TEST(FtpBridgeRouter, NumbersRequestsAndDeliversInRequestOrder) {
  RunDriver([](Driver& d) {
    d.NewReplyPort(false);
    // Senders' ids are ignored.
    d.PutQuantum(d.controlOut, Packet(7, 17, 1));
    d.PutQuantum(d.transferOut, Packet(7, 5, 2));
    d.PutQuantum(d.controlOut, Packet(7, 16, 3));
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(d.Wait(d.serverIn).DynCast<QtSftpPacket>()->m_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));
    // Replies in reverse order: nothing is delivered before the first.
    d.PutQuantum(d.serverOut, Packet(2, 104, 30));
    d.PutQuantum(d.serverOut, Packet(1, 103, 20));
    d.Settle();
    EXPECT_FALSE(d.TryTake(d.controlIn));
    EXPECT_FALSE(d.TryTake(d.transferIn));
    d.PutQuantum(d.serverOut, Packet(0, 105, 10));
    EXPECT_EQ(Tag(d.Wait(d.controlIn)), 10u);
    EXPECT_EQ(Tag(d.Wait(d.transferIn)), 20u);
    EXPECT_EQ(Tag(d.Wait(d.controlIn)), 30u);
  });
}

TEST(FtpBridgeRouter, ANewReplyPortDropsTheRepliesOfThePreviousTransfer) {
  RunDriver([](Driver& d) {
    // Before any reply port: forwarded, the reply dropped.
    d.PutQuantum(d.transferOut, Packet(0, 5, 1));
    d.NewReplyPort(false);
    d.PutQuantum(d.transferOut, Packet(0, 5, 2));
    d.PutQuantum(d.transferOut, Packet(0, 5, 3));
    d.PutQuantum(d.controlOut, Packet(0, 17, 4));
    d.NewReplyPort(true);
    d.PutQuantum(d.transferOut, Packet(0, 12, 5));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(d.Wait(d.serverIn).DynCast<QtSftpPacket>()->m_id, i);
    // STATUS is an acceptable reply to every request here. Tag 100 had no reply port and 101 and
    // 102 belong to the replaced one, so all three vanish; 103 goes to control and 104 to the
    // second port.
    for (uint32_t i = 0; i < 5; ++i) d.PutQuantum(d.serverOut, Packet(i, 101, 100 + i));
    EXPECT_EQ(Tag(d.Wait(d.controlIn)), 103u);
    EXPECT_EQ(Tag(d.Wait(d.transferIn2)), 104u);
    d.Settle();
    EXPECT_FALSE(d.TryTake(d.transferIn));
    EXPECT_FALSE(d.TryTake(d.transferIn2));
  });
}

TEST(FtpBridgeRouter, KeepsAtMostOneHundredRequestsInFlight) {
  RunDriver([](Driver& d) {
    // Ids run from 0 to 100. The last request stays in the router until the reply to id 0 frees a
    // place.
    for (uint32_t i = 0; i < 101; ++i) d.PutQuantum(d.controlOut, Packet(0, 17, i));
    for (uint32_t i = 0; i < 100; ++i) d.Wait(d.serverIn);
    d.Settle();
    EXPECT_FALSE(d.TryTake(d.serverIn));
    d.PutQuantum(d.serverOut, Packet(0, 105, 0));
    EXPECT_EQ(d.Wait(d.serverIn).DynCast<QtSftpPacket>()->m_id, 100u);
    EXPECT_EQ(Tag(d.Wait(d.controlIn)), 0u);
  });
}

TEST(FtpBridgeRouter, EndsOnRepliesThatDoNotFit) {
  struct Row {
    std::string name;
    std::vector<std::pair<uint32_t, uint8_t>> replies;  // id, type
    std::string error;
  } rows[] = {
      {"unknown id", {{5, 101}}, "StrellFtpBridge.SftpRouter: Invalid SFTP packet ID received"},
      {"second reply", {{1, 101}, {1, 101}}, "StrellFtpBridge.SftpRouter: Invalid SFTP packet ID received"},
      {"HANDLE to READ", {{0, 102}}, "StrellFtpBridge.SftpRouter: Unexpected SFTP response packet received"},
      {"type 106", {{0, 106}}, "StrellFtpBridge.SftpRouter: Unrecognized SFTP response packet received"},
      {"DATA to STAT", {{1, 103}}, "StrellFtpBridge.SftpRouter: Unexpected SFTP response packet received"},
  };
  for (const Row& r : rows) {
    RunDriver([&](Driver& d) {
      d.PutQuantum(d.controlOut, Packet(0, 5));   // READ
      d.PutQuantum(d.controlOut, Packet(0, 17));  // STAT
      // Both requests must have reached the server side before any reply is sent, so that ids 0
      // and 1 are in use and each row fails for its own reason.
      d.Wait(d.serverIn);
      d.Wait(d.serverIn);
      for (const auto& [id, type] : r.replies) d.PutQuantum(d.serverOut, Packet(id, type));
      EXPECT_EQ(d.RouterError(), r.error) << r.name;
    });
  }
}

}  // namespace
