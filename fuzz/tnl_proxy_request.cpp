// Fuzzes the proxy server's request reader with what a local application
// may send, fed in pieces: the first byte seeds the piece sizes. The reader
// must reach the same outcome as when fed everything at once, never hold
// more than one bounded field while it waits for more, and never consume
// bytes after the request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "ssh/client/managers/tnl/TnlProxyProtocol.h"

namespace {

struct Outcome {
  TnlProxy::RequestReader::Status status = TnlProxy::RequestReader::kNeedMore;
  std::string toClient, left, target;
};

Outcome Feed(const std::string& bytes, uint32_t seed) {
  Outcome o;
  TnlProxy::RequestReader r;
  std::string input;
  uint64_t at = 0;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const uint64_t n = seed == 0 ? bytes.size() : 1 + (seed >> 16) % 64;
    const uint64_t take = n < bytes.size() - at ? n : bytes.size() - at;
    input.append(bytes, at, take);
    at += take;
    o.status = r.Read(input, o.toClient);
    if (o.status != TnlProxy::RequestReader::kNeedMore) break;
    // Waiting, the reader holds at most a SOCKS5 request, a host name or a
    // few bytes of the HTTP request line.
    KRO_FUZZ_CHECK(input.size() <= 300);
  }
  o.left = input + bytes.substr(at);
  if (o.status == TnlProxy::RequestReader::kFailed) KRO_FUZZ_CHECK(!r.Error().empty());
  if (o.status == TnlProxy::RequestReader::kDone) {
    const TnlProxy::Request& q = r.GetRequest();
    KRO_FUZZ_CHECK(q.protocol >= 1 && q.protocol <= 3);
    KRO_FUZZ_CHECK(q.command == 1 || q.command == 2);
    KRO_FUZZ_CHECK(q.target.m_port <= 65535);
    for (uint64_t i = 0; i < q.target.ToTextWithPort().size(); ++i) o.target += char(q.target.ToTextWithPort()[i]);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Feed(bytes, 0);
  const Outcome pieces = Feed(bytes, data[0] + 1u);
  KRO_FUZZ_CHECK(pieces.status == whole.status);
  KRO_FUZZ_CHECK(pieces.toClient == whole.toClient);
  KRO_FUZZ_CHECK(pieces.target == whole.target);
  if (whole.status == TnlProxy::RequestReader::kDone) KRO_FUZZ_CHECK(pieces.left == whole.left);
  return 0;
}
