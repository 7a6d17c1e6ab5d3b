// The country lookup on generated files: lookups inside blocks, in gaps and
// below the first block, every check of the format with its text, a broken
// section that stays broken, and the record's texts without a file.
#include "net/IpToCountry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Each cast keeps the low eight bits of its shifted value, so 0x01020304 becomes the bytes 01 02
// 03 04. Sizes in the header and block counts in the sections are both written this way.
std::string Be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Continents NA and EU; countries US (NA) and DE (EU).
std::string Countries() {
  // Both lists start with their count. A continent is a two-letter code, a name length and the
  // name (0x0d for the 13 characters of "North America"); a country puts the index of its
  // continent in front of the same fields. The literals are split where the next letter is a hex
  // digit, which the escape before it would swallow, and the explicit lengths keep the NUL that is
  // index 0. The total is 39 bytes.
  return std::string("\x02" "NA\x0dNorth America" "EU\x06" "Europe" "\x02", 27) + std::string("\x00US\x02US", 6) +
         std::string("\x01" "DE\x02" "DE", 6);
}

// IPv4: 10.0.0.0/8 US (explicit), 11.0.0.0/8 US (dictionary, no address),
// 20.0.0.0/16 DE (explicit).
std::string V4() {
  std::string s("\x01\x08\x00", 3);
  s += Be32(3);
  s += std::string("\x87\xff\x00\x01\x0a", 5);
  s += std::string("\x00", 1);
  s += std::string("\x8f\xff\x01\x02\x14\x00", 6);
  return s;
}

// IPv6: 2001::/16 DE.
std::string V6() {
  std::string s("\x01\x10\x01", 3);
  s += Be32(1);
  s += std::string("\x8f\xff\x01\x02\x20\x01", 6);
  return s;
}

// A negative size stands for the real one. Any other value goes into the header as given while the
// bodies stay whole, so a case can break a size without touching the data behind it.
std::string File(const std::string& countries, const std::string& v4, const std::string& v6, const char* sig = "GCT1",
                 int64_t cSize = -1, int64_t v4Size = -1) {
  std::string f(sig, 4);
  f += Be32(cSize < 0 ? static_cast<uint32_t>(countries.size()) : static_cast<uint32_t>(cSize));
  f += Be32(v4Size < 0 ? static_cast<uint32_t>(v4.size()) : static_cast<uint32_t>(v4Size));
  f += Be32(static_cast<uint32_t>(v6.size()));
  return f + countries + v4 + v6;
}

// Writes the file and gives its Windows path (drive C: is "/").
std::u16string Write(const std::string& content) {
  static int n = 0;
  // The process id and the counter keep the names apart between parallel test runs and between the
  // cases of one run.
  const std::string path = testing::TempDir() + "kro-countries-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  // The temporary stream is destroyed at the end of this statement, so the content is written and
  // the file closed before the caller opens it.
  std::ofstream(path, std::ios::binary) << content;
  std::u16string w = u"C:";
  for (char c : path) w.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return w;
}

std::string CountryOf(IpToCountry& r, const uint8_t (&a)[4]) {
  const IpToCountry::Country* c = r.LookupIpv4(a);
  // A code is read as exactly two characters, without relying on a terminator; a null result means
  // that no block covers the address.
  return c ? std::string(c->code, 2) + "/" + std::string(c->continent->code, 2) : "none";
}

TEST(IpToCountry, LooksUpBlocksGapsAndFamilies) {
  IpToCountry r;
  const std::u16string path = Write(File(Countries(), V4(), V6()));
  r.Open(SeqPtr<WCHAR>(path.data(), path.size()));
  const struct {
    uint8_t a[4];
    const char* want;
  } cases[] = {{{10, 0, 0, 0}, "US/NA"}, {{10, 1, 2, 3}, "US/NA"}, {{11, 255, 0, 1}, "US/NA"}, {{12, 0, 0, 1}, "none"},
               {{9, 255, 255, 255}, "none"}, {{20, 0, 5, 5}, "DE/EU"},  {{20, 1, 0, 0}, "none"}};
  for (const auto& c : cases) EXPECT_EQ(c.want, CountryOf(r, c.a)) << int(c.a[0]) << "." << int(c.a[1]);
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const IpToCountry::Country* c = r.LookupIpv6(v6);
  ASSERT_TRUE(c);
  EXPECT_EQ("DE", std::string(c->code, 2));
  // An open table refuses a second Open, even with the same path.
  EXPECT_THROW(r.Open(SeqPtr<WCHAR>(path.data(), path.size())), IpToCountry::AlreadyInitialized);
}

