// The proxy connector: direct connections, SOCKS4(a), SOCKS5 and HTTP
// CONNECT against a scripted proxy (replies split byte by byte, data after
// the reply, every malformed reply, oversized heads, refused targets and
// names that must never reach a proxy), and against real proxies on the
// test's own loopback ports (microsocks, dante, tinyproxy).
#include "net/StrellProxyConnector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/NetGraphSupport.h"
#include "tests/net/PosixPeer.h"
#include "tests/net/PrivateHosts.h"
#include "tests/net/ProxyPeers.h"

using namespace nettest;
using namespace proxypeers;

namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give table indexes of 0 to 15; a
  // signed char would shift to a negative index.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program started for one test and stopped with it.
// The scripted proxy, one process for a list of scenarios: connection n
// is served by scenario n; Log(n) is what it read.
struct Scripted : Peer {
  // Holds the script, the port file and one log per connection, named by the connection's number.
  // The constructor makes it and the destructor removes it.
  std::string dir = TempFile("scripted");
  uint16_t port = 0;
  explicit Scripted(const std::vector<std::vector<std::string>>& scenarios) {
    mkdir(dir.c_str(), 0700);
    {
      // The inner block closes the stream, so the whole script is on disk before the proxy is
      // started. Each scenario is one line with its steps separated by blanks, so a step must not
      // contain a blank; replies are therefore written in hex.
      std::ofstream script(dir + "/script");
      for (const auto& steps : scenarios) {
        for (const auto& step : steps) script << step << ' ';
        script << '\n';
      }
    }
    const std::string tool = std::string(KRO_SOURCE_DIR) + "/tests/net/scripted_proxy.py";
    const std::string portFile = dir + "/port", script = dir + "/script";
    const char* argv[] = {"/usr/bin/python3", tool.c_str(), portFile.c_str(), dir.c_str(), script.c_str(), nullptr};
    pid = posixpeer::Spawn(argv);
    // The proxy chooses its port and reports it through the file. The wait is at most 3000 times
    // 10 ms, about 30 s; after that port stays 0, which the tests check before they use it.
    for (int i = 0; i < 3000 && port == 0; ++i) {
      const std::string p = ReadFile(portFile);
      if (!p.empty()) {
        port = static_cast<uint16_t>(std::stoi(p));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Scripted() { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Waits up to about 10 s for the log to appear, because the proxy is a separate process and may
  // lag behind the connector. If it does not appear the result is an empty string, which then
  // fails the comparison in the test.
  std::string Log(size_t n) {
    const std::string path = dir + "/" + std::to_string(n);
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadFile(path);
  }
};

// Builds the request that RunProxy delivers. The tests pass 0 for a direct connection, 1 for
// SOCKS4(a), 2 for SOCKS5 and 3 for HTTP CONNECT. The proxy is always on 127.0.0.1. With
// resolveLocally false a host name is left for the proxy to look up.
RefPtr<QtConnectProxy> Request(uint32_t type, const std::string& host, uint16_t port, uint16_t proxyPort,
                               bool resolveLocally = false, const char* user = nullptr, const char* pass = nullptr,
                               uint8_t preferredIpVersion = 1) {
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Str(host).Get());
  c->m_port = port;
  c->m_preferredIPversion = preferredIpVersion;
  RefPtr<QtConnectProxy> r(new QtConnectProxy);
  r->m_connect = RefPtrConst<QtConnect>(c.Get());
  r->m_proxyType = static_cast<ProxyType>(type);
  r->m_resolveLocally = resolveLocally;
  r->m_proxyHost = RefPtrConst<QtStr>(Str("127.0.0.1").Get());
  r->m_proxyPort = proxyPort;
  // Null and "" differ: null leaves the user name unset, while "" sets an empty one, which
  // CredentialsOnTheWire expects to see on the wire as a length of 0.
  if (user) r->m_proxyUser = RefPtrConst<QtStr>(Str(user).Get());
  if (pass) {
    RefPtr<QtCrypt> crypt(new QtCrypt);
    // For "" the QtCrypt object is attached but gets no plain text. The "socks5 auth without
    // password" case uses this and expects the error about a missing password.
    if (*pass) crypt->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(pass), std::strlen(pass)), u"test");
    r->m_proxyPass = RefPtrConst<QtCrypt>(crypt.Get());
  }
  return r;
}

// What one run of RunProxy gave back. The fields after got are filled from it once the run is
// over, so a test can look at the plain values or pick single quanta out of got.
struct Outcome {
  // These references keep the connection alive. A test that wants the proxy to see the close
  // before it reads the log clears this vector first.
  std::vector<RefPtr<Quantum>> got;
  std::string data;
  bool eof = false;
  std::string error;
  ErrCls cls = ErrCls::Strell;
  // Starts at all ones because 0 is a code some cases expect; a run without an error can then not
  // pass for one with code 0.
  uint64_t code = ~uint64_t(0);
  std::vector<std::string> statuses;
  std::string successHost;
  uint16_t successPort = 0;
};

// Runs the connector for the request; the user sends "ping" before the
// handshake is done, and its end of stream once `expect` has come back
// (proxies tend to close both ways at a client's end of stream).
Outcome RunProxy(const RefPtr<QtConnectProxy>& request, bool userSends = true, const std::string& expect = "ping") {
  // The callbacks share these two by reference, so both are declared outside RunGraph and outlive
  // the run.
  std::string seen;
  bool eofSent = false;
  Outcome o;
  o.got = RunGraph(
      [&](NetRoot& self) {
        auto* p = new StrellProxyConnector;
        StrellLinks links;
        links.Add(&self.bytesOut, &p->m_inData);
        links.Add(&self.eofOut, &p->m_inEof);
        links.Add(&p->m_outConnected, &self.connIn);
        links.Add(&p->m_outStatus, &self.strIn);
        links.Add(&p->m_outSuccess, &self.succIn);
        links.Add(&p->m_outData, &self.bytesIn);
        links.Add(&p->m_outEof, &self.eofIn);
        // The reader and writer stay only while their ends are watched.
        links.Add(&p->m_outReaderExit, &self.errIn);
        links.Add(&p->m_outWriterExit, &self.errIn);
        self.Child(u"proxy", p, links);
        // The links are made before the request is delivered, so that whatever the connector sends
        // in answer already has somewhere to go.
        self.GetController()->Deliver(&p->m_inConnectProxy, RefPtr<Quantum>(request.Get()));
      },
      [&](NetRoot& self) {
        if (!userSends) return;
        self.PutQuantum(self.bytesOut, Bytes("ping"));
      },
      [&](NetRoot& self, const RefPtr<Quantum>& q) {
        if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) seen += TextOf(*b.Get());
        // The lengths are compared, not the texts; a wrong answer of the right length still ends
        // the run and is caught by the test's check of data. With an empty expect the first
        // quantum of any kind triggers the end of stream. eofSent keeps it from being sent twice.
        if (userSends && !eofSent && seen.size() >= expect.size()) {
          eofSent = true;
          self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
        }
      });
  for (const auto& q : o.got) {
    if (RefPtr<QtBytes> b = q.DynCast<QtBytes>()) o.data += TextOf(*b.Get());
    if (q.DynCast<QtEof>()) o.eof = true;
    if (RefPtr<QtError> e = q.DynCast<QtError>()) {
      // Only the first error is kept: errors of the reader and writer exits arrive on the same
      // input and must not replace the one that ended the handshake.
      if (o.error.empty()) {
        o.error = Narrow(e->m_desc->AsSeq());
        o.cls = e->m_cls;
        o.code = e->m_code;
      }
    }
    // Status texts keep their order of arrival, which CheckRetries relies on when it compares them
    // one by one.
    if (RefPtr<QtStr> s = q.DynCast<QtStr>()) o.statuses.push_back(Narrow(s->AsSeq()));
    if (RefPtr<QtConnectProxySuccess> s = q.DynCast<QtConnectProxySuccess>()) {
      o.successHost = Narrow(s->m_targetHost->AsSeq());
      o.successPort = s->m_targetPort;
    }
  }
  return o;
}

