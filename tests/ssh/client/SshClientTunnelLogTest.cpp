// The texts of the tunnel event family: forwarding kinds and labels, the
// address pieces, server rule descriptions, unknown reasons and the jump
// prefix.
#include "ssh/client/logs/SshClientTunnelLogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ssh/client/ClientLogTestUtil.h"

using namespace SshClient::Tunnel;
using logtest::Narrow;
using logtest::TextError;

namespace {

// Each event type is created, filled with sample values and rendered through Describe(), and the
// text must match a literal exactly. R() does the creating and rendering, while Forward() and the
// small lambdas in the test fill the fields that several event types have in common. The rows hold
// functions and not finished strings, so nothing is rendered until the loop at the end runs them.
// Sample addresses and ports differ from one role to the next, which makes a swapped source,
// listener or destination visible in the text.
NetAddress Addr(const char16_t* text, uint32_t port) {
  NetAddress a;
  a.FromText(text, port);
  return a;
}

FwdEndpoint Ep(const char16_t* text, uint32_t port, const char16_t* host = u"") {
  FwdEndpoint e;
  e.m_address = Addr(text, port);
  e.m_host = host;
  return e;
}

// The default fill does nothing, so R<T>() renders an event with its initial values. The template
// argument has to be given explicitly, since T cannot be deduced from a lambda passed as a
// std::function.
template <class T>
std::string R(std::function<void(T&)> fill = [](T&) {}, bool jump = false) {
  RefPtr<T> e(new T);
  // Set before the fill function runs, so a fill function could still override it. A true value
  // puts "Jump proxy: " in front of the text.
  e->m_jump = jump;
  fill(e.GetRef());
  // The event is released on return, so the text is converted to a std::string of its own first.
  return Narrow(e->Describe().AsSeq());
}

// Works for client-to-server and server-to-client events alike, because both name these fields the
// same. It may fill more than a text shows: the ignored request with kind 10 prints no listening
// address although one is set here.
template <class T>
void Forward(T& e, int32_t kind) {
  // In the rows 9 is plain port forwarding, 10 the server-configured kind, and 1, 2 and 3 are
  // SOCKSv4, SOCKSv5 and HTTP CONNECT. Another value, such as 7, gives "[unrecognized type]". A
  // label set on the event replaces the whole description of the kind.
  e.m_kind = kind;
  e.m_listeningAddress = Addr(u"127.0.0.1", 8080);
  e.m_source = Ep(u"10.0.0.5", 50000);
  e.m_destination = Ep(u"192.168.1.2", 80, u"web.example");
}

// The name is used only in the failure output, to tell which row went wrong.
struct Row {
  std::string name;
  std::function<std::string()> render;
  std::string text;
};

}  // namespace

