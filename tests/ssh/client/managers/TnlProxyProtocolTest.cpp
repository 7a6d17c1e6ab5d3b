// The proxy server's request reader and replies, byte by byte: every
// request is fed whole, one byte at a time and in random pieces, and must
// give the same outcome each way.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "ssh/client/managers/tnl/TnlProxyProtocol.h"

using TnlProxy::RequestReader;

namespace {

// Runs hand-written SOCKS4, SOCKS5 and HTTP CONNECT requests through a request reader and compares
// the results with tables, then checks the bytes of the reply builders. Apart from the user id
// test, which drives a reader itself, the reader tests go through Read, which has Feed replay the
// same bytes three ways, each with a fresh reader, and collects what can be observed in an
// Outcome. The reply tests need no reader: they call static functions and compare the returned
// strings. Wide library text becomes narrow for these comparisons, with '?' for a character
// outside ASCII.
std::string N(const basic_ncstring<WCHAR>& w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s += static_cast<char>(w[i] < 128 ? w[i] : '?');
  return s;
}

// The request is copied out whatever the status, so its command and versions mean something only
// after kDone. Empty input never reaches the reader and keeps the initial kNeedMore.
struct Outcome {
  RequestReader::Status status = RequestReader::kNeedMore;
  std::string error;
  std::string toClient;
  std::string left;  // unread input
  TnlProxy::Request request;
};

// Feeds the bytes in pieces of the given sizes (cycled); stops at the first
// outcome other than kNeedMore.
Outcome Feed(const std::string& bytes, const std::vector<size_t>& pieces) {
  Outcome o;
  RequestReader r;
  // Shared with the reader across calls: Read removes the bytes it has used from the front, and
  // the next piece is appended to whatever it left.
  std::string input;
  size_t at = 0, k = 0;
  while (at < bytes.size()) {
    // The piece list must not be empty, and its sizes must not be zero, or the loop would not
    // advance. The last piece is cut to what remains: 10 bytes in pieces of 7 are fed as 7 and
    // then 3.
    const size_t n = std::min(pieces[k++ % pieces.size()], bytes.size() - at);
    input.append(bytes, at, n);
    at += n;
    o.status = r.Read(input, o.toClient);
    if (o.status != RequestReader::kNeedMore) break;
  }
  // Joins what the reader left with what was never fed, so the result does not depend on the piece
  // sizes. With "DATA" after a request, whole feeding finds it in the buffer, while bytewise
  // feeding finds it in the unfed rest.
  o.left = input + bytes.substr(at);
  o.error = N(r.Error());
  o.request = r.GetRequest();
  return o;
}

// The outcome, checked to be the same fed whole, bytewise and in random
// pieces.
Outcome Read(const std::string& bytes) {
  const Outcome whole = Feed(bytes, {bytes.size() ? bytes.size() : 1});
  const Outcome single = Feed(bytes, {1});
  // Seeding with the length gives the same split on each run, so a failure can be repeated. Piece
  // sizes range from 1 to 7.
  std::mt19937 rng(static_cast<uint32_t>(bytes.size()));
  std::vector<size_t> random;
  for (int i = 0; i < 64; ++i) random.push_back(1 + rng() % 7);
  const Outcome pieces = Feed(bytes, random);
  for (const Outcome* o : {&single, &pieces}) {
    EXPECT_EQ(o->status, whole.status);
    EXPECT_EQ(o->error, whole.error);
    EXPECT_EQ(o->toClient, whole.toClient);
    EXPECT_EQ(N(o->request.target.ToTextWithPort()), N(whole.request.target.ToTextWithPort()));
    // Whole feeding leaves the bytes after the request; piecewise feeding
    // may not have fed them yet, but never consumes beyond the request.
    if (whole.status == RequestReader::kDone) {
      // Compared for finished requests only: how much input is consumed before a failure, or while
      // waiting for more, may differ with the piece sizes.
      EXPECT_EQ(o->left, whole.left);
    }
  }
  return whole;
}

std::string Target(const Outcome& o) { return N(o.request.target.ToTextWithPort()); }

// Builds a string that may hold zero bytes, which a plain literal converted to std::string would
// be cut at. Values up to 255 fit one byte each.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

const char* kRegular = "Unsupported client protocol; the client may be expecting a regular HTTP proxy";

}  // namespace

