// The socket listener with real clients: the reported port, one QtAccepted
// per connection up to the limit, port ranges over busy ports in both
// directions, and the refused bind addresses.
#include "net/StrellSocketListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/Guards.h"
#include "base/WaitForManyObjects.h"
#include "fuzz/NetGraphSupport.h"
#include "tests/net/PosixPeer.h"

using namespace nettest;

namespace {

struct ListenOutcome {
  std::vector<RefPtr<Quantum>> got;
  uint16_t port = 0;
  size_t accepted = 0;
  std::string peer;
  std::string error;
  uint64_t code = 0;
};

// Runs a listener; once it reports its port, `clients` connections are made
// to it.
ListenOutcome Listen(const std::string& intf, uint16_t port, uint32_t limit, uint16_t first = 0, uint16_t last = 0,
                     int clients = 0) {
  ListenOutcome o;
  std::vector<int> fds;
  o.got = RunGraph(
      [&](NetRoot& self) {
        auto* l = new StrellSocketListener;
        StrellLinks links;
        links.Add(&l->m_outPort, &self.portIn);
        links.Add(&l->m_outAccepted, &self.acceptedIn);
        self.Child(u"listener", l, links);
        RefPtr<QtListen> r(new QtListen);
        r->m_intf = RefPtrConst<QtStr>(Str(intf).Get());
        r->m_port = port;
        r->m_limit = limit;
        r->m_portRangeFirst = first;
        r->m_portRangeLast = last;
        self.GetController()->Deliver(&l->m_in, RefPtr<Quantum>(r.Get()));
      },
      nullptr,
      [&](NetRoot&, const RefPtr<Quantum>& q) {
        if (RefPtr<QtListenPort> p = q.DynCast<QtListenPort>()) {
          o.port = p->m_port;
          for (int i = 0; i < clients; ++i) fds.push_back(posixpeer::ConnectLoopback(p->m_port));
        }
      });
  for (int fd : fds) posixpeer::Close(fd);
  for (const auto& q : o.got) {
    if (RefPtr<QtAccepted> a = q.DynCast<QtAccepted>()) {
      ++o.accepted;
      o.peer = Narrow(a->m_remoteHost->AsSeq());
    }
    if (RefPtr<QtError> e = q.DynCast<QtError>()) {
      o.error = Narrow(e->m_desc->AsSeq());
      o.code = e->m_code;
    }
  }
  return o;
}

// Four consecutive free ports; the listeners returned hold the first three.
uint16_t FreeRun(std::vector<std::unique_ptr<Listener>>& busy) {
  for (int tries = 0; tries < 50; ++tries) {
    const uint16_t base = ClosedPort();
    if (base > 65530) continue;
    busy.clear();
    bool ok = true;
    for (uint16_t p = base; p < base + 4 && ok; ++p) {
      auto l = std::make_unique<Listener>(false, "127.0.0.1", p);
      ok = l->port == p;
      if (p < base + 3) busy.push_back(std::move(l));
    }
    if (ok) return base;
  }
  return 0;
}

TEST(SocketListener, ReportsItsPortAndAcceptsUpToTheLimit) {
  ListenOutcome o = Listen("127.0.0.1", 0, 2, 0, 0, 2);
  EXPECT_EQ("", o.error);
  EXPECT_NE(0, o.port);
  EXPECT_EQ(2u, o.accepted);
  EXPECT_EQ("127.0.0.1", o.peer);
}

TEST(SocketListener, PortRangesSkipBusyPorts) {
  std::vector<std::unique_ptr<Listener>> busy;
  const uint16_t base = FreeRun(busy);
  ASSERT_NE(0, base);
  // Upwards from a port below the range: moved to its first port.
  ListenOutcome up = Listen("127.0.0.1", 1, 1, base, base + 3, 1);
  EXPECT_EQ("", up.error);
  EXPECT_EQ(base + 3, up.port);
  // Downwards from the top, wrapping: the free port is reached last.
  ListenOutcome down = Listen("127.0.0.1", base + 2, 1, base + 2, base, 0);
  EXPECT_EQ(ErrCls::WinApi, Pick<QtError>(down.got).at(0)->m_cls);
  EXPECT_EQ(uint64_t{WSAEADDRINUSE}, down.code);
  EXPECT_EQ("StrellSocketListener: Failed to bind to desired address", down.error);
}

TEST(SocketListener, RefusedBindAddresses) {
  for (const char* intf : {"localhost", ""}) {
    SCOPED_TRACE(intf);
    ListenOutcome o = Listen(intf, 0, 1);
    EXPECT_EQ("StrellSocketListener: Unrecognized type of bind address or no bind address set", o.error);
    EXPECT_EQ(0u, o.code);
  }
}

TEST(ListeningSocket, StartTwiceIsRefusedAndResetAllowsAgain) {
  ListeningSocket l(false);
  NetAddress a;
  a.FromText(u"127.0.0.1", 0);
  l.StartListening(a, 0, 0);
  EXPECT_NE(INVALID_SOCKET, l.Socket());
  try {
    l.StartListening(a, 0, 0);
    ADD_FAILURE() << "second start accepted";
  } catch (WException& x) {
    EXPECT_EQ("ListeningSocket: StartListening() should not be called more than once without a call to Reset()",
              Narrow(x.GetDescription()));
  }
  const uint16_t port = static_cast<uint16_t>(l.GetBindAddress().m_port);
  EXPECT_NE(0, port);
  SOCKET s;
  NetAddress peer;
  EXPECT_FALSE(l.Accept(s, peer));  // nothing waiting
  l.Reset();
  l.StartListening(a, 0, 3);
  EXPECT_NE(INVALID_SOCKET, l.Socket());
}

// The accept event as the tunnel manager's proxy uses it: a call of Accept
// that finds nobody (the client its notice was for was taken before the
// call) still re-enables the notice, so the next client is noticed.
TEST(ListeningSocket, AnAcceptThatFindsNobodyLeavesTheNextClientNoticed) {
  ListeningSocket l(false);
  AutoHandle noticed(CreateManualResetEventOrThrow());
  l.SetAcceptEvent(noticed.Get());
  NetAddress a;
  a.FromText(u"127.0.0.1", 0);
  l.StartListening(a, 0, 0);
  const uint16_t port = static_cast<uint16_t>(l.GetBindAddress().m_port);

  const int first = posixpeer::ConnectLoopback(port);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(noticed.Get(), 60000));
  // Taken outside the listener: its notice stays recorded, nobody waits.
  const int taken = posixpeer::Accept(static_cast<int>(l.Socket()));
  ASSERT_GE(taken, 0);
  ResetEvent(noticed.Get());
  SOCKET s;
  NetAddress peer;
  EXPECT_FALSE(l.Accept(s, peer));

  const int second = posixpeer::ConnectLoopback(port);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(noticed.Get(), 60000));
  EXPECT_TRUE(l.Accept(s, peer));
  if (s != INVALID_SOCKET) CloseSocket(s);
  for (int fd : {first, taken, second}) posixpeer::Close(fd);
}

}  // namespace
