// The data of the server's srvside-c2s and cancel-srvside-c2s requests as a
// table: which field breaks a request (a port beyond 16 bits included), the description read only for
// srvside-c2s and only when bytes remain, trailing bytes ignored.
#include <gtest/gtest.h>

#include <string>

#include "ssh/client/managers/tnl/TnlSrvSideRequest.h"

namespace {

// Builds request data by hand from length-prefixed strings and big-endian numbers, runs
// TnlSrvSide::DecodeRequest on each row of a table, and compares the status and the decoded
// fields. Str and Be32 make the input, while N turns the decoded wide text back into plain
// characters for comparison.
std::string Str(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + s;
}
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string N(const ncwstring& w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s += w[i] < 0x80 ? char(w[i]) : '?';
  return s;
}

}  // namespace

TEST(TnlSrvSideRequest, DecodeTable) {
  struct Case {
    const char* name;
    std::string data;
    bool cancel;
    TnlSrvSide::DecodeStatus status;
    std::string host;
    uint32_t port;
    std::string description;
  };
  // The broken rows each fail at one field: a length of 100 with 3 bytes behind it, a port of 3
  // bytes, 65536 as the first port too large, and a description of 9 bytes with only 2 present.
  const Case cases[] = {
      {"with description", Str("127.0.0.1") + Be32(8080) + Str("web rule"), false, TnlSrvSide::kDecoded, "127.0.0.1",
       8080, "web rule"},
      {"without description", Str("::1") + Be32(22), false, TnlSrvSide::kDecoded, "::1", 22, ""},
      {"non-ASCII description", Str("h") + Be32(1) + Str("r\xc3\xa9gle"), false, TnlSrvSide::kDecoded, "h", 1, "r?gle"},
      {"cancel ignores what follows the port", Str("0.0.0.0") + Be32(9000) + "xyz", true, TnlSrvSide::kDecoded,
       "0.0.0.0", 9000, ""},
      {"bytes after the description", Str("h") + Be32(65535) + Str("d") + "tail", false, TnlSrvSide::kDecoded, "h",
       65535, "d"},
      {"empty data", "", false, TnlSrvSide::kBadAddressOrPort, "", 0, ""},
      {"address longer than the data", Be32(100) + "abc", true, TnlSrvSide::kBadAddressOrPort, "", 0, ""},
      {"short port", Str("h") + std::string(3, '\0'), true, TnlSrvSide::kBadAddressOrPort, "", 0, ""},
      {"port above 65535", Str("0.0.0.0") + Be32(65536), true, TnlSrvSide::kBadAddressOrPort, "", 0, ""},
      {"broken description", Str("h") + Be32(1) + Be32(9) + "ab", false, TnlSrvSide::kBadDescription, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnlSrvSide::Request r;
    const auto* p = reinterpret_cast<const unsigned char*>(c.data.data());
    // The size is passed explicitly because the data contains zero bytes.
    const TnlSrvSide::DecodeStatus status = TnlSrvSide::DecodeRequest(SeqPtr<unsigned char>(p, c.data.size()), c.cancel, r);
    EXPECT_EQ(status, c.status);
    // The output fields are compared only after success; for a refused request only the status
    // counts.
    if (status != TnlSrvSide::kDecoded) continue;
    EXPECT_EQ(N(r.host), c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(N(r.description), c.description);
  }
}