TEST(TnlProxyReader, ProtocolDetection) {
  struct Row {
    std::string bytes;
    RequestReader::Status status;
    std::string error;
  };
  // The number in the error is the first byte as an unsigned decimal: 'C' is 67, 'G' is 71, and
  // \xff must give 255, not a negative value. A method counts as HTTP only with the space after
  // it, so "GET " gets the proxy hint and "GETX" does not. "P" alone must wait, since POST or PUT
  // may still follow.
  const Row rows[] = {
      {B({0}), RequestReader::kFailed, "Unsupported client protocol (first byte: 0)"},
      {"CONNECX ", RequestReader::kFailed, "Unsupported client protocol (first byte: 67)"},
      {"GET / HTTP/1.1\r\n", RequestReader::kFailed, kRegular},
      {"GETX", RequestReader::kFailed, "Unsupported client protocol (first byte: 71)"},
      {"POST /", RequestReader::kFailed, kRegular},
      {"PUT /", RequestReader::kFailed, kRegular},
      {"PATCH /", RequestReader::kFailed, "Unsupported client protocol (first byte: 80)"},
      {"DELETE /", RequestReader::kFailed, kRegular},
      {"HEAD /", RequestReader::kFailed, kRegular},
      {"OPTIONS *", RequestReader::kFailed, kRegular},
      {"TRACE /", RequestReader::kFailed, kRegular},
      {"get /", RequestReader::kFailed, "Unsupported client protocol (first byte: 103)"},
      {"\xff", RequestReader::kFailed, "Unsupported client protocol (first byte: 255)"},
      // Not yet decided.
      {"CONNECT", RequestReader::kNeedMore, ""},
      {"P", RequestReader::kNeedMore, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    const Outcome o = Read(r.bytes);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.toClient, "");
  }
}

TEST(TnlProxyReader, Socks4) {
  struct Row {
    std::string bytes;
    RequestReader::Status status;
    int command;
    std::string target;
    std::string error;
  };
  // Far longer than the 255 bytes allowed for a host name, to show that the user id does not share
  // that limit.
  const std::string longUser(5000, 'u');
  const Row rows[] = {
      {B({4, 1, 0, 80, 10, 1, 2, 3}) + "me" + B({0}) + "DATA", RequestReader::kDone, 1, "10.1.2.3:80", ""},
      {B({4, 1, 0, 80, 0, 0, 0, 0, 0}), RequestReader::kDone, 1, "0.0.0.0:80", ""},
      {B({4, 2, 0x1f, 0x90, 127, 0, 0, 1, 0}), RequestReader::kDone, 2, "127.0.0.1:8080", ""},
      {B({4, 1, 0, 22, 0, 0, 0, 1}) + "x" + B({0}) + "example.org" + B({0}), RequestReader::kDone, 1,
       "example.org:22", ""},
      {B({4, 1, 0, 22, 0, 0, 0, 7, 0}) + "::1" + B({0}), RequestReader::kDone, 1, "[::1]:22", ""},
      {B({4, 1, 0, 22, 1, 2, 3, 4}) + longUser + B({0}), RequestReader::kDone, 1, "1.2.3.4:22", ""},
      {B({4, 3, 0, 22, 1, 2, 3, 4, 0}), RequestReader::kFailed, 0, "", "The client sent an unsupported SOCKS4 command (3)"},
      {B({4, 0}), RequestReader::kFailed, 0, "", "The client sent an unsupported SOCKS4 command (0)"},
      // SOCKS4A host names are bounded like the other protocols'.
      {B({4, 1, 0, 22, 0, 0, 0, 1, 0}) + std::string(255, 'h') + B({0}), RequestReader::kDone, 1,
       std::string(255, 'h') + ":22", ""},
      {B({4, 1, 0, 22, 0, 0, 0, 1, 0}) + std::string(256, 'h'), RequestReader::kFailed, 0, "",
       "The client sent a SOCKS4A host name longer than 255 bytes"},
      {B({4, 1, 0, 22, 0, 0, 0, 1, 0}) + "\xc3\x28" + B({0}), RequestReader::kFailed, 0, "",
       "The client sent a host name that is not valid UTF-8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 40));
    const Outcome o = Read(r.bytes);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.toClient, "");  // SOCKS4 refusals go unanswered
    // Failed rows carry a filler command and target, which must not be compared.
    if (r.status != RequestReader::kDone) continue;
    EXPECT_EQ(o.request.protocol, TnlProxy::kSocks4);
    EXPECT_EQ(o.request.command, r.command);
    EXPECT_EQ(Target(o), r.target);
  }
  // Bytes behind the request belong to the tunnelled stream, so the reader must leave them for its
  // caller.
  EXPECT_EQ(Read(B({4, 1, 0, 80, 10, 1, 2, 3}) + "me" + B({0}) + "DATA").left, "DATA");
  EXPECT_EQ(Read(B({4, 1, 0, 22, 0, 0, 0, 1, 0}) + "h" + B({0})).request.target.m_kind, NetAddress::kName);
}

