// Network addresses: the three-step parse (IPv4, IPv6, host name), the
// socket-address conversions, comparisons and texts.
#include "net/NetAddress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Going through unsigned char keeps bytes above 0x7F from being sign-extended. The loop ends at
// the first NUL, so texts with a NUL inside have to be built without this helper.
std::u16string U(const char* s) {
  std::u16string out;
  while (*s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
  return out;
}

// Keeps only the low byte of each character, which is enough for the ASCII texts compared here.
std::string Narrow(const basic_ncstring<WCHAR>& s) {
  std::string out;
  for (uint64_t i = 0; i < s.size(); ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

// Passes pointer and length, not a terminated string, so a NUL inside the text reaches the parser.
NetAddress Parse(const std::u16string& text, uint32_t port = 0) {
  NetAddress a;
  a.FromText(SeqPtr<WCHAR>(text.data(), text.size()), port);
  return a;
}

TEST(NetAddress, DefaultAndCopy) {
  NetAddress a;
  EXPECT_EQ(0, a.m_kind);
  EXPECT_EQ(0u, a.m_bytes.size());
  EXPECT_EQ(0u, a.m_port);
  EXPECT_EQ(0u, a.m_scopeId);
  // 70000 does not fit into 16 bits, so the check below would notice a port truncated on the way.
  NetAddress b = Parse(u"fe80::1%3", 70000);
  a = b;
  EXPECT_TRUE(a.Equals(b, 0));
  EXPECT_EQ(70000u, a.m_port);  // a 32-bit port
  NetAddress failed;
  failed.m_bytes.af_ = 16;  // a vector whose storage request yielded nothing
  // The target still holds the IPv6 address from above; the assignment has to take over the
  // vector's state even though the source has no elements.
  a = failed;
  EXPECT_EQ(16u, a.m_bytes.af_);
}

TEST(NetAddress, ParseTable) {
  const struct {
    const char* text;
    uint32_t portArg;
    int32_t kind;
    uint32_t port;
    uint32_t scope;
    const char* ip;  // IpToText for addresses
  } cases[] = {
      {"192.0.2.7", 22, 1, 22, 0, "192.0.2.7"},
      {"192.0.2.7:2222", 0, 1, 2222, 0, "192.0.2.7"},
      {"192.0.2.7:2222", 80, 1, 80, 0, "192.0.2.7"},
      {"192.0.2.256", 0, 3, 0, 0, nullptr},
      {"192.0.2.7:65536", 0, 3, 0, 0, nullptr},
      {"192.0.2", 0, 3, 0, 0, nullptr},
      {"[2001:db8::1]:2222", 0, 2, 2222, 0, "2001:db8::1"},
      {"[2001:db8::1]:", 0, 2, 0, 0, "2001:db8::1"},
      {"[2001:db8::1]", 0, 2, 0, 0, "2001:db8::1"},
      {"[2001:db8::1]:65536", 0, 3, 0, 0, nullptr},
      {"[2001:db8::1]x", 0, 3, 0, 0, nullptr},
      {"[2001:db8::1]:22x", 0, 3, 0, 0, nullptr},
      {"[fe80::1]%3", 0, 3, 0, 0, nullptr},
      {"[2001:db8::1", 0, 3, 0, 0, nullptr},
      {"fe80::1%3", 0, 2, 0, 3, "fe80::1%3"},
      {"[fe80::1%3]:22", 0, 2, 22, 3, "fe80::1%3"},
      {"fe80::1%", 0, 3, 0, 0, nullptr},
      {"fe80::1%12345678901", 0, 3, 0, 0, nullptr},
      {"fe80::1%4294967296", 0, 3, 0, 0, nullptr},
      {"%3", 0, 3, 0, 0, nullptr},
      {"1:2:3:4:5:6:7:8", 0, 2, 0, 0, "1:2:3:4:5:6:7:8"},
      {"1:2:3::5:6:7:8", 0, 2, 0, 0, "1:2:3:0:5:6:7:8"},
      {"1:2:3:4:5:6:7", 0, 3, 0, 0, nullptr},
      {"::2:3:4:5:6:7:8", 0, 3, 0, 0, nullptr},
      {"1:2:3:4:5:6:7::", 0, 3, 0, 0, nullptr},
      {":1::2", 0, 3, 0, 0, nullptr},
      {"1::2:", 0, 3, 0, 0, nullptr},
      {":::1", 0, 3, 0, 0, nullptr},
      {"1::2::3", 0, 3, 0, 0, nullptr},
      {"12345::1", 0, 3, 0, 0, nullptr},
      {"::ffff:192.0.2.7", 0, 3, 0, 0, nullptr},
      {"::", 0, 2, 0, 0, "::"},
      {"::1:22", 0, 2, 0, 0, "::1:22"},
      {"1:0:0:1:0:0:0:1", 0, 2, 0, 0, "1:0:0:1::1"},
      {"1:0:0:1:1:0:0:1", 0, 2, 0, 0, "1::1:1:0:0:1"},
      {"localhost", 7, 3, 7, 0, nullptr},
      {"server:22", 0, 3, 0, 0, nullptr},
      {"", 0, 3, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetAddress a = Parse(U(c.text), c.portArg);
    EXPECT_EQ(c.kind, a.m_kind);
    EXPECT_EQ(c.port, a.m_port);
    // The scope is compared for IPv6 alone; the other rows just carry a 0 in that column.
    if (c.kind == 2) {
      EXPECT_EQ(c.scope, a.m_scopeId);
    }
    if (c.ip) {
      EXPECT_EQ(c.ip, Narrow(a.IpToText()));
    }
    if (c.kind == 3) {
      // A name is stored unchanged, one element per character, and has no IP form: IpToText
      // answers with a fixed text instead of throwing.
      EXPECT_EQ(std::strlen(c.text), a.m_bytes.size());
      EXPECT_EQ(c.text, Narrow(a.ToText()));
      EXPECT_EQ("(GetSockAddr failed)", Narrow(a.IpToText()));
    }
  }
}

// A NUL inside the text never yields the address in front of it.
TEST(NetAddress, EmbeddedNulIsAName) {
  // The explicit length 14 counts nine characters, the NUL and four more; a plain literal would
  // end at the NUL and parse as IPv4.
  const std::u16string text(u"192.0.2.7\0evil", 14);
  NetAddress a = Parse(text);
  EXPECT_EQ(3, a.m_kind);
  EXPECT_EQ(14u, a.m_bytes.size());
  EXPECT_EQ(3, Parse(std::u16string(u"::1\0x", 5)).m_kind);
}

TEST(NetAddress, PredicatesAndAccessors) {
  EXPECT_TRUE(Parse(u"127.255.0.1").IsLoopback());
  EXPECT_TRUE(Parse(u"::1").IsLoopback());
  // The scope does not matter for loopback, nor does the port for the unspecified address below.
  EXPECT_TRUE(Parse(u"::1%5").IsLoopback());
  EXPECT_FALSE(Parse(u"0.0.0.0").IsLoopback());
  EXPECT_FALSE(Parse(u"localhost").IsLoopback());
  EXPECT_TRUE(Parse(u"0.0.0.0", 5).IsUnspecified());
  EXPECT_FALSE(Parse(u"::1").IsUnspecified());
  NetAddress l;
  l.SetLocalHost(2);
  EXPECT_TRUE(l.IsUnspecified());
  EXPECT_EQ("::", Narrow(l.IpToText()));
  l.SetLocalHost(1);
  EXPECT_EQ("127.0.0.1:0", Narrow(l.ToTextWithPort()));
  l.SetLocalHost(3);
  EXPECT_EQ("localhost", Narrow(l.ToText()));
  EXPECT_EQ(0xC0000207u, Parse(u"192.0.2.7").GetIpv4());
  EXPECT_EQ(0xFFFFFFFFu, Parse(u"::1").GetIpv4());
  Ipv6Address none = Parse(u"192.0.2.7").GetIpv6();
  EXPECT_EQ(0xFFFFFFFFu, none.scopeId);
  EXPECT_EQ(0xFF, none.bytes[7]);
  NetAddress v4;
  v4.FromIpv4(0x7F000001);
  EXPECT_EQ("127.0.0.1", Narrow(v4.ToText()));
}

TEST(NetAddress, EqualsAndTexts) {
  // With 0 as the second argument scope and port both count; with 1 a differing port is ignored.
  // Names are compared case-sensitively.
  EXPECT_FALSE(Parse(u"fe80::1%3").Equals(Parse(u"fe80::1%4"), 0));
  EXPECT_FALSE(Parse(u"192.0.2.7", 22).Equals(Parse(u"192.0.2.7", 23), 0));
  EXPECT_TRUE(Parse(u"192.0.2.7", 22).Equals(Parse(u"192.0.2.7", 23), 1));
  EXPECT_TRUE(Parse(u"Server", 1).Equals(Parse(u"Server", 1), 0));
  EXPECT_FALSE(Parse(u"Server", 1).Equals(Parse(u"server", 1), 0));
  EXPECT_EQ(":0", Narrow(NetAddress().ToTextWithPort()));
  // Only IPv6 gets brackets, with the scope inside them, so that the port stays distinguishable
  // from the last group.
  EXPECT_EQ("[fe80::1%3]:22", Narrow(Parse(u"fe80::1%3", 22).ToTextWithPort()));
  EXPECT_EQ("[2001:db8::1]:22", Narrow(Parse(u"2001:db8::1", 22).ToTextWithPort()));
  EXPECT_EQ("192.0.2.7:22", Narrow(Parse(u"192.0.2.7", 22).ToTextWithPort()));
  EXPECT_EQ("server:443", Narrow(Parse(u"server", 443).ToTextWithPort()));
  EXPECT_EQ("(GetSockAddr failed)", Narrow(NetAddress().IpToText()));
}

TEST(NetAddress, SocketAddressRoundTrip) {
  for (const char16_t* text : {u"192.0.2.7:2222", u"[fe80::abcd%7]:65535"}) {
    NetAddress a = Parse(text);
    SOCKADDR_STORAGE ss;
    // The length goes in as the size of the buffer and comes back as the bytes used: 16 for IPv4,
    // 28 for IPv6.
    int length = sizeof ss;
    ASSERT_TRUE(a.GetSockAddr(&ss, &length));
    EXPECT_EQ(a.m_kind == 1 ? 16 : 28, length);
    NetAddress b;
    b.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&ss));
    EXPECT_TRUE(a.Equals(b, 0));
  }
  NetAddress v4 = Parse(u"192.0.2.7", 22);
  SOCKADDR_STORAGE ss;
  // One byte less than the 16 that an IPv4 socket address needs.
  int small = 15;
  EXPECT_FALSE(v4.GetSockAddr(&ss, &small));
  int length = sizeof ss;
  EXPECT_FALSE(Parse(u"name").GetSockAddr(&ss, &length));
  // A socket address holds a 16-bit port, where 65536 would turn into 0; the conversion throws
  // instead.
  NetAddress big = Parse(u"192.0.2.7", 65536);
  EXPECT_ANY_THROW(big.GetSockAddr(&ss, &length));
  SOCKADDR other{};
  other.sa_family = 1;
  // Starts from a valid IPv6 address to show that an unsupported family resets the object to kind
  // 0 and does not leave the old address in place.
  NetAddress c = Parse(u"::1");
  c.FromSockAddr(&other);
  EXPECT_EQ(0, c.m_kind);
}

}  // namespace