TEST(SshClientTunnelLog, Texts) {
  // The two address strings differ in their first word. A client-to-server description already
  // ends in "forwarding", while the server-to-client one stops at "port" or the proxy name and
  // leaves that word to the second string.
  const std::string c2s = " from 10.0.0.5:50000 on 127.0.0.1:8080 to 192.168.1.2:80 (web.example)";
  const std::string s2c = " forwarding from 10.0.0.5:50000 on 127.0.0.1:8080 to 192.168.1.2:80 (web.example)";
  const std::string x11 = "X11 forwarding from 10.0.0.9:6010 to 127.0.0.1:6000";
  // Has the signature R() expects, so most X11 rows pass it directly. The row for the closed
  // channel wraps it to set a byte count as well.
  auto x = [](X11Log& e) {
    e.m_originator = Addr(u"10.0.0.9", 6010);
    e.m_display = Addr(u"127.0.0.1", 6000);
  };
  // Takes the description as a second argument, so each row has to wrap it in a lambda of its own.
  auto rule = [](SrvSideC2SLog& e, const char16_t* d) {
    e.m_listeningAddress = Addr(u"0.0.0.0", 2222);
    // An empty description drops the closing sentence about the server rule. Otherwise the text is
    // quoted, and a full stop follows the quote only when the description does not end in one:
    // "Mail relay." keeps its own, "Mail relay" gets one after the quote. A line break inside
    // becomes a space, so the event stays on one line.
    e.m_ruleDescription = d;
  };
  // Generic because it serves event types that share no base class with these fields. The type
  // number follows the forwarding kinds: 1 is SOCKSv4, 2 SOCKSv5, and 9, which is a port
  // forwarding elsewhere, is unrecognized here.
  auto proxy = [](auto& e, int32_t type) {
    e.m_listeningAddress = Addr(u"127.0.0.1", 1080);
    e.m_client = Ep(u"127.0.0.1", 40000);
    e.m_proxyType = type;
    e.m_requested = Ep(u"0.0.0.0", 0, u"ftp.example");
    // The failed-bind event has no bound address, so for it this block is discarded at compile
    // time. The check names one member but the block sets two: a type that has m_boundAddress must
    // have m_bindServerAddress too.
    if constexpr (requires { e.m_boundAddress; }) {
      e.m_boundAddress = Addr(u"203.0.113.1", 5000);
      e.m_bindServerAddress = Addr(u"203.0.113.9", 22);
    }
  };
  const std::string from = " proxy request from 127.0.0.1:40000 on 127.0.0.1:1080";
  // Rows that use x, rule, proxy or the text pieces capture them by reference, which is sound
  // because the loop below runs the functions while those locals still exist. Where an event has
  // an error, its text comes after a colon or as a sentence of its own, depending on the event
  // type. Byte counts left unset are printed as 0.
  const std::vector<Row> rows = {
      {"1 bare", [] { return R<C2SOpenSentLog>([](auto& e) { e.m_kind = 9; }); },
       "Sent channel open request for client-to-server port forwarding."},
      {"1 jump", [] { return R<C2SOpenSentLog>([](auto& e) { Forward(e, 9); }, true); },
       "Jump proxy: Sent channel open request for client-to-server port forwarding" + c2s + "."},
      {"1 label", [] { return R<C2SOpenSentLog>([](auto& e) { Forward(e, 9); e.m_label = u"My tunnel"; }); },
       "Sent channel open request for My tunnel" + c2s + "."},
      {"1 socks", [] { return R<C2SOpenSentLog>([](auto& e) { e.m_kind = 2; }); },
       "Sent channel open request for client-to-server SOCKSv5 proxy forwarding."},
      {"1 odd kind", [] { return R<C2SOpenSentLog>([](auto& e) { e.m_kind = 7; }); },
       "Sent channel open request for client-to-server [unrecognized type] proxy forwarding."},
      {"2", [] { return R<C2SOpenFailedLog>([](auto& e) { e.m_kind = 3; e.m_error = TextError("refused"); }); },
       "Failed to open channel for client-to-server HTTP CONNECT proxy forwarding. refused."},
      {"2 no error", [] { return R<C2SOpenFailedLog>([](auto& e) { e.m_kind = 9; }); },
       "Failed to open channel for client-to-server port forwarding."},
      {"3", [] { return R<C2SOpenedLog>([](auto& e) { Forward(e, 9); }); },
       "Opened channel for client-to-server port forwarding" + c2s + "."},
      {"4 rule with period",
       [] { return R<C2SClosedLog>([](auto& e) { e.m_kind = 10; e.m_bytesSent = 12; e.m_bytesReceived = 34; e.m_ruleDescription = u"Mail relay."; }); },
       "Closed channel for server-configured client-to-server port forwarding. Bytes sent: 12, received: 34. Server "
       "rule description: \"Mail relay.\""},
      {"4 rule without period",
       [] { return R<C2SClosedLog>([](auto& e) { e.m_kind = 10; e.m_ruleDescription = u"Mail relay"; }); },
       "Closed channel for server-configured client-to-server port forwarding. Bytes sent: 0, received: 0. Server "
       "rule description: \"Mail relay\"."},
      {"4 kind 9 ignores the rule",
       [] { return R<C2SClosedLog>([](auto& e) { e.m_kind = 9; e.m_ruleDescription = u"x"; }); },
       "Closed channel for client-to-server port forwarding. Bytes sent: 0, received: 0."},
      {"11", [] { return R<S2COpenIgnoredLog>([](auto& e) { Forward(e, 9); }); },
       "Ignored channel open request for server-to-client port forwarding received on 127.0.0.1:8080."},
      {"11 server-configured", [] { return R<S2COpenIgnoredLog>([](auto& e) { Forward(e, 10); e.m_ruleDescription = u"r"; }); },
       "Ignored channel open request for server-configured server-to-client port forwarding. Server rule "
       "description: \"r\"."},
      {"12", [] { return R<S2COpenReceivedLog>([](auto& e) { Forward(e, 1); }); },
       "Received channel open request for server-to-client SOCKSv4 proxy" + s2c + "."},
      {"13 port", [] { return R<S2COpenFailedLog>([](auto& e) { Forward(e, 9); e.m_error = TextError("timeout"); }); },
       "Failed to open channel for server-to-client port" + s2c + ". Error connecting to destination address: timeout."},
      {"13 proxy, no error", [] { return R<S2COpenFailedLog>([](auto& e) { Forward(e, 2); }); },
       "Failed to open channel for server-to-client SOCKSv5 proxy" + s2c + ". ."},
      {"14", [] { return R<S2COpenedLog>([](auto& e) { Forward(e, 9); }); },
       "Opened channel for server-to-client port" + s2c + "."},
      {"15", [] { return R<S2CClosedLog>([](auto& e) { Forward(e, 9); e.m_bytesSent = 1; }); },
       "Closed channel for server-to-client port" + s2c + ". Bytes sent: 1, received: 0."},
      {"21", [&] { return R<X11OpenReceivedLog>(x); }, "Received channel open request for " + x11 + "."},
      {"22", [&] { return R<X11OpenFailedLog>(x); },
       "Failed to open channel for " + x11 + ". Error connecting to X11 server: ."},
      {"23", [&] { return R<X11OpenedLog>(x); }, "Opened channel for " + x11 + "."},
      {"24", [&] { return R<X11AuthFailedLog>(x); }, "X11 authentication failed for " + x11 + "."},
      {"25", [&] { return R<X11ClosedLog>([&](auto& e) { x(e); e.m_bytesReceived = 9; }); },
       "Closed channel for " + x11 + ". Bytes sent: 0, received: 9."},
      {"31", [&] { return R<SrvSideC2SAddedLog>([&](auto& e) { rule(e, u""); }); },
       "Added server-configured client-to-server port forwarding rule on 0.0.0.0:2222."},
      {"32 code 2", [&] { return R<SrvSideC2SAddFailedLog>([&](auto& e) { rule(e, u"web"); e.m_errorCode = 2; e.m_error = TextError("denied"); }); },
       "Failed to add server-configured client-to-server port forwarding rule on 0.0.0.0:2222. : denied. Server rule "
       "description: \"web\"."},
      {"32 code 4", [&] { return R<SrvSideC2SAddFailedLog>([&](auto& e) { rule(e, u""); e.m_errorCode = 4; }); },
       "Failed to add server-configured client-to-server port forwarding rule on 0.0.0.0:2222. The listening address "
       "is already in use."},
      {"32 code 5", [&] { return R<SrvSideC2SAddFailedLog>([&](auto& e) { rule(e, u""); e.m_errorCode = 5; }); },
       "Failed to add server-configured client-to-server port forwarding rule on 0.0.0.0:2222. [Unrecognized error "
       "code]."},
      {"33 hostile rule", [&] { return R<SrvSideC2SCanceledLog>([&](auto& e) { rule(e, u"a\nb"); }); },
       "Removed server-configured client-to-server port forwarding rule on 0.0.0.0:2222. Server rule description: "
       "\"a b\"."},
      {"41", [] { return R<AuthAgentOpenReceivedLog>(); },
       "Received channel open request for authentication agent forwarding."},
      {"42", [] { return R<AuthAgentOpenFailedLog>([](auto& e) { e.m_error = TextError("no agent"); }); },
       "Failed to open channel for authentication agent forwarding: no agent."},
      {"43 PuTTY", [] { return R<AuthAgentOpenedLog>([](auto& e) { e.m_agent = new AuthAgent::Agent; e.m_agent->m_agentType = 1; }); },
       "Opened channel for PuTTY agent forwarding."},
      {"44 OpenSSH", [] { return R<AuthAgentClosedLog>([](auto& e) { e.m_agent = new AuthAgent::Agent; e.m_bytesSent = 5; }); },
       "Closed channel for OpenSSH agent forwarding. Bytes sent: 5, received: 0."},
      {"51", [&] { return R<ProxyAcceptedLog>([&](auto& e) { e.m_listeningAddress = Addr(u"127.0.0.1", 1080); e.m_client = Ep(u"127.0.0.1", 40000, u"me"); }); },
       "Accepted new proxy connection from 127.0.0.1:40000 (me) on 127.0.0.1:1080."},
      {"52", [&] { return R<ProxyDecodeFailedLog>([&](auto& e) { e.m_listeningAddress = Addr(u"127.0.0.1", 1080); e.m_client = Ep(u"127.0.0.1", 40000); e.m_reason = 2; e.m_error = TextError("bad"); }); },
       "Failed to decode proxy request from 127.0.0.1:40000 on 127.0.0.1:1080. Failed to decode a received proxy "
       "request: bad."},
      {"52 odd", [&] { return R<ProxyDecodeFailedLog>([&](auto& e) { e.m_listeningAddress = Addr(u"127.0.0.1", 1080); e.m_client = Ep(u"127.0.0.1", 40000); e.m_reason = 3; }); },
       "Failed to decode proxy request from 127.0.0.1:40000 on 127.0.0.1:1080. [Unrecognized error code]."},
      {"53", [&] { return R<ProxyConnectStartedLog>([&](auto& e) { e.m_listeningAddress = Addr(u"127.0.0.1", 1080); e.m_client = Ep(u"127.0.0.1", 40000); e.m_proxyType = 3; e.m_requested = Ep(u"192.168.1.2", 443, u"x.example"); }); },
       "Started HTTP CONNECT" + from + " to connect to 192.168.1.2:443 (x.example)."},
      {"54", [&] { return R<ProxyBindFailedLog>([&](auto& e) { proxy(e, 1); e.m_errorCode = 5; }); },
       "Failed to setup SOCKSv4" + from + " to accept connection from 0.0.0.0:0 (ftp.example). The SSH server rejected "
       "one or more server-to-client forwarding requests."},
      {"55", [&] { return R<ProxyBindStartedLog>([&](auto& e) { proxy(e, 2); }); },
       "Started SOCKSv5" + from + " to accept connection from 0.0.0.0:0 (ftp.example) on 203.0.113.1:5000 via "
       "203.0.113.9:22."},
      {"56 reason 0 with error", [&] { return R<ProxyBindAbortedLog>([&](auto& e) { proxy(e, 2); e.m_error = TextError("eof"); }, true); },
       "Jump proxy: Aborted SOCKSv5" + from + " to accept connection from 0.0.0.0:0 (ftp.example) on "
       "203.0.113.1:5000 via 203.0.113.9:22. Connection ended before a server-side channel open request was "
       "received.: eof."},
      {"56 odd", [&] { return R<ProxyBindAbortedLog>([&](auto& e) { proxy(e, 9); e.m_reason = 3; }); },
       "Aborted [unrecognized type]" + from + " to accept connection from 0.0.0.0:0 (ftp.example) on "
       "203.0.113.1:5000 via 203.0.113.9:22. [Unrecognized error code]."},
  };
  // A mismatch does not end the loop, so one run shows each text that differs.
  for (const Row& r : rows) EXPECT_EQ(r.render(), r.text) << r.name;
}