// Drives the reader directly, because Feed does not show the buffer between reads. About 4 MB of
// user id pass through without an ending zero.
TEST(TnlProxyReader, Socks4UserIdIsNotHeld) {
  RequestReader r;
  std::string input = B({4, 1, 0, 22, 1, 2, 3, 4}), out;
  ASSERT_EQ(r.Read(input, out), RequestReader::kNeedMore);
  for (int i = 0; i < 1000; ++i) {
    input += std::string(4096, 'u');
    ASSERT_EQ(r.Read(input, out), RequestReader::kNeedMore);
    // Each read must take the whole piece; otherwise a client that never ends its user id would
    // make the buffer grow without bound.
    ASSERT_EQ(input.size(), 0u);
  }
  // The reader must still recognise the end of the id after discarding all that came before it.
  input += B({0});
  EXPECT_EQ(r.Read(input, out), RequestReader::kDone);
}

TEST(TnlProxyReader, Socks5) {
  // The greeting: version 5, one method offered, method 0. The reader answers it with the two
  // bytes in ok before it looks at the request.
  const std::string hello = B({5, 1, 0});
  const std::string ok = B({5, 0});
  const std::string refuse1 = B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Row {
    std::string bytes;
    RequestReader::Status status;
    std::string toClient;
    std::string target;
    std::string error;
  };
  // In the second row method 0 is offered after method 2 and is still found. The third row has a
  // non-zero reserved byte, which is ignored, and port bytes 1, 187, which make 256 + 187 = 443.
  // Commands and address types are refused as soon as their byte is read, with codes 7 and 8. An
  // invalid host name fails with no reply beyond the greeting's.
  const Row rows[] = {
      {hello + B({5, 1, 0, 1, 10, 0, 0, 9, 0, 80}), RequestReader::kDone, ok, "10.0.0.9:80", ""},
      {B({5, 2, 2, 0}) + B({5, 1, 0, 1, 10, 0, 0, 9, 0, 80}), RequestReader::kDone, ok, "10.0.0.9:80", ""},
      {hello + B({5, 1, 0x7f, 3, 11}) + "example.com" + B({1, 187}), RequestReader::kDone, ok, "example.com:443", ""},
      {hello + B({5, 1, 0, 3, 9}) + "127.0.0.1" + B({0, 22}), RequestReader::kDone, ok, "127.0.0.1:22", ""},
      {hello + B({5, 2, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}), RequestReader::kDone, ok,
       "[2001:db8::1]:22", ""},
      {B({5, 1, 2}), RequestReader::kFailed, B({5, 255}), "",
       "The client did not offer the supported SOCKS5 authentication method"},
      {B({5, 0}), RequestReader::kFailed, B({5, 255}), "",
       "The client did not offer the supported SOCKS5 authentication method"},
      {hello + B({4, 1, 0, 1}), RequestReader::kFailed, ok + refuse1, "",
       "The client advertised SOCKS5 but sent a request with invalid version (4)"},
      {hello + B({5, 3, 0, 1}), RequestReader::kFailed, ok + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "",
       "The client sent a SOCKS5 UDP ASSOCIATE command - not supported"},
      {hello + B({5, 9}), RequestReader::kFailed, ok + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "",
       "The client sent an unsupported SOCKS5 command (9)"},
      {hello + B({5, 1, 0, 2}), RequestReader::kFailed, ok + B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), "",
       "The client sent an unsupported SOCKS5 address type (2)"},
      {hello + B({5, 1, 0, 3, 2, 0xc3, 0x28, 0, 22}), RequestReader::kFailed, ok, "",
       "The client sent a host name that is not valid UTF-8"},
      {hello + B({5, 1, 0, 3, 2, 0xed, 0xa0, 0, 22}), RequestReader::kFailed, ok, "",
       "The client sent a host name that is not valid UTF-8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 40));
    const Outcome o = Read(r.bytes);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.error, r.error);
    // Replies add up in order: a request refused after a good greeting gives the 2 greeting bytes
    // followed by a 10-byte refusal.
    EXPECT_EQ(o.toClient, r.toClient);
    if (r.status == RequestReader::kDone) {
      EXPECT_EQ(Target(o), r.target);
    }
  }
  // BIND must come through as its own command, since the proxy handles it differently from
  // CONNECT.
  EXPECT_EQ(Read(hello + B({5, 2, 0, 1, 1, 2, 3, 4, 0, 1})).request.command, TnlProxy::kBind);
}

