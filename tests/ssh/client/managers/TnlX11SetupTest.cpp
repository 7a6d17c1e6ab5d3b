// The X11 set-up request as the forwarded X11 channel reads, checks and
// rewrites it, byte by byte, in both byte orders.
#include <gtest/gtest.h>

#include <string>

#include "ssh/client/managers/tnl/TnlX11Setup.h"

namespace {

// Checks the TnlX11 functions against set-up requests and replies written out as bytes. Request
// composes a client's message from B, U16 and Pad, and P and Vec pass bytes on in the forms the
// functions take. The three tests cover measuring and checking a request, the refusal sent back,
// and the request rewritten with the local cookie.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string U16(bool msb, uint16_t v) {
  return msb ? B({v >> 8, v & 0xFF}) : B({v & 0xFF, v >> 8});
}

// The outer remainder gives 0 for lengths that are already multiples of 4: 18 needs 2 bytes, 16
// needs none.
std::string Pad(size_t n) { return std::string((4 - n % 4) % 4, '\0'); }

// A set-up request: byte order, version 11.0, the authorization.
std::string Request(bool msb, const std::string& name, const std::string& data) {
  // The fixed part is 12 bytes. With the 18-byte name, its 2 bytes of padding and a 16-byte cookie
  // the request comes to 48.
  return std::string(1, msb ? 'B' : 'l') + std::string(1, '\0') + U16(msb, 11) + U16(msb, 0) +
         U16(msb, static_cast<uint16_t>(name.size())) + U16(msb, static_cast<uint16_t>(data.size())) + B({0, 0}) +
         name + Pad(name.size()) + data + Pad(data.size());
}

datavect<unsigned char> Vec(const std::string& s) {
  datavect<unsigned char> v;
  v.assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return v;
}

const unsigned char* P(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const std::string kCookie = "0123456789abcdef";

}  // namespace

TEST(TnlX11Setup, LengthAndAuthorization) {
  struct Row {
    std::string name, data;
    std::string reason;
  };
  // The protocol name is compared without regard to case, but the cookie must match exactly in
  // length and in every byte. A wrong name is reported even when the cookie is right, and a
  // shortened name does not pass.
  const Row rows[] = {
      {"MIT-MAGIC-COOKIE-1", kCookie, ""},
      {"mit-magic-cookie-1", kCookie, ""},
      {"MIT-MAGIC-COOKIE-1", kCookie.substr(0, 15), "Incorrect authorization cookie."},
      {"MIT-MAGIC-COOKIE-1", kCookie + "x", "Incorrect authorization cookie."},
      {"MIT-MAGIC-COOKIE-1", "0123456789abcdeF", "Incorrect authorization cookie."},
      {"MIT-MAGIC-COOKIE-1", "", "Incorrect authorization cookie."},
      {"XDM-AUTHORIZATION-1", kCookie, "Unexpected authorization protocol."},
      {"MIT-MAGIC-COOKIE-", kCookie, "Unexpected authorization protocol."},
      {"", "", "Unexpected authorization protocol."},
  };
  for (bool msb : {true, false}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + "/" + r.data + (msb ? " MSB" : " LSB"));
      const std::string req = Request(msb, r.name, r.data);
      // Only a pointer is passed, so the length has to come from the request's own header.
      EXPECT_EQ(TnlX11::SetupLength(P(req)), req.size());
      EXPECT_EQ(TnlX11::CheckAuthorization(P(req), Vec(kCookie)), r.reason);
    }
  }
  // Any first byte but 'B' reads least significant first.
  std::string odd = Request(false, "MIT-MAGIC-COOKIE-1", kCookie);
  odd[0] = 0x17;
  EXPECT_EQ(TnlX11::SetupLength(P(odd)), odd.size());
  EXPECT_EQ(TnlX11::CheckAuthorization(P(odd), Vec(kCookie)), "");
}

TEST(TnlX11Setup, FailedReplies) {
  struct Row {
    bool msb;
    std::string reason;
    std::string reply;
  };
  const std::string cookie = "Incorrect authorization cookie.";
  const std::string protocol = "Unexpected authorization protocol.";
  // Byte 1 is the length of the reason, and the last header field counts the padded reason in
  // 4-byte units: 31 + 1 = 32 gives 8, and 34 + 2 = 36 gives 9. Only the 16-bit fields change with
  // the byte order.
  const Row rows[] = {
      {true, cookie, B({0, 31, 0, 11, 0, 0, 0, 8}) + cookie + B({0})},
      {false, cookie, B({0, 31, 11, 0, 0, 0, 8, 0}) + cookie + B({0})},
      {true, protocol, B({0, 34, 0, 11, 0, 0, 0, 9}) + protocol + B({0, 0})},
      {false, protocol, B({0, 34, 11, 0, 0, 0, 9, 0}) + protocol + B({0, 0})},
  };
  for (const Row& r : rows) {
    // The reason is handed in, so the request matters here for its byte order and not for its
    // protocol name.
    const std::string req = Request(r.msb, "XDM-AUTHORIZATION-1", kCookie);
    EXPECT_EQ(TnlX11::FailedReply(P(req), r.reason), r.reply);
  }
}

TEST(TnlX11Setup, RewrittenRequests) {
  struct Row {
    bool msb;
    std::string local;
    std::string rewritten;
  };
  const std::string mit = "MIT-MAGIC-COOKIE-1";
  // An empty local cookie drops the protocol name too, leaving the bare 12-byte header with both
  // lengths 0.
  const Row rows[] = {
      {true, kCookie, B({'B', 0, 0, 11, 0, 0, 0, 18, 0, 16, 0, 0}) + mit + B({0, 0}) + kCookie},
      {false, kCookie, B({'l', 0, 11, 0, 0, 0, 18, 0, 16, 0, 0, 0}) + mit + B({0, 0}) + kCookie},
      {true, "abcde", B({'B', 0, 0, 11, 0, 0, 0, 18, 0, 5, 0, 0}) + mit + B({0, 0}) + "abcde" + B({0, 0, 0})},
      {true, "", B({'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0})},
      {false, "", B({'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Row& r : rows) {
    // The remote cookie has 19 bytes, unlike any local one, so a length or byte carried over from
    // it would show.
    const std::string req = Request(r.msb, "mit-magic-cookie-1", "remote cookie bytes");
    const std::string out = TnlX11::RewrittenRequest(P(req), Vec(r.local));
    EXPECT_EQ(out, r.rewritten);
    // Measuring the result again proves that the new header's lengths agree with the padding
    // written.
    EXPECT_EQ(TnlX11::SetupLength(P(out)), out.size());
  }
  // A request without authorization still gets the local one: 12 + 20 + 16 = 48 bytes, and with
  // "abcde" 12 + 20 + 8 = 40.
  EXPECT_EQ(TnlX11::RewrittenRequest(P(Request(true, "", "")), Vec(kCookie)).size(), 48u);
  EXPECT_EQ(TnlX11::RewrittenRequest(P(Request(true, "", "")), Vec("abcde")).size(), 40u);
}
