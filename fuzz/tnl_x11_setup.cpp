// Fuzzes the X11 set-up request handling of the forwarded X11 channel: the
// length read from any 12-byte header covers the request; the check only
// passes the expected cookie; the Failed reply and the rewritten request
// are well-formed in the client's byte order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "ssh/client/managers/tnl/TnlX11Setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < TnlX11::kHeaderLength) return 0;
  const uint64_t length = TnlX11::SetupLength(data);
  KRO_FUZZ_CHECK(length >= TnlX11::kHeaderLength && length % 4 == 0);
  // The request as the channel holds it once complete (zero-filled here
  // when the input is shorter).
  std::string request(reinterpret_cast<const char*>(data), size < length ? size : length);
  request.resize(length, '\0');
  const unsigned char* r = reinterpret_cast<const unsigned char*>(request.data());

  static const char kCookie[] = "0123456789abcdef";
  datavect<unsigned char> cookie;
  cookie.assign(reinterpret_cast<const unsigned char*>(kCookie), 16);
  const std::string reason = TnlX11::CheckAuthorization(r, cookie);
  if (reason.empty()) {
    // Passed: the data is the cookie, after an 18-byte protocol name.
    KRO_FUZZ_CHECK(length == 12 + 18 + 2 + 16);
    KRO_FUZZ_CHECK(std::memcmp(r + 32, kCookie, 16) == 0);
  } else {
    KRO_FUZZ_CHECK(reason == "Unexpected authorization protocol." || reason == "Incorrect authorization cookie.");
    const std::string reply = TnlX11::FailedReply(r, reason);
    KRO_FUZZ_CHECK(reply.size() == 8 + (reason.size() + 3) / 4 * 4);
    KRO_FUZZ_CHECK(reply[0] == 0 && static_cast<uint8_t>(reply[1]) == reason.size());
  }
  for (uint64_t n : {uint64_t(0), uint64_t(5), uint64_t(16)}) {
    datavect<unsigned char> local;
    local.assign(reinterpret_cast<const unsigned char*>(kCookie), n);
    const std::string out = TnlX11::RewrittenRequest(r, local);
    KRO_FUZZ_CHECK(TnlX11::SetupLength(reinterpret_cast<const unsigned char*>(out.data())) == out.size());
    KRO_FUZZ_CHECK(out[0] == request[0] && out.compare(2, 4, request, 2, 4) == 0);
  }
  return 0;
}