TEST(TnlProxyReader, HttpConnect) {
  struct Row {
    std::string bytes;
    RequestReader::Status status;
    std::string target;
    int major, minor;
    std::string error;
  };
  // The longest accepted host name and one byte more. The longer one is sent without a colon, so
  // the limit must apply while the name is still arriving.
  const std::string h255(255, 'a'), h256(256, 'a');
  // Lines may end in \r\n or a bare \n. Leading zeros in a port are dropped, so 00080 is 80, and
  // an empty port is 0. The 20-digit port has no delimiter after it: the range check must act
  // while digits arrive, before the value can overflow. One header line may hold 16384 bytes, and
  // one more fails.
  const Row rows[] = {
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", RequestReader::kDone, "example.org:443", 1,
       1, ""},
      {"CONNECT [::1]:22 HTTP/1.1\r\n\r\n", RequestReader::kDone, "[::1]:22", 1, 1, ""},
      {"CONNECT 10.0.0.1:65535 HTTP/1.0\n\n", RequestReader::kDone, "10.0.0.1:65535", 1, 0, ""},
      {"CONNECT 10.0.0.1:00080 HTTP/2.0\nA: b\nC: d\n\n", RequestReader::kDone, "10.0.0.1:80", 2, 0, ""},
      {"CONNECT host: HTTP/1.1\r\n\r\n", RequestReader::kDone, "host:0", 1, 1, ""},
      {"CONNECT " + h255 + ":1 HTTP/1.1\r\n\r\n", RequestReader::kDone, h255 + ":1", 1, 1, ""},
      {"CONNECT " + h256, RequestReader::kFailed, "", 0, 0, "HTTP CONNECT host name is too long"},
      {"CONNECT host HTTP/1.1\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Unexpected HTTP CONNECT port delimiter"},
      {"CONNECT host:65536 HTTP/1.1\r\n\r\n", RequestReader::kFailed, "", 0, 0,
       "Invalid HTTP CONNECT port number (>65535)"},
      {"CONNECT host:12345678901234567890", RequestReader::kFailed, "", 0, 0,
       "Invalid HTTP CONNECT port number (>65535)"},
      {"CONNECT host:22\tHTTP/1.1\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT port parameter"},
      {"CONNECT host:22 http/1.1\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT version format"},
      {"CONNECT host:22 HTTP/1.11\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT version format"},
      {"CONNECT host:22 HTTP/1.1 \r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT version format"},
      {"CONNECT host:22 HTTP/x.1\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT major version digit"},
      {"CONNECT host:22 HTTP/1,1\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT version separator"},
      {"CONNECT host:22 HTTP/1.x\r\n\r\n", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT minor version digit"},
      {"CONNECT host:22 HTTP/1.1\rX", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT line ending"},
      {"CONNECT host:22 HTTP/1.1\r\nA: b\rX", RequestReader::kFailed, "", 0, 0, "Invalid HTTP CONNECT line ending"},
      {"CONNECT host:22 HTTP/1.1\r\n" + std::string(16384, 'x') + "\r\n\r\n", RequestReader::kDone, "host:22", 1, 1,
       ""},
      {"CONNECT host:22 HTTP/1.1\r\n" + std::string(16385, 'x'), RequestReader::kFailed, "", 0, 0,
       "HTTP CONNECT header too long"},
      {"CONNECT \xc3\x28:22 HTTP/1.1\r\n\r\n", RequestReader::kFailed, "", 0, 0,
       "The client sent a host name that is not valid UTF-8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 60));
    const Outcome o = Read(r.bytes);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.toClient, "");
    if (r.status != RequestReader::kDone) continue;
    EXPECT_EQ(o.request.protocol, TnlProxy::kHttpConnect);
    EXPECT_EQ(o.request.command, TnlProxy::kConnect);
    EXPECT_EQ(Target(o), r.target);
    EXPECT_EQ(o.request.httpMajor, r.major);
    EXPECT_EQ(o.request.httpMinor, r.minor);
  }
  // Many short header lines: only the current line counts.
  std::string many = "CONNECT h:1 HTTP/1.1\r\n";
  // Each line is 17 bytes, so the headers total 170,000 bytes, about ten times the limit for one
  // line.
  for (int i = 0; i < 10000; ++i) many += "X-Header: value\r\n";
  EXPECT_EQ(Read(many + "\r\nrest").left, "rest");
}

TEST(TnlProxyReplies, Bytes) {
  // One address of each kind; none stays as constructed and stands for having no address to
  // report.
  NetAddress v4, v6, name, none;
  v4.FromText(u"192.0.2.7", 0);
  // Two different bytes, so a reply with the port bytes swapped would not match.
  v4.m_port = 0x1234;
  v6.FromText(u"2001:db8::1", 0);
  v6.m_port = 22;
  name.FromText(u"example.org", 0);
  name.m_port = 80;
  EXPECT_EQ(TnlProxy::Socks4Reply(90, v4), B({0, 90, 0x12, 0x34, 192, 0, 2, 7}));
  EXPECT_EQ(TnlProxy::Socks4Reply(91, none), B({0, 91, 0, 0, 0, 0, 0, 0}));
  // An IPv6 address does not fit SOCKS4's four bytes: they are sent as zeros, while the port is
  // kept.
  EXPECT_EQ(TnlProxy::Socks4Reply(90, v6), B({0, 90, 0, 22, 0, 0, 0, 0}));
  EXPECT_EQ(TnlProxy::Socks5Reply(0, v4), B({5, 0, 0, 1, 192, 0, 2, 7, 0x12, 0x34}));
  EXPECT_EQ(TnlProxy::Socks5Reply(1, none), B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TnlProxy::Socks5Reply(0, v6),
            B({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}));
  // A name goes out as type 3 with its length in front, here 11.
  EXPECT_EQ(TnlProxy::Socks5Reply(0, name), B({5, 0, 0, 3, 11}) + "example.org" + B({0, 80}));
  NetAddress longName;
  longName.FromText(basic_ncstring<WCHAR>(300, u'n').AsSeq(), 0);
  const std::string r = TnlProxy::Socks5Reply(0, longName);
  // The length field is one byte, so 300 characters are cut to 255: 4 header bytes + 1 length +
  // 255 name + 2 port = 262.
  EXPECT_EQ(r.size(), 262u);
  // Where char is signed, the byte would otherwise compare as -1.
  EXPECT_EQ(static_cast<uint8_t>(r[4]), 255);

  struct Row {
    int major, minor;
    const char* status;
    std::string reply;
  };
  // The reply uses one of two versions: below 1.1 it says 1.0, and from 1.1 on it says 1.1, so 0.9
  // gives 1.0 and 2.0 gives 1.1. Each CR or LF in the status text becomes a dot, since a line
  // break there would end the status line early.
  const Row rows[] = {
      {1, 0, "200 OK", "HTTP/1.0 200 OK\r\n\r\n"},
      {0, 9, "200 OK", "HTTP/1.0 200 OK\r\n\r\n"},
      {1, 1, "200 OK", "HTTP/1.1 200 OK\r\n\r\n"},
      {1, 9, "503 Host Unreachable", "HTTP/1.1 503 Host Unreachable\r\n\r\n"},
      {2, 0, "200 OK", "HTTP/1.1 200 OK\r\n\r\n"},
      {1, 1, "500 a\r\nb", "HTTP/1.1 500 a..b\r\n\r\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(TnlProxy::HttpReply(row.major, row.minor, row.status), row.reply);

  // The result is random, so the bounds are checked over many draws. With 65535 as the limit only
  // the lower bound needs a check, as a uint16_t cannot exceed it.
  for (int i = 0; i < 2000; ++i) {
    const uint16_t p = TnlProxy::RandomPortNumber(65535);
    ASSERT_GE(p, 1024);
    const uint16_t q = TnlProxy::RandomPortNumber(49151);
    ASSERT_GE(q, 1024);
    ASSERT_LE(q, 49151);
  }
}

TEST(TnlProxyReplies, ConnectOutcomes) {
  TnlProxy::Request s4, s5, http10, http11;
  s4.protocol = TnlProxy::kSocks4;
  s5.protocol = TnlProxy::kSocks5;
  http10.protocol = http11.protocol = TnlProxy::kHttpConnect;
  http10.httpMajor = http11.httpMajor = 1;
  // http10 keeps the default minor version, and its expected "HTTP/1.0" replies depend on that
  // default being 0.
  http11.httpMinor = 1;
  struct Row {
    uint32_t reason;
    uint8_t socks5;
    std::string http;
  };
  // One failure reason selects both a SOCKS5 code and an HTTP status: reason 1 gives code 2 and
  // 403, reason 2 gives code 4 and 503. The last row covers a reason outside 1 to 4.
  const Row rows[] = {
      {1, 2, "403 Connection Not Allowed By Ruleset"}, {2, 4, "503 Host Unreachable"},
      {3, 7, "501 Command Not Supported"},            {4, 1, "500 General Proxy Server Failure"},
      {0, 3, "503 Network Unreachable"},
  };
  using PC = StrellTnlClientManager::ProxyConnection;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    // SOCKS4 gets the same code 91 for each reason, so its clients cannot tell the failures apart.
    EXPECT_EQ(PC::FailureReply(s4, r.reason), B({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(PC::FailureReply(s5, r.reason), B({5, r.socks5, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(PC::FailureReply(http11, r.reason), "HTTP/1.1 " + r.http + "\r\n\r\n");
    EXPECT_EQ(PC::FailureReply(http10, r.reason), "HTTP/1.0 " + r.http + "\r\n\r\n");
  }

  NetAddress ip4, ip6, none, target4, target6, targetName;
  ip4.FromText(u"198.51.100.1", 0);
  ip6.FromText(u"2001:db8::2", 0);
  target4.FromText(u"10.0.0.1", 0);
  target6.FromText(u"2001:db8::99", 0);
  targetName.FromText(u"example.org", 0);
  struct AddrRow {
    int32_t protocol;
    const NetAddress* target;
    const NetAddress* p4;
    const NetAddress* p6;
    const NetAddress* expected;
  };
  // SOCKS4 takes the public IPv4 address or nothing, even when an IPv6 one exists. SOCKS5 prefers
  // the target's family, and IPv4 for a host name, then falls back to the other: an IPv4 target
  // with only a public IPv6 address is answered with that one. With neither, the address stays
  // empty.
  const AddrRow addrRows[] = {
      {TnlProxy::kSocks4, &target6, &ip4, &ip6, &ip4},        {TnlProxy::kSocks4, &target4, &none, &ip6, &none},
      {TnlProxy::kSocks5, &targetName, &ip4, &ip6, &ip4},     {TnlProxy::kSocks5, &target6, &ip4, &ip6, &ip6},
      {TnlProxy::kSocks5, &target4, &ip4, &ip6, &ip4},        {TnlProxy::kSocks5, &target4, &none, &ip6, &ip6},
      {TnlProxy::kSocks5, &target6, &ip4, &none, &ip4},       {TnlProxy::kSocks5, &targetName, &none, &none, &none},
  };
  for (const AddrRow& r : addrRows)
    EXPECT_TRUE(PC::ReplyAddress(r.protocol, *r.target, *r.p4, *r.p6).Equals(*r.expected, 0));
}
