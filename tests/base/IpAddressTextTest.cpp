/*
 * Checks the parsing and formatting of IPv6 and IPv4 text, the hex dump layout, and the holder
 * that ends a device context. Test texts are widened by U and passed on by V, and wide results
 * come back through N for comparison. The IPv6 parser and formatter are measured against inet_pton
 * and inet_ntop, and against each other by a round trip.
 */
#include "base/IpAddressText.h"

#include "base/DcHolder.h"
#include "platform/LastError.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::u16string U(const char* s) { return std::u16string(s, s + std::strlen(s)); }
// The length travels with the pointer, so a NUL inside the text does not cut it short. A temporary
// from U lives until the end of the full expression, long enough for the call.
SeqPtr<WCHAR> V(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }
std::string N(const basic_ncstring<WCHAR>& w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

TEST(Ipv6Text, ValidityTable) {
  // The limits show in pairs: scope 4294967295 (2^32 - 1) passes and 4294967296 does not. A group
  // has at most four hex digits, "::" may appear once, and a dotted IPv4 tail is refused.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"[::1]", true},           {"1:2:3:4:5:6:7:8", true}, {"fe80::1%4294967295", true},
      {"::", true},              {"1::", true},             {"::ffff:a:b", true},
      {"[::1", false},           {":::", false},            {"1:2:3:4:5:6:7", false},
      {"fe80::1%4294967296", false}, {"12345::", false},    {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},  {"::ffff:1.2.3.4", false}, {"%1", false},
      {"::1%", false},           {"::1%12345678901", false}, {"1:", false},
      {":1", false},             {"g::1", false},           {"1:2:3:4:5:6:7::", false},  // "::" counts as two groups
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, IsIpv6Text(V(U(c.text)))) << c.text;
  std::u16string withNul = U("::1");
  // The text becomes ":", NUL, ":1"; it must be refused as a whole, not read up to the NUL.
  withNul.insert(1, 1, u'\0');
  EXPECT_FALSE(IsIpv6Text(V(withNul)));
}

TEST(Ipv6Text, ParseAgreesWithInetPton) {
  const char* texts[] = {"::1", "2001:db8::1:0:0:1", "fe80::abcd:1", "1:2:3:4:5:6:7:8", "::", "ff02::2", "a:b::"};
  for (const char* t : texts) {
    Ipv6Addr a;
    ASSERT_TRUE(ParseIpv6Text(V(U(t)), a)) << t;
    unsigned char ref[16];
    ASSERT_EQ(1, inet_pton(AF_INET6, t, ref));
    EXPECT_EQ(0, std::memcmp(ref, a.bytes, 16)) << t;
    EXPECT_EQ(0u, a.scopeId);
  }
}

TEST(Ipv6Text, HostPort) {
  Ipv6Addr a;
  uint16_t port = 1;
  ASSERT_TRUE(ParseIpv6HostPort(V(U("[fe80::1%3]:22")), a, port));
  EXPECT_EQ(3u, a.scopeId);
  EXPECT_EQ(22, port);
  ASSERT_TRUE(ParseIpv6HostPort(V(U("[::1]")), a, port));
  // port still held 22 from the parse above, so the call itself must write 0 when no port is
  // given.
  EXPECT_EQ(0, port);
  ASSERT_TRUE(ParseIpv6HostPort(V(U("[::1]:")), a, port));
  EXPECT_EQ(0, port);
  // Without brackets the whole text is the address: the 2 is its last group, not a port.
  ASSERT_TRUE(ParseIpv6HostPort(V(U("::2")), a, port));
  EXPECT_EQ(2, a.bytes[15]);
  EXPECT_FALSE(ParseIpv6HostPort(V(U("[::1]:65536")), a, port));
  EXPECT_FALSE(ParseIpv6HostPort(V(U("[::1]x22")), a, port));
  EXPECT_FALSE(ParseIpv6HostPort(V(U("[::1]:2a")), a, port));
}