// socat echoing on a loopback port: the target behind the proxies.
struct Echo : Peer {
  // A port with no listener is picked first and then given to socat, so the number is known
  // without asking the program.
  uint16_t port = ClosedPort();
  explicit Echo(const char* address = "127.0.0.1") {
    // fork lets one echo serve connection after connection; the tests against real proxies run
    // several requests through the same one. The address must be dotted IPv4, since WaitListening
    // parses it with inet_pton.
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=" + address + ",reuseaddr,fork";
    // timeout ends socat after 60 s even when the test program dies before it can stop it.
    const char* argv[] = {"timeout", "60", "socat", "-b4096", listen.c_str(), "PIPE", nullptr};
    pid = posixpeer::Spawn(argv);
    // Waits up to 5 s for the listener, so that the first connection of a test is not refused
    // merely because socat is still starting.
    posixpeer::WaitListening(port, 5000, address);
  }
};

TEST(ProxyConnector, DirectConnectionBypassesToTheTarget) {
  if (!posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("socat is not installed");
  Echo echo;
  // Type 0 with proxy port 0: the run can only succeed if the connector ignores the proxy's
  // address and goes straight to the target.
  Outcome o = RunProxy(Request(0, "127.0.0.1", echo.port, 0));
  EXPECT_EQ("", o.error);
  EXPECT_EQ("ping", o.data);
  EXPECT_TRUE(o.eof);
  EXPECT_EQ("127.0.0.1", o.successHost);
  EXPECT_EQ(echo.port, o.successPort);
  EXPECT_EQ(1u, Pick<QtConnected>(o.got).size());
}

// Replies arrive byte by byte, and the target's first bytes come in the
// same read as the end of the reply.
TEST(ProxyConnector, ScriptedHandshakes) {
  // Ten characters, which fixes the lengths in the cases. The SOCKS5 request is 4 + 1 + 10 + 2 =
  // 17 bytes, hence R17 and the length byte 0a. The SOCKS4a request is 8 bytes, an empty user id
  // with its NUL, the name and its NUL: 8 + 1 + 10 + 1 = 20, hence R20. Port 22 is 0016.
  const std::string name = "target.kro";
  const struct {
    const char* what;
    uint32_t type;
    std::vector<std::string> steps;
    std::string request;  // what the proxy must have read, hex
  } cases[] = {
      {"socks5", 2,
       {"R3", "S05", "P", "S00", "R17", "S05", "P", "S00", "P", "S0001", "P", "S7f00", "P", "S0001" "0016" + Hex("hello"), "H"},
       "050100" "05010003" "0a" + Hex(name) + "0016" + Hex("ping")},
      {"socks5 bound name of length 0", 2,
       {"R3", "S0500", "R17", "S0500000300" "0016" + Hex("hello"), "H"},
       "050100" "05010003" "0a" + Hex(name) + "0016" + Hex("ping")},
      {"socks4a", 1,
       {"R20", "S00", "P", "S5a", "P", "S000000000000" + Hex("hello"), "H"},
       "04010016" "00000001" "00" + Hex(name) + "00" + Hex("ping")},
      {"http", 3,
       {"RH", "S" + Hex("HTTP/1.1 200 Connection established\r\n"), "P", "S" + Hex("X-A: b\r\n\r\nhello"), "H"},
       Hex("CONNECT target.kro:22 HTTP/1.0\r\n\r\nping")},
      {"http, shortest status line", 3, {"RH", "S" + Hex("HTTP/1.0 204\r\n\r\nhello"), "H"},
       Hex("CONNECT target.kro:22 HTTP/1.0\r\n\r\nping")},
  };
  std::vector<std::vector<std::string>> scenarios;
  for (const auto& c : cases) scenarios.push_back(c.steps);
  Scripted proxy(scenarios);
  ASSERT_NE(0, proxy.port);
  // Counts connections in step with the cases. This holds because one run opens one connection; a
  // run that opened two would shift the logs of the cases after it.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target's "hello" is what comes back here, so the user's end of stream waits for those
    // five bytes and not for an echo of "ping".
    Outcome o = RunProxy(Request(c.type, name, 22, proxy.port), true, "hello");
    EXPECT_EQ("", o.error);
    EXPECT_EQ("hello", o.data);
    EXPECT_TRUE(o.eof);
    EXPECT_EQ(name, o.successHost);
    EXPECT_EQ(22, o.successPort);
    // The expected bytes end in "ping". The user's data was queued before the handshake was done,
    // and must reach the proxy after the complete request and not in the middle of it.
    EXPECT_EQ(c.request, proxy.Log(n++));
  }
}

