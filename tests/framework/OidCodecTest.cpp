// BER/DER lengths and object identifiers over the framework's codec
// contexts, checked against openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/BerLength.h"
#include "base/Oid.h"
#include "base/StrInvalidDataFormat.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace {

// Each 16-bit unit is cut down to one char, so the result compares correctly only for ASCII text,
// which is what the expected messages in these tests are.
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

// Copies the s_ bytes at p_ into a vector, so that gtest can compare and print them.
std::vector<unsigned char> V(const datavect<unsigned char>& d) { return std::vector<unsigned char>(d.p_, d.p_ + d.s_); }

// openssl's DER for a generator description (given in a configuration
// file, which takes long values that a command line does not).
std::vector<unsigned char> OpensslDer(const std::string& genstr) {
  // The process id keeps test processes running at the same time apart. Calls within one process
  // reuse the name, so they must not overlap.
  std::string path = "/tmp/kro-oid-" + std::to_string(getpid()) + ".der";
  std::string conf = path + ".cnf";
  FILE* cf = fopen(conf.c_str(), "w");
  if (!cf) return {};
  fprintf(cf, "asn1=%s\n", genstr.c_str());
  fclose(cf);
  // Only standard output is discarded; what openssl reports on standard error still shows up in
  // the test log.
  std::string cmd = "openssl asn1parse -genconf " + conf + " -out " + path + " >/dev/null";
  int rc = system(cmd.c_str());
  remove(conf.c_str());
  // Failure is reported as an empty vector, which no real DER value equals, so the caller's
  // comparison fails instead of passing unnoticed.
  if (rc != 0) return {};
  std::vector<unsigned char> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
  fclose(f);
  remove(path.c_str());
  return out;
}

// What openssl asn1parse reads from our DER: its one line of output.
std::string OpensslParse(const std::vector<unsigned char>& der) {
  std::string path = "/tmp/kro-oid-in-" + std::to_string(getpid()) + ".der";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(der.data(), 1, der.size(), f);
  fclose(f);
  // Standard error is merged into the pipe, so an openssl complaint ends up in the returned text
  // and is printed by the failing expectation.
  std::string cmd = "openssl asn1parse -inform DER -in " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  remove(path.c_str());
  return out;
}

// Returns tag, length and content together. An EncodeErr passes through to the caller, which
// EncodeRangeChecks relies on.
datavect<unsigned char> Encode(const Oid& o) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  o.EncodeT(ctx);
  return out;
}

Oid FromText(const char16_t* t) {
  Oid o;
  o.FromStr(t);
  return o;
}

TEST(Oid, FromStrTable) {
  EXPECT_EQ(7u, FromText(u"1.2.840.113554.1.2.2").m_arcs.size());
  // One trailing dot is accepted and adds no arc, while an empty arc in front or in the middle is
  // refused below.
  EXPECT_EQ(2u, FromText(u"1.2.").m_arcs.size());
  EXPECT_EQ(0u, FromText(u"").m_arcs.size());
  // 2^64 - 2 is the largest arc the parser takes; 2^64 - 1 is already "value too large", although
  // it would fit in 64 bits.
  EXPECT_EQ(18446744073709551614ull, FromText(u"1.18446744073709551614").m_arcs[1]);
  struct Bad {
    const char16_t* text;
    const char* message;
  } bad[] = {{u"1..2", "Oid::FromStr() - invalid character, expecting a decimal digit"},
             {u".1", "Oid::FromStr() - invalid character, expecting a decimal digit"},
             {u"1a", "Oid::FromStr() - invalid character, expecting '.'"},
             {u"1.18446744073709551615", "Oid::FromStr() - value too large"},
             {u"1.99999999999999999999", "Oid::FromStr() - value too large"}};
  for (const auto& b : bad) {
    try {
      FromText(b.text);
      ADD_FAILURE() << b.message;
    } catch (const StrInvalidDataFormat& e) {
      EXPECT_EQ(b.message, N(e.GetDescription()));
    }
  }
  EXPECT_THROW(FromText(u"x"), InvalidDataFormat);
}