// Compressed texts agree with inet_ntop for addresses that inet_ntop does
// not write with a dotted IPv4 tail.
TEST(Ipv6Text, FormatAgreesWithInetNtop) {
  // The fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int k = 0; k < 3000; ++k) {
    Ipv6Addr a{};
    for (int g = 0; g < 8; ++g) {
      // About a third of the groups are zero and a sixth are drawn below 16, so runs for "::" and
      // groups with leading zeros to drop come up often.
      unsigned v = (rng() % 3 == 0) ? 0 : (rng() % 4 == 0 ? rng() % 16 : rng() & 0xFFFF);
      a.bytes[2 * g] = static_cast<uint8_t>(v >> 8);
      a.bytes[2 * g + 1] = static_cast<uint8_t>(v);
    }
    bool first5Zero = true;
    for (int i = 0; i < 10; ++i) first5Zero = first5Zero && a.bytes[i] == 0;
    if (first5Zero) continue;  // inet_ntop may write these with a dotted tail
    char ref[INET6_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET6, a.bytes, ref, sizeof ref));
    std::string got = N(FormatIpv6(a));
    ASSERT_EQ(std::string(ref), got);
    Ipv6Addr back;
    ASSERT_TRUE(ParseIpv6Text(V(U(got.c_str())), back)) << got;
    ASSERT_EQ(0, std::memcmp(a.bytes, back.bytes, 16));
  }
  Ipv6Addr zero{};
  EXPECT_EQ("::", N(FormatIpv6(zero)));
  Ipv6Addr one{};
  one.bytes[15] = 1;
  EXPECT_EQ("::1", N(FormatIpv6(one)));
  one.scopeId = 7;
  EXPECT_EQ("::1%7", N(FormatIpv6(one)));
  Ipv6Addr two;
  // Two zero runs of equal length: the first is shortened to "::" and the second stays written as
  // 0:0.
  ASSERT_TRUE(ParseIpv6Text(V(U("2001:db8:0:0:1:0:0:1")), two));
  EXPECT_EQ("2001:db8::1:0:0:1", N(FormatIpv6(two)));
}

TEST(Ipv4Text, MostSignificantFirst) {
  EXPECT_EQ("192.168.0.255", N(FormatIpv4(0xC0A800FF)));
}

TEST(HexDump, Layout) {
  // One byte more than a row holds, so the second row shows the padding. Byte 3 becomes
  // unprintable and appears as a dot.
  unsigned char b[17];
  for (int i = 0; i < 17; ++i) b[i] = static_cast<unsigned char>('A' + i);
  b[3] = 0x7F;
  std::string d = N(HexDump(SeqPtr<unsigned char>(b, 17), 2));
  std::string line1 =
      "  00000000   41 42 43 7f 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   ABC.EFGHIJKLMNOP";
  // After "51" come 3 columns for each of the 15 missing bytes, the space that follows 51, and the
  // extra gap in the middle of the row. The text column is padded to 16 as well.
  std::string line2 = "  00000010   51" + std::string(3 * 15 + 1 + 1, ' ') + "  Q" + std::string(15, ' ');
  EXPECT_EQ(line1 + "\n" + line2, d);
  // Empty input still gives one row, with offset zero and blank columns.
  std::string empty = N(HexDump(SeqPtr<unsigned char>(), 0));
  EXPECT_EQ("00000000   " + std::string(3 * 16 + 1, ' ') + "  " + std::string(16, ' '), empty);
  EXPECT_EQ("true", N(BoolToWideText(true)));
  EXPECT_EQ("false", N(BoolToWideText(false)));
}

// The holder ends the screen's DC the way it was obtained, once, and
// keeps the thread's last error; a DC of the other kind is not ended.
TEST(DcHolder, ReleasesAnObtainedDcOnceAndRefusesToDeleteIt) {
  HDC dc = GetDC(nullptr);
  ASSERT_NE(nullptr, dc);
  {
    const DcHolder held(nullptr, dc, true, false);
    // Set inside the scope, so that the holder's destructor runs after it and has to preserve the
    // value.
    SetLastError(1234);
  }
  EXPECT_EQ(1234u, GetLastError());
  EXPECT_EQ(0, ReleaseDC(nullptr, dc));  // released by the holder already

  DcHolder h(nullptr, GetDC(nullptr), true, false);
  EXPECT_FALSE(h.DeleteDc());  // obtained, not created
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
  // The refused delete leaves the DC in the holder. Comparing with dc also relies on GetDC handing
  // out the released handle value again.
  EXPECT_EQ(dc, h.Get());
  EXPECT_TRUE(h.ReleaseDc());
  EXPECT_EQ(nullptr, h.Get());
  EXPECT_TRUE(h.ReleaseDc());  // nothing left to end
  EXPECT_TRUE(h.DeleteDc());
  EXPECT_EQ(0, ReleaseDC(nullptr, dc));

  // A created DC is never released; one the holder does not own is left.
  DcHolder created(nullptr, dc, true, true);
  EXPECT_FALSE(created.ReleaseDc());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
  HDC again = GetDC(nullptr);
  { const DcHolder borrowed(nullptr, again, false, false); }
  // A result of 1 shows that the borrowing holder left the DC unreleased.
  EXPECT_EQ(1, ReleaseDC(nullptr, again));
}

}  // namespace
