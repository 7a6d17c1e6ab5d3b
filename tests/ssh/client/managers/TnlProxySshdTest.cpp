// The tunnel manager's local proxy server on a connection to a real sshd:
// curl (SOCKS4, SOCKS4A, SOCKS5, SOCKS5 with host names, HTTP CONNECT) and
// netcat fetch a file from a python3 web server behind sshd; scripted
// clients read the replies byte by byte: success, sshd's PermitOpen
// refusal, a closed port, and requests the proxy refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "ssh/client/managers/tnl/TnlProxyProtocol.h"
#include "tests/net/PosixPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ProxyTestClient.h"
#include "tests/ssh/client/managers/TnlSession.h"

using namespace tnltest;
using proxytest::ReadFor;

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string Be16(uint16_t v) { return B({v >> 8, v & 0xFF}); }

RefPtr<Tunnel::ProxySettings> ProxyAt(const char16_t* public1 = nullptr, const char16_t* public2 = nullptr) {
  RefPtr<Tunnel::ProxySettings> s(new Tunnel::ProxySettings);
  s->listenAddress = Loopback(0);
  if (public1) s->serverPublicAddresses[0].FromText(public1, 0);
  if (public2) s->serverPublicAddresses[1].FromText(public2, 0);
  return s;
}

// Sends the request and reads the reply: `want` bytes, or what came until
// the proxy closed; a refusal is then expected to close the connection.
struct Reply {
  std::string bytes;
  bool closed = false;
};
Reply Ask(uint16_t proxy, const std::string& request, uint64_t want, bool refusal = true) {
  Reply r;
  const int fd = posixpeer::ConnectLoopback(proxy);
  if (fd < 0) return r;
  posixpeer::WriteAll(fd, request);
  r.bytes = ReadFor(fd, want, 15000, &r.closed);
  if (!r.closed && refusal) ReadFor(fd, 1, 15000, &r.closed);
  posixpeer::Close(fd);
  return r;
}

std::string Socks5Connect(uint16_t port) { return B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + Be16(port); }
std::string Socks4Connect(uint16_t port) { return B({4, 1}) + Be16(port) + B({127, 0, 0, 1, 0}); }
std::string HttpConnect(uint16_t port) {
  return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class TnlProxySshd : public TnlSshd {
 protected:
  void SetUp() override {
    TnlSshd::SetUp();
    std::mt19937 rng(60);
    m_file.resize(3 << 20);
    for (char& c : m_file) c = static_cast<char>(rng());
    m_web = m_dir + "/web";
    std::system(("mkdir -p " + m_web).c_str());
    std::ofstream(m_web + "/file.bin", std::ios::binary) << m_file;
  }
  std::string m_file;
  std::string m_web;
};

}  // namespace