TEST(Oid, EncodingAgreesWithOpenssl) {
  for (const char* text : {"1.2.840.113554.1.2.2", "1.3.132.0.34", "2.39.4611686018427387903", "1.2.840.10045.3.1.7",
                           "0.0", "2.5.4.3"}) {
    // Widens char by char, which is enough for digits and dots.
    std::u16string w(text, text + strlen(text));
    Oid o = FromText(w.c_str());
    std::vector<unsigned char> ours = V(Encode(o));
    EXPECT_EQ(OpensslDer(std::string("OID:") + text), ours) << text;
    std::string parsed = OpensslParse(ours);
    EXPECT_NE(std::string::npos, parsed.find("OBJECT")) << parsed;
    Oid back;
    StaticDecodeContext dctx(ours.data(), ours.size());
    back.DecodeT(dctx, nullptr);
    EXPECT_EQ(0, back.Compare(o)) << text;
    // The decoder must consume exactly the bytes that were written.
    EXPECT_FALSE(dctx.AnyLeft());
  }
  // Worked by hand, independent of openssl: 1.2 gives 1 * 40 + 2 = 0x2A, 840 = 6 * 128 + 72 gives
  // 86 48, and 113554 gives 86 F7 12, where the high bit marks that another group follows.
  std::vector<unsigned char> kerberos = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
  EXPECT_EQ(kerberos, V(Encode(FromText(u"1.2.840.113554.1.2.2"))));
  // Index 2 is the first content byte, after tag and length. 5 * 40 + 39 = 239 = 0xEF goes out as
  // one plain byte, not split into groups of seven bits.
  EXPECT_EQ(0xEF, Encode(FromText(u"5.39")).p_[2]);
}

TEST(Oid, EncodeRangeChecks) {
  // The first two arcs share one byte as first * 40 + second. 6.39 passes the separate limits, but
  // 6 * 40 + 39 = 279 exceeds 255, hence the message about the combination.
  struct Case {
    const char16_t* text;
    const char* message;
  } cases[] = {{u"1", "Oid::EncodeT: the Oid has less than 2 values"},
               {u"7.1", "Oid::EncodeT: first value is out of range"},
               {u"2.999", "Oid::EncodeT: second value is out of range"},
               {u"6.39", "Oid::EncodeT: second value is out of range in this combination with the first value"},
               // What the reader refuses is not written.
               {u"1.2.4611686018427387904", "Oid::EncodeT: value is out of range (2^62 or more)"},
               {u"1.2.840.18446744073709551614", "Oid::EncodeT: value is out of range (2^62 or more)"}};
  for (const auto& c : cases) {
    try {
      Encode(FromText(c.text));
      ADD_FAILURE() << c.message;
    } catch (const EncodeErr& e) {
      EXPECT_EQ(std::string("- ") + c.message, N(e.GetDescription()));
    }
  }
}