// A name that does not resolve here goes to the proxy as a name, with no
// error or status text of the failed lookup.
TEST(ProxyConnector, FailedLocalLookupLeavesTheNameToTheProxy) {
  // One attempt of one second keeps the failing lookup short on a machine whose name server does
  // not answer. It has to be set before the resolver is first used for the name.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  // The .invalid domain is reserved and does not resolve. The name has 20 characters, so its
  // length byte is 14 in hex and the request is 4 + 1 + 20 + 2 = 27 bytes, as in R27.
  const std::string name = "no-such-host.invalid";
  Scripted proxy({{"R3", "S0500", "R27", "S0500000300" "0016" + Hex("hello"), "H"}});
  ASSERT_NE(0, proxy.port);
  // The true after the port asks for a local lookup first; the log below shows that the name
  // itself was sent once that failed.
  Outcome o = RunProxy(Request(2, name, 22, proxy.port, true), true, "hello");
  EXPECT_EQ("", o.error);
  EXPECT_TRUE(o.statuses.empty());
  EXPECT_EQ("hello", o.data);
  EXPECT_EQ(name, o.successHost);
  EXPECT_EQ("050100" "05010003" "14" + Hex(name) + "0016" + Hex("ping"), proxy.Log(0));
}

// Malformed, refused, truncated and oversized replies, and requests that
// must not be sent.
TEST(ProxyConnector, HostileAndMalformedReplies) {
  // Sent three times in the "http endless head" case. Two pieces make 60000 bytes, still under the
  // limit of 65536; the third passes it while the head is still without its end.
  const std::string big = "S" + Hex(std::string(30000, 'x'));
  const struct {
    const char* what;
    uint32_t type;
    // A std::string and not a C string, so that the case with a NUL can give its length of 10 and
    // keep the bytes behind the NUL.
    std::string host;
    // The R counts follow from "t.kro" with its 5 characters: SOCKS4a takes 8 + 1 + 5 + 1 = 15
    // bytes, SOCKS5 by name 4 + 1 + 5 + 2 = 12, and SOCKS5 by IPv4 address 4 + 4 + 2 = 10. The
    // hello is 3 bytes with one method offered and 4 with two; user "u" and password "p" make 5
    // bytes of credentials.
    std::vector<std::string> steps;
    ErrCls cls;
    // For the Strell class this is the connector's own number: in these rows 3 is data that ended
    // early, 4 an unexpected version, method or address type, 5 a failed negotiation or bad HTTP
    // reply, and 6 input that must not be sent. For the other classes it is the number the proxy
    // replied with, such as 91 or 407.
    uint64_t code;
    std::string text;
    // Rows that leave out the last two members get null for both, and Request then attaches no
    // credentials.
    const char* user = nullptr;
    const char* pass = nullptr;
  } cases[] = {
      {"socks4 version", 1, "t.kro", {"R15", "S015a000000000000", "H"}, ErrCls::Strell, 4,
       "StrellProxyConnector: SOCKS4 reply has unrecognized version (1)"},
      {"socks4 short", 1, "t.kro", {"R15", "S005a00", "C"}, ErrCls::Strell, 3,
       "StrellProxyConnector: end of data while waiting for SOCKS4 response"},
      {"socks4 rejected", 1, "t.kro", {"R15", "S005b000000000000", "H"}, ErrCls::Socks4, 91,
       "StrellProxyConnector: SOCKS4 request for 't.kro' rejected or failed"},
      {"socks4 unknown code", 1, "t.kro", {"R15", "S0063000000000000", "H"}, ErrCls::Socks4, 99,
       "StrellProxyConnector: SOCKS4 request for 't.kro' failed: unrecognized SOCKS4 reply code"},
      {"socks4 ipv6 literal", 1, "2001:db8::1", {"H"}, ErrCls::Strell, 0,
       "StrellProxyConnector: SOCKS4: no available IPv4 target addresses to connect to"},
      {"socks5 version", 2, "t.kro", {"R3", "S0400", "H"}, ErrCls::Strell, 4,
       "StrellProxyConnector: SOCKS5 reply has unrecognized version (4)"},
      {"socks5 auth without password", 2, "t.kro", {"R3", "S0502", "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Proxy authentication is being used and no proxy password has been specified", "u", ""},
      {"socks5 no method", 2, "t.kro", {"R3", "S05ff", "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: SOCKS5 method negotiation failed - no matching authentication method"},
      {"socks5 odd method", 2, "t.kro", {"R3", "S0507", "H"}, ErrCls::Strell, 4,
       "StrellProxyConnector: SOCKS5 method negotiation failed - unrecognized method presented by server"},
      {"socks5 auth reply version", 2, "t.kro", {"R4", "S0502", "R5", "S0200", "H"}, ErrCls::Strell, 4,
       "StrellProxyConnector: SOCKS5 authentication reply has unrecognized version (2)", "u", "p"},
      {"socks5 auth refused", 2, "t.kro", {"R4", "S0502", "R5", "S0101", "H"}, ErrCls::Socks5Auth, 1,
       "StrellProxyConnector: SOCKS5 proxy authentication failed with code 1", "u", "p"},
      {"socks5 hello cut", 2, "t.kro", {"R3", "S05", "C"}, ErrCls::Strell, 3,
       "StrellProxyConnector: end of data while waiting for SOCKS5 hello reply"},
      {"socks5 refused", 2, "t.kro", {"R3", "S0500", "R12", "S0505000100000000" "0000", "H"}, ErrCls::Socks5Conn, 5,
       "StrellProxyConnector: SOCKS5 connect request for 't.kro' failed: Connection refused"},
      {"socks5 ruleset", 2, "192.0.2.7", {"R3", "S0500", "R10", "S0502000100000000" "0000", "H"}, ErrCls::Socks5Conn, 2,
       "StrellProxyConnector: SOCKS5 connect request for '192.0.2.7' failed: Connection not allowed by ruleset"},
      {"socks5 address type", 2, "t.kro", {"R3", "S0500", "R12", "S0500000900", "H"}, ErrCls::Strell, 4,
       "StrellProxyConnector: SOCKS5 connect reply has unrecognized address type (9)"},
      {"socks5 bound address cut", 2, "t.kro", {"R3", "S0500", "R12", "S0500000400000000", "C"}, ErrCls::Strell, 3,
       "StrellProxyConnector: end of data while waiting for SOCKS5 connect reply data"},
      {"socks5 long name", 2, std::string(256, 'n'), {"R3", "S0500", "H"}, ErrCls::Strell, 6,
       "StrellProxyConnector: SOCKS5: the target host name is longer than 255 bytes"},
      {"socks5 long user", 2, "t.kro", {"R4", "S0502", "H"}, ErrCls::Strell, 6,
       "StrellProxyConnector: SOCKS5: the proxy user name is longer than 255 bytes", "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "p"},
      {"http too short", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 20\r\n"), "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Invalid HTTP response: status line too short"},
      {"http lower case", 3, "t.kro", {"RH", "S" + Hex("http/1.0 200 OK\r\n"), "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Invalid HTTP response: unrecognized protocol name"},
      {"http version", 3, "t.kro", {"RH", "S" + Hex("HTTP/2.0 200 OK\r\n"), "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Invalid HTTP response: unrecognized HTTP protocol version"},
      {"http status", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 2x0 OK\r\n"), "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Invalid HTTP response: status code not numeric"},
      {"http fourth digit", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 2000 OK\r\n"), "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: Invalid HTTP response: status code followed by unexpected character"},
      {"http 407", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), "H"}, ErrCls::Http, 407,
       "StrellProxyConnector: HTTP CONNECT request for 't.kro' failed: status 407, reason: Proxy Authentication Required"},
      {"http empty reason", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 502 \r\n"), "H"}, ErrCls::Http, 502,
       "StrellProxyConnector: HTTP CONNECT request for 't.kro' failed: status 502, reason: "},
      {"http no reason", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 502\r\n"), "H"}, ErrCls::Http, 502,
       "StrellProxyConnector: HTTP CONNECT request for 't.kro' failed: status 502"},
      {"http hostile reason", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 403 \x1b[2Jbad\x07\r\n"), "H"}, ErrCls::Http, 403,
       "StrellProxyConnector: HTTP CONNECT request for 't.kro' failed: status 403, reason: \xFD[2Jbad\xFD"},  // U+FFFD
      {"http bare line feeds", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 200 OK\n\n"), "C"}, ErrCls::Strell, 3,
       "StrellProxyConnector: end of data while waiting for HTTP response"},
      {"http endless head", 3, "t.kro", {"RH", "S" + Hex("HTTP/1.0 200 OK\r\nX: "), big, big, big, "H"}, ErrCls::Strell, 5,
       "StrellProxyConnector: the proxy's reply exceeds 65536 bytes"},
      {"http header injection", 3, "t.kro\r\nX-Injected: 1", {"H"}, ErrCls::Strell, 6,
       "StrellProxyConnector: The target host name contains a blank or control character; it is not sent to the proxy"},
      {"socks4a name with NUL", 1, std::string("t.kro\0evil", 10), {"H"}, ErrCls::Strell, 6,
       "StrellProxyConnector: The target host name contains a blank or control character; it is not sent to the proxy"},
      {"basic user with colon", 3, "t.kro", {"H"}, ErrCls::Strell, 6,
       "StrellProxyConnector: HTTP Basic: the proxy user name contains ':'", "a:b", "p"},
  };
  std::vector<std::vector<std::string>> scenarios;
  for (const auto& c : cases) scenarios.push_back(c.steps);
  // One process serves the whole table, so the scenarios must stay in the order of the cases.
  Scripted proxy(scenarios);
  ASSERT_NE(0, proxy.port);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The user sends nothing here, so the log holds only what the connector itself wrote during
    // the handshake.
    Outcome o = RunProxy(Request(c.type, c.host, 22, proxy.port, false, c.user, c.pass), false);
    EXPECT_EQ(c.text, o.error);
    EXPECT_EQ(c.cls, o.cls);
    EXPECT_EQ(c.code, o.code);
    // No byte of a failed handshake may be passed on to the user as if it came from the target.
    EXPECT_EQ("", o.data);
    o.got.clear();  // the connection closes with its last holder
    const std::string log = proxy.Log(n++);
    // A refused name never reaches the proxy.
    if (c.code == 6 && c.user == nullptr) {
      // The log is hex, so the start of the name is searched for as hex: "t.kro", or "nnnnn" for
      // the name of 256 letters. Code 6 with a user name set is about the credentials, and those
      // rows are left out.
      EXPECT_EQ(std::string::npos, log.find(Hex(c.host.substr(0, 5))));
    }
  }
}

// The credentials: SOCKS5 user name and password (RFC 1929), HTTP Basic.
TEST(ProxyConnector, CredentialsOnTheWire) {
  // Two scenarios for two runs: connection 0 is the SOCKS5 one and connection 1 the HTTP one. The
  // credentials message with an empty user and "pw" is 1 + 1 + 0 + 1 + 2 = 5 bytes, as in R5.
  Scripted proxy({{"R4", "S0502", "R5", "S0100", "R12", "S0500000100000000" "0000", "H"},
                  {"RH", "S" + Hex("HTTP/1.0 200 OK\r\n\r\n"), "H"}});
  {
    // Neither scenario sends data behind its reply, so expect is empty; waiting for an echo would
    // leave the user's end of stream unsent.
    Outcome o = RunProxy(Request(2, "t.kro", 22, proxy.port, false, "", "pw"), true, "");
    EXPECT_EQ("", o.error);
    o.got.clear();
    // Method 2 offered; an empty user name gives ULEN 0.
    EXPECT_EQ("05020002" "01" "00" "02" + Hex("pw") + "05010003" "05" + Hex("t.kro") + "0016" + Hex("ping"), proxy.Log(0));
  }
  {
    // An IPv6 literal needs brackets in the CONNECT line to set it apart from the port, while the
    // success message gives the host without them. The password has a two-byte UTF-8 character, so
    // the expected header also fixes which bytes are encoded.
    Outcome o = RunProxy(Request(3, "2001:db8::7", 2222, proxy.port, false, "user", "p\xc3\xa4ss"), true, "");
    EXPECT_EQ("", o.error);
    EXPECT_EQ("2001:db8::7", o.successHost);
    o.got.clear();
    EXPECT_EQ(Hex("CONNECT [2001:db8::7]:2222 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpww6Rzcw==\r\n\r\nping"), proxy.Log(1));
  }
}

// --- Real proxies ------------------------------------------------------

TEST(ProxyConnector, Microsocks) {
  if (!posixpeer::HaveProgram("microsocks") || !posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("microsocks or socat missing");
  Echo echo;
  Microsocks socks;
  ASSERT_TRUE(socks.started);
  const uint16_t port = socks.port;
  // The user and password must be the ones the Microsocks peer was started with; the wrong
  // password further down differs from this run in nothing else.
  Outcome ok = RunProxy(Request(2, "127.0.0.1", echo.port, port, false, "kro", "s3cret"));
  EXPECT_EQ("", ok.error);
  EXPECT_EQ("ping", ok.data);
  EXPECT_TRUE(ok.eof);
  // The name is not looked up here, so this run covers a request by name, and the run above one by
  // address.
  Outcome named = RunProxy(Request(2, "localhost", echo.port, port, false, "kro", "s3cret"));
  EXPECT_EQ("", named.error);
  EXPECT_EQ("ping", named.data);
  Outcome bad = RunProxy(Request(2, "127.0.0.1", echo.port, port, false, "kro", "wrong"));
  EXPECT_EQ(ErrCls::Socks5Auth, bad.cls);
  // Zero means success in the SOCKS5 password reply and any other value is a failure. The value is
  // the server's choice, so the expected text is built from the code that arrived.
  EXPECT_NE(0u, bad.code);
  EXPECT_EQ("StrellProxyConnector: SOCKS5 proxy authentication failed with code " + std::to_string(bad.code), bad.error);
}

TEST(ProxyConnector, DanteSocks4AndSocks5WithBlockRules) {
  if (!posixpeer::HaveProgram("danted") || !posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("dante-server or socat missing");
  Echo echo;
  // No listener is there either, but the block rule answers first. The SOCKS5 run shows the
  // difference: a rule gives code 2, a refused connection would give 5.
  const uint16_t blocked = ClosedPort();
  Dante dante("socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blocked) + " }\n");
  if (!dante.started) KRO_PEER_MISSING("danted did not start here");
  const uint16_t port = dante.port;
  Outcome s4 = RunProxy(Request(1, "127.0.0.1", echo.port, port));
  EXPECT_EQ("", s4.error);
  EXPECT_EQ("ping", s4.data);
  // With the local lookup dante is asked for an address and not for the name.
  Outcome s4a = RunProxy(Request(1, "localhost", echo.port, port, true));  // resolved here
  EXPECT_EQ("", s4a.error);
  EXPECT_EQ("ping", s4a.data);
  Outcome s5 = RunProxy(Request(2, "127.0.0.1", echo.port, port));
  EXPECT_EQ("", s5.error);
  EXPECT_EQ("ping", s5.data);
  Outcome b4 = RunProxy(Request(1, "127.0.0.1", blocked, port));
  EXPECT_EQ(ErrCls::Socks4, b4.cls);
  // SOCKS4 has no code of its own for a rule, so a blocked target looks like any other rejection:
  // 91.
  EXPECT_EQ(91u, b4.code);
  Outcome b5 = RunProxy(Request(2, "127.0.0.1", blocked, port));
  EXPECT_EQ(ErrCls::Socks5Conn, b5.cls);
  EXPECT_EQ(2u, b5.code);
  // A literal target is the only address: its refusal is final.
  EXPECT_TRUE(b4.statuses.empty());
  EXPECT_TRUE(b5.statuses.empty());
}

TEST(ProxyConnector, TinyproxyConnectAndBasicAuth) {
  if (!posixpeer::HaveProgram("tinyproxy") || !posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("tinyproxy or socat missing");
  Echo echo;
  Tinyproxy proxy;
  if (!proxy.started) KRO_PEER_MISSING("tinyproxy did not start here");
  const uint16_t port = proxy.port;
  Outcome ok = RunProxy(Request(3, "127.0.0.1", echo.port, port, false, "kro", "s3cret"));
  EXPECT_EQ("", ok.error);
  EXPECT_EQ("ping", ok.data);
  EXPECT_TRUE(ok.eof);
  // The same request without credentials. The 407 shows that the proxy really asks for them, so
  // the success above depended on the Basic header.
  Outcome denied = RunProxy(Request(3, "127.0.0.1", echo.port, port));
  EXPECT_EQ(ErrCls::Http, denied.cls);
  EXPECT_EQ(407u, denied.code);
  // The credentials are right but nothing listens at the target. tinyproxy reports its own failed
  // connection as 500, which must arrive with class Http and not as an error of the connector.
  Outcome refused = RunProxy(Request(3, "127.0.0.1", ClosedPort(), port, false, "kro", "s3cret"));
  EXPECT_EQ(ErrCls::Http, refused.cls);
  EXPECT_EQ(500u, refused.code);
}

// --- Retry over the addresses of a name ----------------------------------
//
// The names resolve here (m_resolveLocally) through a private hosts file
// (the test runs itself again in a mount namespace of its own, where the
// real proxies started outside are reached by their ports). A refused
// attempt gives one status text and a new connection to the proxy for the
// next address; the last refusal ends the connector with its own text,
// class and code.

constexpr const char* kRetryHosts =
    "127.0.0.1 two.kro.test\n127.0.0.2 two.kro.test\n"
    "127.0.0.1 mixed.kro.test\n::1 mixed.kro.test\n";

// One row of the retry tables: the request to make and what CheckRetries must see. The first
// refusals show up in statuses and the last one in error, so a row with two refused addresses has
// one status and one error.
struct RetryCase {
  const char* what;
  uint32_t type;
  const char* host;
  bool toEcho;  // the echo's port, else a port that is refused everywhere
  uint8_t preferred;
  // Texts end in "*" where only the beginning is fixed (a proxy's reason).
  std::vector<std::string> statuses;
  std::string error;  // "" for success through 127.0.0.2
  ErrCls cls;
  uint64_t code;
  // One more than the number of statuses in the rows here: each status stands for a refused
  // attempt that was followed by a new connection.
  size_t connections;  // to the proxy
};

// A star counts only as the last character. "status 500*" accepts a text that begins with "status
// 500" and goes on in any way, the exact end included; a shorter text does not match.
bool TextMatches(const std::string& expected, const std::string& actual) {
  if (!expected.empty() && expected.back() == '*') return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  return expected == actual;
}

// Runs in the child only, after RunOutside has returned false. The proxy and the echo belong to
// the parent's run, so their ports come in through the environment.
void CheckRetries(const std::vector<RetryCase>& cases, uint16_t proxyPort, const char* user, const char* pass) {
  // The parent must have put both ports into the environment: Env gives "" for a missing one and
  // stoi throws on that.
  const uint16_t echoPort = static_cast<uint16_t>(std::stoi(privatehosts::Env("KRO_TEST_ECHO_PORT")));
  const uint16_t refusedPort = static_cast<uint16_t>(std::stoi(privatehosts::Env("KRO_TEST_REFUSED_PORT")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The local lookup is what gives the connector a list of addresses to go through. Without it
    // the name would go to the proxy in a single attempt.
    Outcome o = RunProxy(Request(c.type, c.host, c.toEcho ? echoPort : refusedPort, proxyPort, true, user, pass, c.preferred));
    // An ASSERT and not an EXPECT, because the loop below uses the expected count to index the
    // actual texts. A mismatch leaves the function, and the remaining rows are not run.
    ASSERT_EQ(c.statuses.size(), o.statuses.size()) << (o.statuses.empty() ? o.error : o.statuses[0]);
    for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_TRUE(TextMatches(c.statuses[i], o.statuses[i])) << o.statuses[i];
    EXPECT_EQ(c.connections, Pick<QtConnected>(o.got).size());
    // Every connection goes to the proxy, the retries too.
    for (const auto& conn : Pick<QtConnected>(o.got)) {
      EXPECT_EQ("127.0.0.1", Narrow(conn->m_remoteHost->AsSeq()));
      EXPECT_EQ(proxyPort, conn->m_remotePort);
    }
    if (c.error.empty()) {
      EXPECT_EQ("", o.error);
      EXPECT_EQ("ping", o.data);
      EXPECT_EQ("127.0.0.2", o.successHost);
      EXPECT_EQ(echoPort, o.successPort);
    } else {
      EXPECT_TRUE(TextMatches(c.error, o.error)) << o.error;
      EXPECT_EQ(c.cls, o.cls);
      EXPECT_EQ(c.code, o.code);
      // The host is set only from a success message, so an empty one shows that no success was
      // reported before the error.
      EXPECT_EQ("", o.successHost);
    }
  }
}

TEST(ProxyConnector, DanteRefusalsRetryTheNextAddress) {
  // Declared outside the block so that both peers live until the child has finished, since
  // RunOutside waits for it. In the child they stay null.
  std::unique_ptr<Echo> echo;
  std::unique_ptr<Dante> dante;
  std::vector<std::pair<std::string, std::string>> env;
  if (!privatehosts::Inside()) {
    if (!posixpeer::HaveProgram("danted") || !posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("dante-server or socat missing");
    // The target listens on 127.0.0.2 only; dante refuses 127.0.0.1 at its
    // port, and every address at the other port.
    echo = std::make_unique<Echo>("127.0.0.2");
    // Blocked for every address by the second rule, so that both addresses of two.kro.test are
    // refused with the ruleset code.
    const uint16_t refused = ClosedPort();
    dante = std::make_unique<Dante>("socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(echo->port) +
                                    " }\nsocks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = " + std::to_string(refused) + " }\n");
    if (!dante->started) KRO_PEER_MISSING("danted did not start here");
    // The child cannot see the parent's objects; these three variables are all it learns about the
    // peers.
    env = {{"KRO_TEST_ECHO_PORT", std::to_string(echo->port)},
           {"KRO_TEST_REFUSED_PORT", std::to_string(refused)},
           {"KRO_TEST_PROXY_PORT", std::to_string(dante->port)}};
  }
  // The parent leaves here with the child's result already reported. In the child the call returns
  // false at once and the checks below run.
  if (privatehosts::RunOutside(kRetryHosts, env)) return;
  const std::string s4 = "StrellProxyConnector: SOCKS4 request for '127.0.0.1' rejected or failed";
  const std::string s5 = "StrellProxyConnector: SOCKS5 connect request for '127.0.0.1' failed: Connection not allowed by ruleset";
  CheckRetries(
      {
          {"socks4: 127.0.0.1 refused, 127.0.0.2 reached", 1, "two.kro.test", true, 1, {s4}, "", ErrCls::Strell, 0, 2},
          {"socks5: 127.0.0.1 refused, 127.0.0.2 reached", 2, "two.kro.test", true, 1, {s5}, "", ErrCls::Strell, 0, 2},
          {"socks5: both refused", 2, "two.kro.test", false, 1, {s5},
           "StrellProxyConnector: SOCKS5 connect request for '127.0.0.2' failed: Connection not allowed by ruleset",
           ErrCls::Socks5Conn, 2, 2},
          // SOCKS4 carries IPv4 addresses only: after the refusal only ::1
          // is left.
          {"socks4: IPv6 address left over", 1, "mixed.kro.test", true, 1, {s4},
           "StrellProxyConnector: SOCKS4: exhausted available IPv4 target addresses without success", ErrCls::Strell, 0, 2},
          // IPv6 first: ::1 is passed over, 127.0.0.1 is the last address.
          {"socks4: IPv6 address passed over", 1, "mixed.kro.test", true, 2, {}, s4, ErrCls::Socks4, 91, 1},
      },
      static_cast<uint16_t>(std::stoi(privatehosts::Env("KRO_TEST_PROXY_PORT"))), nullptr, nullptr);
}

TEST(ProxyConnector, TinyproxyFailureRetriesTheNextAddress) {
  // Same arrangement as in the dante test: the peers are started in the parent only and kept until
  // its child is done.
  std::unique_ptr<Echo> echo;
  std::unique_ptr<Tinyproxy> proxy;
  std::vector<std::pair<std::string, std::string>> env;
  if (!privatehosts::Inside()) {
    if (!posixpeer::HaveProgram("tinyproxy") || !posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("tinyproxy or socat missing");
    // Nothing listens on 127.0.0.1 or ::1 at the echo's port: tinyproxy
    // answers 500 for them.
    echo = std::make_unique<Echo>("127.0.0.2");
    proxy = std::make_unique<Tinyproxy>();
    if (!proxy->started) KRO_PEER_MISSING("tinyproxy did not start here");
    // The refused port is filled in because CheckRetries reads it in any case, though no row below
    // uses it.
    env = {{"KRO_TEST_ECHO_PORT", std::to_string(echo->port)},
           {"KRO_TEST_REFUSED_PORT", std::to_string(ClosedPort())},
           {"KRO_TEST_PROXY_PORT", std::to_string(proxy->port)}};
  }
  if (privatehosts::RunOutside(kRetryHosts, env)) return;
  // Kept apart from the address and status, which vary. The rows end in "*" because the reason
  // text after 500 is tinyproxy's own wording.
  const std::string prefix = "StrellProxyConnector: HTTP CONNECT request for '";
  CheckRetries(
      {
          {"500 for 127.0.0.1, then 127.0.0.2", 3, "two.kro.test", true, 1, {prefix + "127.0.0.1' failed: status 500*"}, "",
           ErrCls::Strell, 0, 2},
          {"::1 then 127.0.0.1 fail", 3, "mixed.kro.test", true, 2, {prefix + "::1' failed: status 500*"},
           prefix + "127.0.0.1' failed: status 500*", ErrCls::Http, 500, 2},
      },
      static_cast<uint16_t>(std::stoi(privatehosts::Env("KRO_TEST_PROXY_PORT"))), "kro", "s3cret");
}

// OpenSSH's dynamic forward: SOCKS4A and SOCKS5 with the name resolved by
// the proxy.
TEST(ProxyConnector, OpenSshDynamicForward) {
  if (!posixpeer::HaveProgram("socat") || !posixpeer::HaveProgram("ssh")) KRO_PEER_MISSING("socat or ssh missing");
  Echo echo;
  const std::string work = TempFile("ssh");
  const std::string script = std::string(KRO_SOURCE_DIR) + "/tests/net/ssh_socks.sh";
  // Holds the script's pid, so that it is not left to the code below alone. Once the pid has been
  // reaped it is set to -1.
  Peer ssh;
  const char* argv[] = {"sh", script.c_str(), work.c_str(), nullptr};
  ssh.pid = posixpeer::Spawn(argv);
  // Key generation and two programs starting take a while on a loaded
  // machine: wait for the port or for the script's end, bounded.
  uint16_t port = 0;
  int exitCode = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends in one of three ways: the port file has content, the script has ended, or 60 s have
  // passed. The file is read before the process is checked in each round.
  while (port == 0 && !ended && std::chrono::steady_clock::now() < deadline) {
    const std::string p = ReadFile(work + "/socks_port");
    if (!p.empty()) {
      port = static_cast<uint16_t>(std::stoi(p));
    } else if (posixpeer::Ended(ssh.pid, &exitCode)) {
      ended = true;
      // Ended has already reaped the process. With -1 the Kill below does nothing and cannot hit
      // another process that got the same number.
      ssh.pid = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (port == 0) {
    // The log must be read before the directory is removed; it is the only hint at the cause in
    // the failure message.
    const std::string log = ReadFile(work + "/sshd.log");
    posixpeer::Kill(ssh.pid);
    ssh.pid = -1;
    std::system(("rm -rf '" + work + "'").c_str());
    // Exit code 77 is the script's way to say that the programs cannot run here, and counts as a
    // missing peer. Any other end, or a timeout, is a failure. The clean-up comes first because
    // FAIL leaves the function.
    if (ended && exitCode == 77) KRO_PEER_MISSING("sshd or ssh -D cannot run here");
    FAIL() << (ended ? "ssh_socks.sh ended with " + std::to_string(exitCode) : std::string("no SOCKS port within 60 s"))
           << "\n" << log;
  }
  // Types 1 and 2 go through the same forward. The name is sent unresolved, so type 1 has to use
  // the SOCKS4A form, and the success message keeps "localhost".
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type);
    Outcome o = RunProxy(Request(type, "localhost", echo.port, port));
    EXPECT_EQ("", o.error);
    EXPECT_EQ("ping", o.data);
    EXPECT_EQ("localhost", o.successHost);
  }
  // The script is stopped and reaped before its directory is removed, so that it is not still
  // working in there.
  posixpeer::Kill(ssh.pid);
  ssh.pid = -1;
  std::system(("rm -rf '" + work + "'").c_str());
}

}  // namespace
