/*
 * Checks the cookie in a remote X client's set-up request and builds either a refusal or the
 * request to pass on to the local X server. SetupLength tells from the 12-byte header how much
 * must be buffered before CheckAuthorization may read the name and cookie. The helpers take the
 * start of the request because its first byte decides the byte order of every 16-bit field, in the
 * output as well.
 */
#include "ssh/client/managers/tnl/TnlX11Setup.h"

namespace TnlX11 {

namespace {

const char kMitCookie[] = "MIT-MAGIC-COOKIE-1";
constexpr uint64_t kMitCookieLength = 18;

// The outer % 4 turns 4 into 0 for lengths that are already aligned: 18 gives 2, 16 gives 0.
uint64_t Pad(uint64_t x) { return (4 - x % 4) % 4; }

bool BigEndian(const unsigned char* request) { return request[0] == 0x42; }

uint16_t Get16(const unsigned char* request, uint64_t at) {
  return BigEndian(request) ? static_cast<uint16_t>(request[at] << 8 | request[at + 1])
                            : static_cast<uint16_t>(request[at + 1] << 8 | request[at]);
}

void Put16(std::string& out, const unsigned char* request, uint16_t v) {
  const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xFF);
  if (BigEndian(request)) {
    out += hi;
    out += lo;
  } else {
    out += lo;
    out += hi;
  }
}

char Lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

uint64_t SetupLength(const unsigned char* header) {
  const uint64_t n = Get16(header, 6), d = Get16(header, 8);
  // An 18-byte name and a 16-byte cookie give 12 + 18 + 2 + 16 + 0 = 48.
  return kHeaderLength + n + Pad(n) + d + Pad(d);
}

std::string CheckAuthorization(const unsigned char* request, const datavect<unsigned char>& expectedCookie) {
  const uint64_t n = Get16(request, 6), d = Get16(request, 8);
  const unsigned char* name = request + kHeaderLength;
  bool mit = n == kMitCookieLength;
  // The length test above keeps this loop within both kMitCookie and the name.
  for (uint64_t i = 0; mit && i < n; ++i) mit = Lower(name[i]) == Lower(static_cast<unsigned char>(kMitCookie[i]));
  if (!mit) return "Unexpected authorization protocol.";
  const unsigned char* data = name + n + Pad(n);
  if (d != expectedCookie.size()) return "Incorrect authorization cookie.";
  // Every byte is looked at, whatever differs first.
  unsigned char diff = 0;
  for (uint64_t i = 0; i < d; ++i) diff = static_cast<unsigned char>(diff | (data[i] ^ expectedCookie[i]));
  return diff == 0 ? std::string() : std::string("Incorrect authorization cookie.");
}

std::string FailedReply(const unsigned char* request, const std::string& reason) {
  const uint64_t r = reason.size() > 255 ? 255 : reason.size();
  std::string out;
  out += '\0';
  out += static_cast<char>(r);
  Put16(out, request, Get16(request, 2));
  Put16(out, request, Get16(request, 4));
  // The length is counted in 4-byte units, padding included: a 31-byte reason gets 1 byte of
  // padding and gives 32 / 4 = 8.
  Put16(out, request, static_cast<uint16_t>((r + Pad(r)) / 4));
  out.append(reason, 0, r);
  out.append(Pad(r), '\0');
  return out;
}

std::string RewrittenRequest(const unsigned char* request, const datavect<unsigned char>& localCookie) {
  std::string out;
  out += static_cast<char>(request[0]);
  out += '\0';
  Put16(out, request, Get16(request, 2));
  Put16(out, request, Get16(request, 4));
  const bool withCookie = localCookie.size() != 0;
  Put16(out, request, withCookie ? static_cast<uint16_t>(kMitCookieLength) : 0);
  Put16(out, request, static_cast<uint16_t>(localCookie.size()));
  // Fills the header up to kHeaderLength: the fields so far take 10 bytes.
  out.append(2, '\0');
  if (withCookie) {
    out.append(kMitCookie, kMitCookieLength);
    out.append(Pad(kMitCookieLength), '\0');
    out.append(reinterpret_cast<const char*>(&localCookie[0]), localCookie.size());
    out.append(Pad(localCookie.size()), '\0');
  }
  return out;
}

}  // namespace TnlX11
