// The SSH client's proxy settings: the record format with its jump-proxy
// fields and newer writers' tails, the refused records, and which
// destinations the bypass list lets past the proxy.
#include "ssh/client/ProxySettings.h"

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "tests/ssh/ProfileTestUtil.h"

namespace {

using namespace profiletest;
using profiletest::Bytes;
using SshClient::ProxySettings;

// Runs the encoder with a default secret context and returns the bytes written, so a test can
// compare a whole record with one built by hand through Wire.
Bytes Encode(const ProxySettings& p) {
  datavect<unsigned char> out;
  BvectEncodeContext e(&out);
  PersistableSecret::Context cx;
  p.EncodeT(e, cx, nullptr);
  return Vec(out);
}

// Decodes b into p and returns the error text, so an expected "" means the record was accepted.
// Fields of p can be checked afterwards because p is the caller's object.
std::string Decode(ProxySettings& p, const Bytes& b) {
  return ErrorOf([&] {
    StaticDecodeContext ctx(View(b));
    PersistableSecret::Context cx;
    p.DecodeT(ctx, cx, nullptr);
  });
}

// Fields 1 to 11 of a record without bypass entries, then what follows.
Wire Head(unsigned lastSave, unsigned ext, bool using_, uint32_t port, unsigned type) {
  // With the fixed texts the head takes 30 bytes: 3 for the two versions and the flag, 9 for
  // "proxy", 4 for the port, 1 for the type, 8 for "user", 4 for the zero count and 1 for the last
  // flag. The caller appends the bypass count, then the SSH status byte and the profile path where
  // the version has them.
  Wire w;
  w.u8(lastSave).u8(ext).flag(using_).utf8("proxy").u32(port).u8(type).utf8("user").u32(0).flag(false);
  return w;
}

// The jump proxy is written as an unused SOCKS4 proxy in the old fields, plus status 2 and the
// profile path at the end. Decoding has to turn that pair back into SshJump while m_usingProxy
// stays false.
TEST(ProxySettings, JumpProxyTravelsInTheTrailingFields) {
  RefPtr<ProxySettings> p(new ProxySettings());
  p->m_proxyType = ProxySettings::SshJump;
  p->m_usingProxy = false;
  p->m_server = u"proxy";
  p->m_userName = u"user";
  p->m_sshProfilePath = u"C:\\jump.tsk";
  const Bytes b = Encode(p.GetRef());
  // A reader of the older fields sees no proxy in use, of type SOCKS4.
  EXPECT_EQ(b, Head(1, 1, false, 1080, 0).u32(0).u8(2).utf8("C:\\jump.tsk").b);
  RefPtr<ProxySettings> back(new ProxySettings());
  EXPECT_EQ(Decode(back.GetRef(), b), "");
  EXPECT_EQ(back->m_proxyType, ProxySettings::SshJump);
  EXPECT_FALSE(back->m_usingProxy);
  EXPECT_EQ(W(back->GetSshProfilePath()), "C:\\jump.tsk");

  // A SOCKS proxy in use wins over the jump status.
  RefPtr<ProxySettings> socks(new ProxySettings());
  // Type 1 with the using flag set decodes as Socks5, although status 1 and a path "x" follow.
  EXPECT_EQ(Decode(socks.GetRef(), Head(1, 1, true, 1080, 1).u32(0).u8(1).utf8("x").b), "");
  EXPECT_EQ(socks->m_proxyType, ProxySettings::Socks5);
  EXPECT_TRUE(socks->m_usingProxy);
}

TEST(ProxySettings, VersionsAndTails) {
  RefPtr<ProxySettings> p(new ProxySettings());
  // Versions 0: the record ends after the bypass list and has no tail.
  EXPECT_EQ(Decode(p.GetRef(), Head(0, 0, false, 1080, 0).u32(0).b), "");
  // The record's own second byte was 0, yet the object holds 1, the number that Encode writes for
  // an ordinary object in the test above.
  EXPECT_EQ(p->m_extendedVersion, 1);
  // One extra byte after a version 0 record is an error, whereas a record with a higher second
  // byte may carry a tail.
  EXPECT_NE(Decode(p.GetRef(), Head(0, 0, false, 1080, 0).u32(0).u8(0).b).find("SshClient::ProxySettings::DecodeT: unexpected data"),
            std::string::npos);
  // A newer writer's tail is kept and written back unchanged.
  const Bytes newer = Head(1, 2, false, 1080, 0).u32(0).u8(0).utf8("").raw({0xDE, 0xAD}).b;
  RefPtr<ProxySettings> n(new ProxySettings());
  EXPECT_EQ(Decode(n.GetRef(), newer), "");
  EXPECT_EQ(Vec(n->m_remaining), (Bytes{0xDE, 0xAD}));
  EXPECT_EQ(Encode(n.GetRef()), newer);
}

// Each record breaks one rule, and the message is searched for as a part of the error, since the
// full text may hold more context. The huge count declares 0xFFFFFFFF entries but supplies one,
// "x", at index 0; the error must therefore name entry 1, where the input ends.
TEST(ProxySettings, RefusedRecordsAndPorts) {
  struct Case {
    const char* what;
    Bytes record;
    const char* message;
  } cases[] = {
      {"port 0", Head(1, 1, true, 0, 0).u32(0).u8(0).utf8("").b, "invalid proxy port"},
      {"port 65536", Head(1, 1, true, 65536, 0).u32(0).u8(0).utf8("").b, "invalid proxy port"},
      {"type 3", Head(1, 1, true, 1080, 3).u32(0).u8(0).utf8("").b, "invalid proxy type"},
      {"bypass type 3", Head(1, 1, true, 1080, 0).u32(1).u8(3).b, "invalid proxy bypass address type"},
      {"IPv4 object size 6", Head(1, 1, true, 1080, 0).u32(1).u8(0).u32(6).u32(0).u8(0).u8(0).b,
       "SshClient::Ip4Bypass::DecodeT: invalid object size"},
      {"IPv6 object size 20", Head(1, 1, true, 1080, 0).u32(1).u8(1).u32(20).b,
       "SshClient::Ip6Bypass::DecodeT: invalid object size"},
      {"DNS name with a star inside", Head(1, 1, true, 1080, 0).u32(1).u8(2).utf8("a.*.b").b,
       "SshClient::DnsNameBypass::DecodeT: invalid DNS name"},
      {"SSH status 3", Head(1, 1, false, 1080, 0).u32(0).u8(3).utf8("").b, "invalid proxy SSH status"},
      {"a huge bypass count", Head(1, 1, false, 1080, 0).u32(0xFFFFFFFF).u8(2).utf8("x").b,
       "SshClient::ProxySettings::DecodeT: at type / nr: 1"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case keeps fields left by a failed decode out of the next one.
    RefPtr<ProxySettings> p(new ProxySettings());
    const std::string err = Decode(p.GetRef(), c.record);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  RefPtr<ProxySettings> p(new ProxySettings());
  // The two values lie just outside the accepted range of 1 to 65535; the upper end itself is then
  // set successfully.
  for (uint32_t bad : {0u, 65536u})
    EXPECT_EQ(ErrorOf([&] { p->SetProxyPort(bad); }), "SshClient::ProxySettings::SetProxyPort: invalid port");
  p->SetProxyPort(65535);
  EXPECT_EQ(p->m_port, 65535u);
}

TEST(ProxySettings, BypassMatching) {
  RefPtr<ProxySettings> p(new ProxySettings());
  p->m_usingProxy = true;
  SshClient::Ip4Bypass* all4 = new SshClient::Ip4Bypass();
  all4->m_ip = 0x0A000001;
  all4->m_sigBits = 0;
  p->m_proxyBypassList.attach_back(all4);
  EXPECT_FALSE(p->UseProxyFor(u"192.0.2.1"));
  EXPECT_TRUE(p->UseProxyFor(u"::1"));
  EXPECT_TRUE(p->UseProxyFor(u"host.example"));
  EXPECT_EQ(W(all4->ToString()), "0.0.0.0/0");

  RefPtr<ProxySettings> names(new ProxySettings());
  names->m_usingProxy = true;
  SshClient::DnsNameBypass* star = new SshClient::DnsNameBypass();
  // The list keeps this very object, not a copy: the name set through star further down changes
  // what the list matches. As constructed, the entry covers host names but not address literals.
  names->m_proxyBypassList.attach_back(star);
  EXPECT_FALSE(names->UseProxyFor(u"any.host"));
  EXPECT_TRUE(names->UseProxyFor(u"10.1.2.3"));
  // The pattern matches the domain itself and names at any depth below it, ignoring case. The
  // match must begin at a label boundary, which rules out badcorp.example, and reach the end of
  // the name, which rules out corp.example.org.
  star->m_dnsName = u"*.Corp.Example";
  struct Case {
    const char16_t* host;
    bool bypassed;
  } cases[] = {{u"corp.example", true}, {u"a.b.corp.example", true}, {u"badcorp.example", false},
               {u"CORP.EXAMPLE", true}, {u"corp.example.org", false}};
  for (const Case& c : cases) EXPECT_EQ(!names->UseProxyFor(SeqPtr<WCHAR>(c.host)), c.bypassed) << Narrow(SeqPtr<WCHAR>(c.host));

  SshClient::Ip6Bypass* six = new SshClient::Ip6Bypass();
  six->m_ip.m_addr[0] = 0x20;
  six->m_ip.m_addr[1] = 0x01;
  six->m_ip.m_addr[2] = 0x0d;
  six->m_ip.m_addr[3] = 0xb8;
  six->m_ip.m_addr[15] = 0x77;
  // Only the first 32 bits, 20 01 0d b8, are compared. 2001:db8::5 matches although its last byte
  // is not 0x77, 2001:db9::5 differs in the fourth byte, and ToString drops the 0x77 as well.
  six->m_sigBits = 32;
  names->m_proxyBypassList.attach_back(six);
  EXPECT_FALSE(names->UseProxyFor(u"2001:db8::5"));
  EXPECT_TRUE(names->UseProxyFor(u"2001:db9::5"));
  EXPECT_EQ(W(six->ToString()), "2001:db8::/32");

  // Without a proxy in use nothing goes through one.
  names->m_usingProxy = false;
  // This host matches neither list entry, so the result comes from the cleared flag alone.
  EXPECT_FALSE(names->UseProxyFor(u"elsewhere.example"));
}

TEST(ProxySettings, PasswordAndItsRoundTrip) {
  // Declared first so that it is destroyed last: the key folder must exist through both the
  // encoding and the decoding below.
  KeyDir keys;
  RefPtr<ProxySettings> p(new ProxySettings());
  p->m_usingProxy = true;
  p->m_proxyType = ProxySettings::Socks5;
  p->SetPassword(View(Bytes{'p', 'w'}));
  EXPECT_TRUE(p->HasProxyPassword());
  // Socks4 makes HasProxyPassword answer false without erasing the secret; after the switch to
  // HttpConnect the same "pw" is still encoded.
  p->m_proxyType = ProxySettings::Socks4;
  EXPECT_FALSE(p->HasProxyPassword());
  p->m_proxyType = ProxySettings::HttpConnect;
  for (auto type : {PersistableSecret::CryptProtData, PersistableSecret::StaticKey}) {
    datavect<unsigned char> out;
    {
      BvectEncodeContext e(&out);
      PersistableSecret::Context cx;
      cx.m_encTypeOverride = type;
      p->EncodeT(e, cx, nullptr);
      // One password in the settings means exactly one secret counted by the context.
      EXPECT_EQ(cx.m_nrExports, 1u);
    }
    RefPtr<ProxySettings> back(new ProxySettings());
    StaticDecodeContext ctx(View(out));
    PersistableSecret::Context cx;
    cx.m_encTypeOverride = type;
    back->DecodeT(ctx, cx, nullptr);
    datavect<unsigned char> plain;
    back->m_password.m_secret.GetPlainFromCrypt(plain);
    EXPECT_EQ(Vec(plain), (Bytes{'p', 'w'}));
    // Only the static key's form says that the password was merely
    // obfuscated.
    EXPECT_EQ(back->m_passwordOnlyObfuscated, type == PersistableSecret::StaticKey);
  }
  // The type is still HttpConnect here, so the false answer shows that an empty sequence removed
  // the password.
  p->SetPassword(SeqPtr<unsigned char>());
  EXPECT_FALSE(p->HasProxyPassword());
}

}  // namespace

namespace {

TEST(ProxySettings, GlobalSettingsFromTheRegistry) {
  char dir[] = "/tmp/proxyreg.XXXXXX";
  const std::string d = mkdtemp(dir);
  // Must come before the first LoadSettings, so that the test reads and writes a registry folder
  // of its own.
  setenv("KRO_REGISTRY_USER_DIR", d.c_str(), 1);
  RefPtr<ProxySettings> p(new ProxySettings());
  // A value set beforehand shows that loading without a key resets the fields instead of leaving
  // them alone.
  p->m_server = u"stale";
  // No key: the defaults, no error.
  EXPECT_EQ(ErrorOf([&] { p->LoadSettings(); }), "");
  EXPECT_EQ(W(p->m_server), "");
  EXPECT_EQ(p->m_port, 1080u);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\Proxy", 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const Bytes record = Head(1, 1, true, 3128, 2).u32(0).u8(0).utf8("").b;
  ASSERT_EQ(RegSetValueExW(key, u"ProxySettings", 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size())),
            ERROR_SUCCESS);
  p->LoadSettings();
  EXPECT_EQ(W(p->m_server), "proxy");
  EXPECT_EQ(p->m_port, 3128u);
  EXPECT_EQ(p->m_proxyType, ProxySettings::HttpConnect);
  // A damaged value is an error that names where it was read.
  const Bytes damaged(record.begin(), record.begin() + 9);
  ASSERT_EQ(RegSetValueExW(key, u"ProxySettings", 0, REG_BINARY, damaged.data(), static_cast<DWORD>(damaged.size())),
            ERROR_SUCCESS);
  const std::string err = ErrorOf([&] { p->LoadSettings(); });
  EXPECT_NE(err.find("SshClient::ProxySettings::LoadSettings"), std::string::npos) << err;
  RegCloseKey(key);
  unsetenv("KRO_REGISTRY_USER_DIR");
  std::filesystem::remove_all(d);
}

}  // namespace

// The using flag is decided first: Socks5 that is not in use asks for no proxy, just like SshJump.
// For a proxy in use, the request's type, the event's kind and the settings' number must agree,
// for example HttpConnect with kind 2.
TEST(ProxySettings, OneMappingOfTheThreeProxyNumberings) {
  struct Case {
    bool using_;
    ProxySettings::ProxyType type;
    ::ProxyType connect;
    int32_t kind;  // -1: no event kind
    const char* name;
  } cases[] = {
      {true, ProxySettings::Socks4, ::ProxyType::Socks4, 0, "Socks4"},
      {true, ProxySettings::Socks5, ::ProxyType::Socks5, 1, "Socks5"},
      {true, ProxySettings::HttpConnect, ::ProxyType::HttpConnect, 2, "HttpConnect"},
      // A jump proxy is a connection of its own: the request names none.
      {false, ProxySettings::SshJump, ::ProxyType::None, -1, "SshJump"},
      {false, ProxySettings::Socks5, ::ProxyType::None, -1, "Socks5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<ProxySettings> p(new ProxySettings());
    p->m_usingProxy = c.using_;
    p->m_proxyType = c.type;
    EXPECT_EQ(p->ConnectProxyType(), c.connect);
    if (c.kind >= 0) {
      EXPECT_EQ(ProxySettings::EventProxyKind(c.connect), c.kind);
      // The event's kind is the settings' own number, with its text.
      EXPECT_EQ(W(ProxySettings::TypeName(static_cast<uint32_t>(c.kind))), c.name);
    }
  }
  // None has no event kind, and neither has a number outside the enumeration; both throw instead
  // of returning a number that could be logged.
  EXPECT_THROW(ProxySettings::EventProxyKind(::ProxyType::None), WLitException);
  EXPECT_THROW(ProxySettings::EventProxyKind(static_cast<::ProxyType>(7)), WLitException);
}