TEST(Oid, DecodeFailures) {
  // In the last row 0x81, eight times 0x80 and 0x00 are ten groups of seven bits with the value
  // 2^63. That would fit in 64 bits, but the decoder refuses it.
  struct Case {
    std::vector<unsigned char> der;
    const char* message;
  } cases[] = {
      {{0x05, 0x01, 0x2A}, "Oid::DecodeT - first byte must be 6 (OBJECT_IDENTIFIER)"},
      {{0x06, 0x00}, "Oid::DecodeT - content length is zero"},
      {{0x06, 0x80, 0x2A}, "BerDecodeLengthDefiniteT() - decoded length is not definite"},
      {{0x06, 0x02, 0x2A, 0x86}, "Oid::DecodeT - inner value length exceeds whole OID size"},
      {{0x06, 0x0B, 0x2A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "Oid::DecodeValueT about to overflow"},
  };
  for (const auto& c : cases) {
    StaticDecodeContext ctx(c.der.data(), c.der.size());
    Oid o;
    try {
      o.DecodeT(ctx, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const DecodeErr& e) {
      EXPECT_NE(std::string::npos, N(e.GetDescription()).find(c.message)) << N(e.GetDescription());
    }
  }
  // The largest arc that decodes: 2^62 - 1 in nine groups.
  std::vector<unsigned char> big = {0x06, 0x0A, 0x2A, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  StaticDecodeContext ctx(big.data(), big.size());
  Oid o;
  o.DecodeT(ctx, nullptr);
  // Two content values give three arcs, because the first byte 0x2A splits into 1 and 2.
  ASSERT_EQ(3u, o.m_arcs.size());
  EXPECT_EQ((uint64_t(1) << 62) - 1, o.m_arcs[2]);
  // ... and it is written back the same.
  const datavect<unsigned char> again = Encode(o);
  EXPECT_EQ(std::vector<unsigned char>(again.p_, again.p_ + again.s_), big);
  // A truncated input fails in the context's own byte read.
  std::vector<unsigned char> cut = {0x06, 0x03, 0x2A};
  StaticDecodeContext c2(cut.data(), cut.size());
  EXPECT_THROW(o.DecodeT(c2, nullptr), DecodeErr);
}

TEST(Oid, Compare) {
  EXPECT_EQ(0, FromText(u"1.2.3").Compare(FromText(u"1.2.3")));
  // When one list is a prefix of the other, the shorter one sorts first; the empty Oid therefore
  // sorts before everything else here.
  EXPECT_EQ(-1, FromText(u"1.2").Compare(FromText(u"1.2.3")));
  EXPECT_EQ(1, FromText(u"1.2.3").Compare(FromText(u"1.2")));
  // Arcs compare as numbers; as text, "10" would come before "9".
  EXPECT_EQ(1, FromText(u"1.10").Compare(FromText(u"1.9")));
  EXPECT_EQ(-1, FromText(u"").Compare(FromText(u"0")));
}

// Decodes one length from the given bytes; definite may be null when the caller does not care
// about the form. A DecodeErr passes through.
uint64_t DecodeLength(std::vector<unsigned char> in, bool* definite = nullptr) {
  StaticDecodeContext ctx(in.data(), in.size());
  uint64_t len = 0;
  bool d = false;
  BerDecodeLengthT(ctx, len, d, nullptr);
  if (definite) *definite = d;
  return len;
}

TEST(BerLength, DecodeForms) {
  bool def = false;
  EXPECT_EQ(0x7Fu, DecodeLength({0x7F}, &def));
  EXPECT_TRUE(def);
  // With the high bit set, the low seven bits of the first byte count the length bytes that
  // follow: 0x81 announces one, here 128.
  EXPECT_EQ(128u, DecodeLength({0x81, 0x80}));
  EXPECT_EQ(0x0102u, DecodeLength({0x84, 0x00, 0x00, 0x01, 0x02}));  // leading zeros accepted
  EXPECT_EQ(0u, DecodeLength({0x80}, &def));
  EXPECT_FALSE(def);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, DecodeLength({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Nine length bytes are fine while the extra one is zero: overflow depends on the value, not on
  // the count. With 0x01 in front, as below, the value would be 2^64.
  EXPECT_EQ(0x0102030405060708ull, DecodeLength({0x89, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  try {
    DecodeLength({0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
    FAIL();
  } catch (const DecodeErr& e) {
    EXPECT_NE(std::string::npos, N(e.GetDescription()).find("BerDecodeLengthT() about to overflow"));
  }
  EXPECT_THROW(DecodeLength({0x82, 0x01}), DecodeErr);  // input ends
  std::vector<unsigned char> indefinite = {0x80};
  StaticDecodeContext ctx(indefinite.data(), 1);
  uint64_t len;
  EXPECT_THROW(BerDecodeLengthDefiniteT(ctx, len, nullptr), DecodeErr);
}

// DER lengths as openssl writes them in front of octet strings.
TEST(BerLength, DerEncodingAgreesWithOpenssl) {
  // The sizes lie on both sides of each change of form: 127 is the last single-byte length, 128
  // needs 81 80, 256 two length bytes and 65536 three.
  for (size_t n : {1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
    // Two hex digits make one octet, so the string holds n octets of 0xAA.
    std::vector<unsigned char> der = OpensslDer("FORMAT:HEX,OCTETSTRING:" + std::string(2 * n, 'A'));
    // Must stop the test here: if openssl failed, der is empty and the iterator arithmetic below
    // would leave the vector.
    ASSERT_GE(der.size(), n + 2) << n;
    // Dropping the tag byte in front and the n content bytes at the end leaves just the length
    // bytes, for n = 128 the pair 81 80.
    std::vector<unsigned char> header(der.begin() + 1, der.end() - static_cast<std::ptrdiff_t>(n));
    datavect<unsigned char> ours;
    BvectEncodeContext ctx(&ours);
    DerEncodeLengthT(ctx, n, nullptr);
    EXPECT_EQ(header, V(ours)) << n;
    StaticDecodeContext dctx(ours.p_, ours.s_);
    uint64_t back = 0;
    BerDecodeLengthDefiniteT(dctx, back, nullptr);
    EXPECT_EQ(n, back);
  }
  datavect<unsigned char> ours;
  BvectEncodeContext ctx(&ours);
  DerEncodeLengthT(ctx, 0, nullptr);
  DerEncodeLengthT(ctx, 0x0102030405060708ull, nullptr);
  // Both lengths went through one context and stand one after the other: zero as a single 00, then
  // 0x88 and its eight bytes, highest first.
  EXPECT_EQ((std::vector<unsigned char>{0x00, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}), V(ours));
}

}  // namespace