TEST(IpToCountry, FormatChecks) {
  const std::string bigCountries(131838, '\0');
  // atOpen says which call has to throw: header and countries are checked by Open, the blocks of
  // the IPv4 section only by a lookup. A countries size of 30 cuts the 39 bytes right after the
  // code "US", where the name length is due.
  const struct {
    std::string file;
    const char* text;
    bool atOpen;
  } cases[] = {
      {File(Countries(), V4(), V6(), "GCT2"), "IpToCountry: Invalid header signature", true},
      {File(Countries(), V4(), V6(), "GCT1", 1), "IpToCountry: Invalid number of countries bytes", true},
      {File(Countries(), V4(), V6(), "GCT1", 131838), "IpToCountry: Invalid number of countries bytes", true},
      {File(Countries(), V4(), V6(), "GCT1", -1, 7), "IpToCountry: Invalid number of IP section bytes", true},
      {File(Countries(), V4(), V6(), "GCT1", -1, 4000001), "IpToCountry: Invalid number of IP section bytes", true},
      {File(Countries() + "x", V4(), V6()), "IpToCountry: End of data expected", true},
      {File(Countries(), V4(), V6(), "GCT1", 30), "IpToCountry: Premature end of data", true},
      {File(Countries(), std::string("\x01\x08\x00", 3) + Be32(100) + std::string("\x00", 1), V6()),
       "IpToCountry: Invalid number of IP blocks", false},
      // An explicit start equal to where the block would start anyway.
      {File(Countries(), std::string("\x01\x08\x00", 3) + Be32(2) + std::string("\x00\x87\xff\x00\x01\x01", 6), V6()),
       "IpToCountry: Invalid IP block order", false},
      // 10.0.0.1/8: bits set after the prefix.
      {File(Countries(), std::string("\x01\x08\x00", 3) + Be32(1) + std::string("\x87\xff\x00\x04\x0a\x00\x00\x01", 8), V6()),
       "IpToCountry: Invalid subnet encoding", false},
      {File(Countries(), std::string("\x01\x08\x05", 3) + Be32(1) + std::string("\x00", 1), V6()),
       "IpToCountry: Invalid country index", false},
      {File(Countries(), std::string("\x01\x08\x00", 3) + Be32(1) + std::string("\x01", 1), V6()),
       "IpToCountry: Invalid dictionary index", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IpToCountry r;
    const std::u16string path = Write(c.file);
    const uint8_t a[4] = {10, 0, 0, 1};
    try {
      r.Open(SeqPtr<WCHAR>(path.data(), path.size()));
      // Reached only if Open returned, so this fails for a case whose error was due in Open.
      EXPECT_FALSE(c.atOpen);
      r.LookupIpv4(a);
      ADD_FAILURE() << "no error";
    } catch (IpToCountry::Err& x) {
      EXPECT_STREQ(c.text, x.what());
    }
    if (!c.atOpen) {
      // The broken section stays broken: no partial table answers.
      try {
        r.LookupIpv4(a);
        ADD_FAILURE() << "a lookup after the failed load answered";
      } catch (IpToCountry::Err& x) {
        EXPECT_STREQ(c.text, x.what());
      }
    }
  }
}

TEST(NetAddressWithCountry, WithoutTheFile) {
  NetAddressWithCountry r;
  r.m_address.FromText(u"192.0.2.7", 22);
  r.LookUpCountry();
  EXPECT_FALSE(r.m_country);
  // The lookup does not throw here: the failure to open the file ends up as text in m_error, and
  // the address itself stays usable below.
  EXPECT_TRUE(r.m_error == ncwstring(u"IpToCountry IPv4 lookup error: Initialization failed: IpToCountry: CreateFile failed"));
  ncwstring text;
  r.ToTextWithPort(text);
  EXPECT_TRUE(text == ncwstring(u"192.0.2.7:22"));
  NetAddressWithCountry name;
  name.m_address.FromText(u"host.example", 22);
  // A host name has no address to look up, so there is no error either, although the file is just
  // as absent.
  name.LookUpCountry();
  EXPECT_TRUE(name.m_error.empty());
  EXPECT_TRUE(name.m_countryText.empty());
}

}  // namespace
