// The socket connector against loopback listeners and closed ports: literal
// targets, lookups (a private hosts file for names with several addresses),
// the attempt order, status and failure texts, binding and the bind
// acknowledgement.
#include "net/StrellSocketConnector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "framework/QtOutPort.h"
#include "framework/quanta/QtTrigger.h"
#include "net/StrellTaskDispatcher.h"
#include "fuzz/NetGraphSupport.h"
#include "tests/net/PrivateHosts.h"

using namespace nettest;

namespace {

// Builds the connect request the tests send. With intf null, m_intfList is left unset, which is
// not the same as an empty list. In the tests below, preferred 1 means IPv4 addresses are tried
// first and 2 means IPv6 first.
RefPtr<QtConnect> Request(const std::string& host, uint16_t port, uint8_t preferred = 1, const char* intf = nullptr) {
  RefPtr<QtConnect> r(new QtConnect);
  r->m_host = RefPtrConst<QtStr>(Str(host).Get());
  r->m_port = port;
  r->m_preferredIPversion = preferred;
  if (intf) r->m_intfList = RefPtrConst<QtStr>(Str(intf).Get());
  return r;
}

// Declared ahead because the callback in Connect uses it before its definition.
bool EndsWith(const std::string& s, const std::string& tail);

// Sends one request to a fresh connector and returns every quantum the root collected, for Pick to
// sort by type. The callback on sees each quantum last, after a bind acknowledgement has already
// been answered. childMade is written only when an acknowledgement arrives, so it needs linkAck,
// and the caller should preset it to the value it does not expect.
std::vector<RefPtr<Quantum>> Connect(const RefPtr<QtConnect>& req, bool linkAck = false,
                                     NetRoot::OnQuantum on = nullptr, bool* childMade = nullptr) {
  return RunGraph(
      [&](NetRoot& self) {
        auto* c = new StrellSocketConnector;
        StrellLinks links;
        links.Add(&c->m_outStatus, &self.strIn);
        links.Add(&c->m_outSocket, &self.sockIn);
        links.Add(&c->m_outConnected, &self.connIn);
        // Left unlinked by default: the connector then goes on to connect without waiting for a
        // go-ahead, as the tests that leave out linkAck show.
        if (linkAck) links.Add(&c->m_outBindAck, &self.ackIn);
        self.Child(u"connector", c, links);
        self.GetController()->Deliver(&c->m_in, RefPtr<Quantum>(req.Get()));
      },
      nullptr,
      [&](NetRoot& self, const RefPtr<Quantum>& q) {
        if (RefPtr<QtBindAck> ack = q.DynCast<QtBindAck>()) {
          // The connector waits for the go-ahead: its children are there.
          if (childMade) {
            // Component names are paths, such as one ending in "/connector/taskDispatcher", so the
            // search compares the end of the name. Entries can be null and are skipped.
            bool found = false;
            for (auto* e : self.GetController()->GetComponents().m_entries)
              if (e && EndsWith(Narrow(e->m_c->GetName().AsSeq()), "/taskDispatcher")) found = true;
            *childMade = found;
          }
          // The acknowledgement carries the port that takes the go-ahead. The link has to be made
          // before the trigger is put, since the trigger travels over it.
          self.GetController()->LinkOutPort(&self.trigOut, ack->m_outAck.Get());
          self.PutQuantum(self.trigOut, RefPtr<QtTrigger>(new QtTrigger));
        }
        if (on) on(self, q);
      });
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: with a 3-character s and a 10-character tail the unsigned
  // subtraction would wrap to a huge position, and compare would throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ErrText(const RefPtr<QtError>& e) { return Narrow(e->m_desc->AsSeq()); }

// Asks the system for the port of the socket's own end, not the peer's. The storage type is large
// enough for an IPv4 or an IPv6 address.
uint16_t LocalPort(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len);
  NetAddress a;
  a.FromSockAddr(reinterpret_cast<SOCKADDR*>(&ss));
  return static_cast<uint16_t>(a.m_port);
}

TEST(SocketConnector, LiteralTargetConnectsWithoutLookup) {
  Listener l;
  // Starts true so that the false expected below also proves the acknowledgement came and the
  // search ran.
  bool childMade = true;
  auto got = Connect(Request("127.0.0.1", l.port), true, nullptr, &childMade);
  EXPECT_FALSE(childMade);
  auto sockets = Pick<QtSocket>(got);
  auto connected = Pick<QtConnected>(got);
  ASSERT_EQ(1u, sockets.size());
  ASSERT_EQ(1u, connected.size());
  // Both outputs must hand over the very same socket object, so the pointers are compared.
  EXPECT_EQ(sockets[0].Get(), connected[0]->m_s.Get());
  EXPECT_EQ("127.0.0.1", Narrow(connected[0]->m_remoteHost->AsSeq()));
  EXPECT_EQ(l.port, connected[0]->m_remotePort);
  EXPECT_TRUE(Pick<QtError>(got).empty());
  // The peer sees the connection.
  const SOCKET peer = accept(l.s, nullptr, nullptr);
  EXPECT_NE(INVALID_SOCKET, peer);
  closesocket(peer);
}

TEST(SocketConnector, FailuresOfLiteralTargets) {
  const uint16_t closed = ClosedPort();
  const struct {
    std::string host;
    uint16_t port;
    uint64_t code;
    std::string text;
  } cases[] = {
      {"127.0.0.1", closed, WSAECONNREFUSED,
       "StrellSocketConnector: Could not connect to 127.0.0.1, port " + std::to_string(closed)},
      // The port of the text is used; the message shows the requested 0.
      {"[::1]:" + std::to_string(closed), 0, WSAECONNREFUSED, "StrellSocketConnector: Could not connect to ::1, port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = Connect(Request(c.host, c.port));
    auto errors = Pick<QtError>(got);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(ErrCls::WinApi, errors[0]->m_cls);
    EXPECT_EQ(c.code, errors[0]->m_code);
    EXPECT_EQ(c.text, ErrText(errors[0]));
    EXPECT_TRUE(EndsWith(Narrow(errors[0]->m_component->AsSeq()), "/connector"));
    // A single literal address that fails gives only the error; status texts appear when a name
    // has further addresses left to try.
    EXPECT_TRUE(Pick<QtStr>(got).empty());
  }
  // An IPv6 literal needs an IPv6 interface once an interface list is given.
  auto got = Connect(Request("2001:db8::7", 22, 1, "192.0.2.5"));
  auto errors = Pick<QtError>(got);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("StrellSocketConnector: Cannot connect to an IPv6 address from the specified IPv4 interface", ErrText(errors[0]));
}

TEST(SocketConnector, InterfaceListParsing) {
  const struct {
    const char* list;
    bool found;
    const char* v4;
    const char* v6;
    uint8_t preferred;
  } cases[] = {
      {" 192.0.2.5 ; [2001:db8::5]:4000,\t192.0.2.6\r\n", true, "192.0.2.5:0", "[2001:db8::5]:4000", 1},
      {"[2001:db8::5], 192.0.2.5:5000", true, "192.0.2.5:5000", "[2001:db8::5]:0", 2},
      {"host.example, ;  ,", false, ":0", ":0", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    NetAddress v4, v6;
    // 7 is neither version, so the last case can show that a list without any address leaves the
    // value untouched.
    uint8_t preferred = 7;
    const std::u16string w = Wide(c.list);
    EXPECT_EQ(c.found, StrellSocketConnector::ParseInterfaceList(SeqPtr<WCHAR>(w.data(), w.size()), v4, v6, preferred));
    EXPECT_EQ(c.v4, Narrow(v4.ToTextWithPort().AsSeq()));
    EXPECT_EQ(c.v6, Narrow(v6.ToTextWithPort().AsSeq()));
    EXPECT_EQ(c.preferred, preferred);
  }
}

// A loopback target binds to loopback even with another configured
// interface; the interface 0.0.0.0 stays as it is.
TEST(SocketConnector, BindsToTheInterface) {
  Listener l;
  for (const char* intf : {"192.0.2.5", "0.0.0.0"}) {
    SCOPED_TRACE(intf);
    auto got = Connect(Request("127.0.0.1", l.port, 1, intf));
    auto sockets = Pick<QtSocket>(got);
    ASSERT_EQ(1u, sockets.size());
    const SOCKET peer = accept(l.s, nullptr, nullptr);
    closesocket(peer);
  }
}

TEST(SocketConnector, BindAcknowledgementComesBeforeTheConnection) {
  Listener l;
  uint16_t ackPort = 0;
  auto got = Connect(Request("127.0.0.1", l.port), true, [&](NetRoot& self, const RefPtr<Quantum>& q) {
    if (RefPtr<QtBindAck> ack = q.DynCast<QtBindAck>()) {
      ackPort = ack->m_port;
      EXPECT_EQ("0.0.0.0", Narrow(ack->m_host->AsSeq()));
    }
  });
  auto sockets = Pick<QtSocket>(got);
  ASSERT_EQ(1u, sockets.size());
  // The request named no port to bind to, so a nonzero value shows the socket was already bound
  // when the acknowledgement was sent. The next check ties that port to the connected socket.
  EXPECT_NE(0, ackPort);
  EXPECT_EQ(ackPort, LocalPort(sockets[0]->Get()));
}

TEST(SocketConnector, NameLookupConnects) {
  Listener l;
  auto got = Connect(Request("localhost", l.port, 1));
  auto connected = Pick<QtConnected>(got);
  ASSERT_EQ(1u, connected.size());
  EXPECT_EQ("127.0.0.1", Narrow(connected[0]->m_remoteHost->AsSeq()));
}

TEST(SocketConnector, FailedLookupIsRelayed) {
  // Limits the resolver to one try of one second, so an unreachable name server cannot hold the
  // test up for long. It has to be set before the lookup starts.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  auto got = Connect(Request("no-such-host.invalid", 22));
  auto errors = Pick<QtError>(got);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(ErrCls::WinApi, errors[0]->m_cls);
  EXPECT_EQ("getaddrinfo() failed", ErrText(errors[0]));
  // The error still names the child that failed, so the connector passes it on without putting its
  // own name in.
  EXPECT_TRUE(EndsWith(Narrow(errors[0]->m_component->AsSeq()), "/connector/taskDispatcher"));
}

// The lookup dispatcher on its own: every name gets one answer, a failure
// names the dispatcher and the later names are still served; an address
// text resolves to itself.
TEST(TaskDispatcher, AnswersEveryNameInOrder) {
  auto got = RunGraph([](NetRoot& self) {
    auto* d = new StrellTaskDispatcher<TaskGetHostByName>;
    StrellLinks links;
    links.Add(&d->m_out, &self.vecIn);
    links.Add(&d->m_errOut, &self.errIn);
    self.Child(u"lookups", d, links);
    // The length is given because the text holds a null: 9 characters, the null and the x make 11.
    // Such a name must fail and not resolve as the part before the null.
    const std::u16string nul(u"127.0.0.1\0x", 11);
    self.GetController()->Deliver(&d->m_in, RefPtr<Quantum>(Str("127.0.0.1").Get()));
    self.GetController()->Deliver(&d->m_in, RefPtr<Quantum>(new QtStr(SeqPtr<WCHAR>(nul.data(), nul.size()))));
    self.GetController()->Deliver(&d->m_in, RefPtr<Quantum>(Str("::1").Get()));
  }, nullptr, [](NetRoot& self, const RefPtr<Quantum>&) {
    // The root ends the run itself once the third answer is in.
    if (self.got.size() == 3) self.GetController()->AddExitParent();
  });
  // Answers leave as the lookups finish: one error, two single addresses.
  ASSERT_EQ(3u, got.size());
  auto vectors = Pick<QtVectS<QtBytes>>(got);
  auto errors = Pick<QtError>(got);
  ASSERT_EQ(2u, vectors.size());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(uint64_t{WSAHOST_NOT_FOUND}, errors[0]->m_code);
  EXPECT_TRUE(EndsWith(Narrow(errors[0]->m_component->AsSeq()), "/lookups"));
  // A set, because the IPv4 and the IPv6 answer may come in either order.
  std::set<size_t> sizes;
  for (const auto& v : vectors) {
    ASSERT_EQ(1u, v->Size());
    sizes.insert(v->At(0)->GetData().size());
    if (v->At(0)->GetData().size() == 4) {
      // The explicit length keeps the two zero bytes inside the expected string.
      EXPECT_EQ(std::string("\x7f\0\0\x01", 4), TextOf(*v->At(0)));
    }
  }
  EXPECT_EQ((std::set<size_t>{4, 20}), sizes);
}

// Names with several addresses come from a hosts file mounted in a private
// mount namespace: the test runs itself again there.
TEST(SocketConnector, SeveralAddressesInPreferredOrder) {
  // True means the inner run has been made and this outer process is done; the rest runs only
  // where the hosts file is in place.
  if (privatehosts::RunOutside("127.0.0.1 multi.kro.test\n::1 multi.kro.test\n127.0.0.2 multi.kro.test\n", {})) return;
  Listener l(false, "127.0.0.2");
  const std::string port = std::to_string(l.port);
  {
    // IPv4 first: 127.0.0.1 refuses, 127.0.0.2 answers.
    auto got = Connect(Request("multi.kro.test", l.port, 1));
    auto statuses = Pick<QtStr>(got);
    ASSERT_EQ(1u, statuses.size());
    // Position 0 means the status starts with this text. What follows is the system's own wording
    // and is not compared.
    EXPECT_EQ(0u, Narrow(statuses[0]->AsSeq())
                      .find("StrellSocketConnector: Could not connect to multi.kro.test, port " + port +
                            ". Attempted address: 127.0.0.1. Result: connect() failed: "));
    auto connected = Pick<QtConnected>(got);
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ("127.0.0.2", Narrow(connected[0]->m_remoteHost->AsSeq()));
    // Takes the finished connection off the listener's queue, so the next block's accept gets its
    // own.
    closesocket(accept(l.s, nullptr, nullptr));
  }
  {
    // IPv6 first: ::1, then 127.0.0.1 refuse.
    auto got = Connect(Request("multi.kro.test", l.port, 2));
    auto statuses = Pick<QtStr>(got);
    ASSERT_EQ(2u, statuses.size());
    EXPECT_NE(std::string::npos, Narrow(statuses[0]->AsSeq()).find("Attempted address: ::1."));
    EXPECT_EQ(1u, Pick<QtConnected>(got).size());
    closesocket(accept(l.s, nullptr, nullptr));
  }
  l.Close();
  {
    auto got = Connect(Request("multi.kro.test", l.port, 1));
    // Three addresses fail but only two give a status: the last failure ends the request and is
    // reported as the error listing all of them. That list has both IPv4 addresses before ::1,
    // although the hosts file puts ::1 between them.
    EXPECT_EQ(2u, Pick<QtStr>(got).size());
    auto errors = Pick<QtError>(got);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("StrellSocketConnector: Could not connect to multi.kro.test, port " + port +
                  ". Attempted addresses: 127.0.0.1, 127.0.0.2, ::1",
              ErrText(errors[0]));
  }
  {
    // Only an IPv6 interface: the IPv4 addresses are dropped (not loopback
    // ones), so ::1 alone is tried.
    auto got = Connect(Request("multi.kro.test", l.port, 1, "[2001:db8::5]"));
    auto errors = Pick<QtError>(got);
    ASSERT_EQ(1u, errors.size());
  }
}

}  // namespace