TEST_F(TnlProxySshd, ClientsFetchThroughTheProxy) {
  for (const char* p : {"curl", "nc", "python3"})
    if (!posixpeer::HaveProgram(p)) KRO_PEER_MISSING(std::string(p) + " is missing");
  proxytest::HttpServer web(m_web);
  if (!web.started) KRO_PEER_MISSING("python3 -m http.server did not start");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::Result> enable = m.EnableProxy(ProxyAt(u"192.0.2.10", u"2001:db8::10"));
    ASSERT_EQ(Wait(enable), Tunnel::Done) << N(enable->GetErrorInfo().Describe().AsSeq());
    const uint16_t proxy = enable->GetValue();
    ASSERT_NE(proxy, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/file.bin";
    const std::string byName = "http://localhost:" + std::to_string(web.port) + "/file.bin";
    const std::string at = "127.0.0.1:" + std::to_string(proxy);
    const std::string curl = "curl -sS --max-time 60 --noproxy '' ";
    struct Client {
      const char* name;
      std::string command;
    };
    const Client clients[] = {
        {"socks4", curl + "--socks4 " + at + " " + url},
        {"socks4a", curl + "--socks4a " + at + " " + byName},
        {"socks5", curl + "--socks5 " + at + " " + url},
        {"socks5-hostname", curl + "--socks5-hostname " + at + " " + byName},
        {"http proxy tunnel", curl + "-p -x http://" + at + " " + url},
    };
    for (const Client& c : clients) {
      SCOPED_TRACE(c.name);
      std::string body;
      EXPECT_EQ(proxytest::Run(c.command, &body), 0);
      EXPECT_TRUE(body == m_file) << body.size() << " bytes";
    }
    // netcat: an HTTP/1.0 request by hand through each of its proxy kinds.
    for (const char* kind : {"4", "5", "connect"}) {
      SCOPED_TRACE(kind);
      std::string out;
      const std::string cmd = "printf 'GET /file.bin HTTP/1.0\\r\\n\\r\\n' | timeout 60 nc -N -X " +
                              std::string(kind) + " -x " + at + " 127.0.0.1 " + std::to_string(web.port);
      proxytest::Run(cmd, &out);
      const size_t body = out.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << out.substr(0, 200);
      // nc's HTTP CONNECT mode strips the proxy's reply; the rest is the
      // web server's answer.
      EXPECT_TRUE(out.compare(body + 4, std::string::npos, m_file) == 0) << out.size();
      EXPECT_NE(out.find("200 OK"), std::string::npos);
    }

    // The success replies name the server's public address of the
    // target's family and a port that names no socket.
    Reply r5 = Ask(proxy, Socks5Connect(web.port), 12, false);
    ASSERT_GE(r5.bytes.size(), 12u);
    EXPECT_EQ(r5.bytes.substr(0, 8), B({5, 0, 5, 0, 0, 1, 192, 0}));
    EXPECT_EQ(r5.bytes.substr(8, 2), B({2, 10}));
    EXPECT_GE(uint16_t(uint8_t(r5.bytes[10])) << 8 | uint8_t(r5.bytes[11]), 1024);
    Reply r4 = Ask(proxy, Socks4Connect(web.port), 8, false);
    EXPECT_EQ(r4.bytes.substr(0, 2), B({0, 90}));
    EXPECT_EQ(r4.bytes.substr(4, 4), B({192, 0, 2, 10}));
    Reply rh = Ask(proxy, "CONNECT 127.0.0.1:" + std::to_string(web.port) + " HTTP/1.0\r\n\r\n", 19, false);
    EXPECT_EQ(rh.bytes, "HTTP/1.0 200 OK\r\n\r\n");

    // The request's data sent along with the request reaches the target
    // first; the server's end of stream reaches the client.
    {
      const int fd = posixpeer::ConnectLoopback(proxy);
      ASSERT_GE(fd, 0);
      posixpeer::WriteAll(fd, Socks5Connect(web.port) + "GET /file.bin HTTP/1.0\r\n\r\n");
      bool ended = false;
      const std::string got = ReadFor(fd, 64u << 20, 20000, &ended);
      posixpeer::Close(fd);
      EXPECT_TRUE(ended);
      ASSERT_GE(got.size(), 12u);
      EXPECT_EQ(got.substr(0, 4), B({5, 0, 5, 0}));
      const size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_TRUE(got.compare(body + 4, std::string::npos, m_file) == 0) << got.size();
    }

    // A port nobody listens on: the server's connect fails.
    const uint16_t closed = sshdpeer::FreePort();
    EXPECT_EQ(Ask(proxy, Socks5Connect(closed), 12).bytes, B({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(proxy, Socks4Connect(closed), 8).bytes, B({0, 91, 0, 0, 0, 0, 0, 0}));
    Reply hClosed = Ask(proxy, HttpConnect(closed), 100);
    EXPECT_EQ(hClosed.bytes, "HTTP/1.1 503 Host Unreachable\r\n\r\n");
    EXPECT_TRUE(hClosed.closed);

    // What the proxy refuses closes that connection alone.
    struct Refusal {
      std::string request;
      std::string reply;
    };
    const Refusal refusals[] = {
        {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", ""},
        {B({4, 3, 0, 80, 127, 0, 0, 1, 0}), ""},
        {B({5, 1, 2}), B({5, 255})},
        {B({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), B({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {B({5, 1, 0, 5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}), B({5, 0})},
        {B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(300, 'h'), ""},
        {"CONNECT " + std::string(300, 'h'), ""},
    };
    for (const Refusal& f : refusals) {
      SCOPED_TRACE(f.request.substr(0, 20));
      Reply r = Ask(proxy, f.request, 64);
      EXPECT_EQ(r.bytes, f.reply);
      EXPECT_TRUE(r.closed);
    }
    // The proxy still serves.
    EXPECT_EQ(Ask(proxy, Socks4Connect(web.port), 8, false).bytes.substr(0, 2), B({0, 90}));

    // Enabling again at the port it got keeps the listener.
    RefPtr<Tunnel::ProxySettings> again = ProxyAt(u"192.0.2.11");
    again->listenAddress = Loopback(proxy);
    RefPtr<Tunnel::Result> same = m.EnableProxy(again);
    EXPECT_EQ(Wait(same), Tunnel::Done);
    EXPECT_EQ(same->GetValue(), proxy);
    EXPECT_EQ(Ask(proxy, Socks4Connect(web.port), 8, false).bytes.substr(4, 4), B({192, 0, 2, 11}));

    EXPECT_EQ(Wait(m.DisableProxy()), Tunnel::Done);
    EXPECT_EQ(Wait(m.DisableProxy()), Tunnel::NotEnabled);
    EXPECT_FALSE(Listening(proxy));
  });
  EXPECT_EQ(m_errors, "");
  const std::string texts = m_events->Texts();
  EXPECT_GE(m_events->Count(51), 20) << texts;
  EXPECT_GE(m_events->Count(53), 14) << texts;
  EXPECT_EQ(m_events->Count(52), 7) << texts;
  EXPECT_NE(texts.find("The client sent a host name that is not valid UTF-8"), std::string::npos) << texts;
}

TEST_F(TnlProxySshd, PermitOpenRefusalAndPublicNameLookup) {
  proxytest::HttpServer web(m_web);
  if (!web.started) KRO_PEER_MISSING("python3 -m http.server did not start");
  if (!StartSshd("PermitOpen 127.0.0.1:" + std::to_string(web.port) + "\n")) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) {
    // The public address given by name is looked up before clients are
    // served: "localhost" has the loopback address.
    RefPtr<Tunnel::Result> enable = m.EnableProxy(ProxyAt(u"localhost"));
    ASSERT_EQ(Wait(enable), Tunnel::Done);
    const uint16_t proxy = enable->GetValue();
    EXPECT_EQ(Ask(proxy, Socks4Connect(web.port), 8, false).bytes.substr(4), B({127, 0, 0, 1}));
    const uint16_t other = m_sshd->Port();
    EXPECT_EQ(Ask(proxy, Socks5Connect(other), 12).bytes, B({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(proxy, Socks4Connect(other), 8).bytes, B({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(proxy, HttpConnect(other), 100).bytes, "HTTP/1.1 403 Connection Not Allowed By Ruleset\r\n\r\n");
    // The listener is busy elsewhere: the address is unavailable and the
    // old one stays.
    RefPtr<Tunnel::ProxySettings> busy = ProxyAt();
    busy->listenAddress = Loopback(web.port);
    RefPtr<Tunnel::Result> r = m.EnableProxy(busy);
    EXPECT_EQ(Wait(r), Tunnel::AddressUnavailable);
    EXPECT_TRUE(Listening(proxy));
  });
  EXPECT_EQ(m_errors, "");
}

// The same clients and requests against dante-server (SOCKS4, SOCKS5, a
// block rule in PermitOpen's place) and tinyproxy (HTTP CONNECT, ConnectPort
// in its place): the same bytes come through, and a refusal by rule gives
// the same codes. A closed port is where the codes part: this proxy only
// learns that the server's connect failed (SOCKS5 4), where dante says
// connection refused (5).
TEST_F(TnlProxySshd, SameCodesAsDanteAndTinyproxy) {
  for (const char* p : {"curl", "nc", "python3", "danted", "tinyproxy"})
    if (!posixpeer::HaveProgram(p)) KRO_PEER_MISSING(std::string(p) + " is missing");
  proxytest::HttpServer web(m_web);
  if (!web.started) KRO_PEER_MISSING("python3 -m http.server did not start");
  if (!StartSshd("PermitOpen 127.0.0.1:" + std::to_string(web.port) + "\n")) KRO_PEER_MISSING(m_sshd->Why());
  // The target refused by rule listens (sshd itself): only the rule refuses it.
  const uint16_t ruled = m_sshd->Port();
  proxypeers::Dante dante("socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(ruled) + " }\n");
  if (!dante.started) KRO_PEER_MISSING("danted did not start here");
  struct Tinyproxy : proxypeers::Peer {
    uint16_t port = nettest::ClosedPort();
    std::string conf = proxypeers::TempFile("tinyproxy.conf");
    bool started = false;
    explicit Tinyproxy(uint16_t allowed) {
      std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "ConnectPort " << allowed << "\nLogLevel Critical\nMaxClients 10\n";
      const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
      pid = posixpeer::Spawn(argv);
      started = posixpeer::WaitListening(port, 60000);
    }
    ~Tinyproxy() { std::remove(conf.c_str()); }
  } tiny(web.port);
  if (!tiny.started) KRO_PEER_MISSING("tinyproxy did not start here");
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::Result> enable = m.EnableProxy(ProxyAt(u"127.0.0.1"));
    ASSERT_EQ(Wait(enable), Tunnel::Done);
    const uint16_t ours = enable->GetValue();
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/file.bin";
    const std::string curl = "curl -sS --max-time 60 --noproxy '' ";
    auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    struct Kind {
      const char* curlOption;
      const char* ncKind;
      bool socks;
    };
    const Kind kinds[] = {{"--socks4 ", "4", true}, {"--socks5 ", "5", true}, {"-p -x http://", "connect", false}};
    for (const Kind& k : kinds) {
      for (const uint16_t proxy : {ours, k.socks ? dante.port : tiny.port}) {
        SCOPED_TRACE(std::string(k.ncKind) + " via " + std::to_string(proxy));
        std::string body;
        EXPECT_EQ(proxytest::Run(curl + k.curlOption + at(proxy) + " " + url, &body), 0);
        EXPECT_TRUE(body == m_file) << body.size() << " bytes";
        // Without -N: tinyproxy ends the tunnel on the client's half-close.
        std::string out;
        proxytest::Run("printf 'GET /file.bin HTTP/1.0\\r\\n\\r\\n' | timeout 60 nc -X " + std::string(k.ncKind) +
                           " -x " + at(proxy) + " 127.0.0.1 " + std::to_string(web.port),
                       &out);
        const size_t head = out.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << out.substr(0, 200);
        EXPECT_TRUE(out.compare(head + 4, std::string::npos, m_file) == 0) << out.size();
      }
    }

    // Refused by rule: sshd's PermitOpen here, dante's block rule and
    // tinyproxy's ConnectPort there.
    auto socks5Code = [&](uint16_t proxy, uint16_t port) {
      const std::string r = Ask(proxy, Socks5Connect(port), 12).bytes;
      return r.size() >= 4 ? int(uint8_t(r[3])) : -1;
    };
    auto socks4Code = [&](uint16_t proxy, uint16_t port) {
      const std::string r = Ask(proxy, Socks4Connect(port), 8).bytes;
      return r.size() >= 2 ? int(uint8_t(r[1])) : -1;
    };
    auto httpStatus = [&](uint16_t proxy, uint16_t port) {
      const std::string r = Ask(proxy, HttpConnect(port), 4096).bytes;
      return r.size() >= 12 ? r.substr(9, 3) : r;
    };
    EXPECT_EQ(socks5Code(ours, ruled), 2);
    EXPECT_EQ(socks5Code(dante.port, ruled), 2);
    EXPECT_EQ(socks4Code(ours, ruled), 91);
    EXPECT_EQ(socks4Code(dante.port, ruled), 91);
    EXPECT_EQ(httpStatus(ours, ruled), "403");
    EXPECT_EQ(httpStatus(tiny.port, ruled), "403");
    // A closed port (this proxy's own codes for it are checked without
    // PermitOpen above: 91, 4, "503"): dante's SOCKS4 refusal is the same,
    // its SOCKS5 code names the refused connection, which this proxy cannot
    // tell from other connect failures.
    const uint16_t closed = sshdpeer::FreePort();
    EXPECT_EQ(socks4Code(dante.port, closed), 91);
    EXPECT_EQ(socks5Code(dante.port, closed), 5);
  });
  EXPECT_EQ(m_errors, "");
}

// SOCKS BIND, as a scripted client sends it (no common client does): the
// first reply names the public address and the port sshd listens on; the
// named peer connecting there gets the second reply and the stream (with
// what the application sent while waiting first); another peer is refused
// and the forwarding cancelled; without a peer the time-out ends it.
TEST_F(TnlProxySshd, SocksBind) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) {
    // While peers come, the wait for the server's channel is far longer
    // than any busy machine takes to pass a connection on; only the case
    // where nobody comes waits for the time-out, set short below.
    RefPtr<Tunnel::ProxySettings> settings = ProxyAt(u"127.0.0.1");
    settings->bindTimeout = 120;
    settings->bindAttempts = 2;
    RefPtr<Tunnel::Result> enable = m.EnableProxy(settings);
    ASSERT_EQ(Wait(enable), Tunnel::Done);
    const uint16_t proxy = enable->GetValue();
    const std::string bindLoopback = B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0});

    // The named peer.
    {
      const int app = posixpeer::ConnectLoopback(proxy);
      ASSERT_GE(app, 0);
      posixpeer::WriteAll(app, bindLoopback + "early");
      const std::string first = ReadFor(app, 12, 20000);
      ASSERT_EQ(first.size(), 12u);
      EXPECT_EQ(first.substr(0, 8), B({5, 0, 5, 0, 0, 1, 127, 0}));
      EXPECT_EQ(first.substr(8, 2), B({0, 1}));
      const uint16_t port = uint16_t(uint8_t(first[10])) << 8 | uint8_t(first[11]);
      const int peer = posixpeer::ConnectLoopback(port);
      ASSERT_GE(peer, 0);
      const std::string second = ReadFor(app, 10, 20000);
      EXPECT_EQ(second.substr(0, 8), B({5, 0, 0, 1, 127, 0, 0, 1}));
      EXPECT_EQ(ReadFor(peer, 5, 20000), "early");
      posixpeer::WriteAll(peer, "hello");
      EXPECT_EQ(ReadFor(app, 5, 20000), "hello");
      posixpeer::WriteAll(app, "world");
      EXPECT_EQ(ReadFor(peer, 5, 20000), "world");
      posixpeer::Close(peer);
      bool ended = false;
      ReadFor(app, 1, 20000, &ended);
      EXPECT_TRUE(ended);
      posixpeer::Close(app);
      // The forwarding went with the connection.
      EXPECT_FALSE(tcppeers::WaitListeningQuietly(port, 200));
    }
    // Another peer than the one named.
    {
      const int app = posixpeer::ConnectLoopback(proxy);
      posixpeer::WriteAll(app, B({4, 2, 0, 0, 10, 9, 9, 9, 0}));
      const std::string first = ReadFor(app, 8, 20000);
      ASSERT_EQ(first.size(), 8u);
      EXPECT_EQ(first.substr(0, 2), B({0, 90}));
      const uint16_t port = uint16_t(uint8_t(first[2])) << 8 | uint8_t(first[3]);
      const int peer = posixpeer::ConnectLoopback(port);
      bool peerEnded = false;
      ReadFor(peer, 1, 20000, &peerEnded);
      EXPECT_TRUE(peerEnded);
      bool appEnded = false;
      EXPECT_EQ(ReadFor(app, 8, 20000, &appEnded), B({0, 91, 0, 0, 0, 0, 0, 0}));
      posixpeer::Close(peer);
      posixpeer::Close(app);
      EXPECT_FALSE(tcppeers::WaitListeningQuietly(port, 200));
    }
    // Nobody comes: the time-out closes the connection after one reply.
    {
      RefPtr<Tunnel::ProxySettings> quick = ProxyAt(u"127.0.0.1");
      quick->bindTimeout = 3;
      quick->bindAttempts = 2;
      quick->listenAddress = Loopback(proxy);
      ASSERT_EQ(Wait(m.EnableProxy(quick)), Tunnel::Done);
      Reply r = Ask(proxy, bindLoopback, 64);
      EXPECT_EQ(r.bytes.size(), 12u);
      EXPECT_TRUE(r.closed);
    }
    // No public IPv4 address for SOCKS4; none at all for SOCKS5.
    RefPtr<Tunnel::ProxySettings> v6only = ProxyAt(u"2001:db8::7");
    v6only->listenAddress = Loopback(proxy);
    ASSERT_EQ(Wait(m.EnableProxy(v6only)), Tunnel::Done);
    EXPECT_EQ(Ask(proxy, B({4, 2, 0, 0, 127, 0, 0, 1, 0}), 64).bytes, B({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(proxy, bindLoopback, 64).bytes, B({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    RefPtr<Tunnel::ProxySettings> none = ProxyAt();
    none->listenAddress = Loopback(proxy);
    ASSERT_EQ(Wait(m.EnableProxy(none)), Tunnel::Done);
    EXPECT_EQ(Ask(proxy, bindLoopback, 64).bytes, B({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  });
  EXPECT_EQ(m_errors, "");
  const std::string texts = m_events->Texts();
  EXPECT_EQ(m_events->Count(55), 3) << texts;
  EXPECT_EQ(m_events->Count(54), 3) << texts;
  EXPECT_EQ(m_events->Count(56), 1) << texts;
  EXPECT_NE(texts.find("Failed to receive server-side channel open request in a reasonable time"), std::string::npos)
      << texts;
  EXPECT_NE(texts.find("No SSH server public IPv4 address present in proxy settings"), std::string::npos) << texts;
}
