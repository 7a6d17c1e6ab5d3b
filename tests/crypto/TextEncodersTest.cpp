// Fingerprint encoders, text encodings, SHA-512 and the result-code tables.
#include "crypto/CodeTable.h"
#include "crypto/FingerprintEncoders.h"
#include "crypto/Sha512.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "tests/crypto/XeTestText.h"

#include <gtest/gtest.h>

namespace {

// Checks the text encoders and decoders, the name checks, SHA-512 and the result-code lookup
// against fixed answers; SHA-512 is also compared with the hash of the loaded module. Several
// tests walk a table of cases, write into an output that already holds some text or a byte, and
// compare the whole, so an encoder that cleared its output instead of appending would fail. Wide
// results are narrowed to std::string first, so a mismatch prints readably. The helper here does
// this for hex: the prefix goes in first and comes back with the digits behind it.
std::string Hex(const std::vector<unsigned char>& b, bool lower, unsigned group, const char* sep, bool trailing,
                const char16_t* prefix = u"") {
  basic_ncstring<WCHAR> out(prefix);
  HexEncode(View(b), out, lower, group, sep, trailing);
  return Narrow(out);
}

TEST(FingerprintEncoders, Hex) {
  std::vector<unsigned char> b = {0x0A, 0xFF};
  EXPECT_EQ(Hex(b, true, 2, ":", false), "0a:ff");
  EXPECT_EQ(Hex(b, true, 2, ":", true), "0a:ff:");
  // Group 0 means no grouping at all, so even the trailing separator is left out.
  EXPECT_EQ(Hex(b, false, 0, ":", true), "0AFF");
  // The group counts hex digits, not bytes: two bytes fill exactly one group of 4, and no
  // separator follows the last group.
  EXPECT_EQ(Hex(b, true, 4, "--", false), "0aff");
  // Five bytes give ten digits, split 4, 4 and 2; the short group comes last.
  EXPECT_EQ(Hex({1, 2, 3, 4, 5}, true, 4, " ", false), "0102 0304 05");
  EXPECT_EQ(Hex(b, true, 2, ":", false, u"MD5:"), "MD5:0a:ff");
  EXPECT_EQ(Hex({}, true, 2, ":", false, u"x"), "x");
}

TEST(FingerprintEncoders, BubbleBabble) {
  // The published examples of the encoding.
  struct Case { std::string in; const char* out; } cases[] = {
      {"", "xexax"},
      {"1234567890", "xesef-disof-gytuf-katof-movif-baxux"},
      {"Pineapple", "xigak-nyryk-humil-bosek-sonax"},
  };
  for (const auto& c : cases) {
    basic_ncstring<WCHAR> out(u">");
    // The length comes from the string, so the empty case passes zero bytes and must still produce
    // the five-letter frame "xexax".
    BubbleBabbleEncode(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), out);
    EXPECT_EQ(Narrow(out), std::string(">") + c.out);
  }
}

TEST(FingerprintEncoders, Base64) {
  struct Case { std::string in; const char* out; } cases[] = {
      {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Many hands", "TWFueSBoYW5kcw=="},
  };
  for (const auto& c : cases) {
    basic_ncstring<WCHAR> out(u"=");
    Base64Encode(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), out);
    EXPECT_EQ(Narrow(out), std::string("=") + c.out);
  }
  // 32 bytes are ten groups of three with two bytes left over: 40 characters plus a last group of
  // four, which ends in a single '='.
  std::vector<unsigned char> d32(32, 0xEE);
  basic_ncstring<WCHAR> out;
  Base64Encode(View(d32), out);
  EXPECT_EQ(out.size(), 44u);
  EXPECT_EQ(out[43], u'=');
  EXPECT_NE(out[42], u'=');
}

TEST(TextEncodings, Base64Decode) {
  // Rows with ok false can still expect output. In "TW!Fu" the '!' is skipped and all three bytes
  // are decoded, yet the call reports failure; "TW" lacks its padding and yields nothing. Padding
  // closes a group but not the text: "TWE=TQ==" gives 4d61 and then 4d.
  struct Case { const char16_t* text; const char* hex; bool ok; } cases[] = {
      {u"TWE=", "4d61", true},        {u"TQ==", "4d", true},       {u"TWFu", "4d616e", true},
      {u"TW", "", false},             {u"T=Q=", "", false},        {u"TWFu\r\nTWE=", "4d616e4d61", true},
      {u"TW!Fu", "4d616e", false},    {u"", "", true},             {u"TQ=\x00e9=", "4d", false},
      {u"TWE=TQ==", "4d614d", true},  {u"T\tW F\nu", "4d616e", true}, {u"TWE=x", "4d61", false},
  };
  for (const auto& c : cases) {
    datavect<unsigned char> out;
    out.push_back(0x99);  // decoding appends
    EXPECT_EQ(Base64Decode(c.text, out, false), c.ok) << Narrow(SeqPtr<WCHAR>(c.text));
    EXPECT_EQ(ToHexText(Vec(out)), std::string("99") + c.hex) << Narrow(SeqPtr<WCHAR>(c.text));
  }
  datavect<unsigned char> out;
  // With the last argument true, decoding stops at the first bad character: the group before '!'
  // is kept and the valid one behind it is not decoded.
  EXPECT_FALSE(Base64Decode(u"TWFu!TWFu", out, true));
  EXPECT_EQ(ToHexText(Vec(out)), "4d616e");
}

TEST(TextEncodings, Sha256Base32Names) {
  basic_ncstring<WCHAR> empty = Sha256ToBase32(SeqPtr<unsigned char>());
  // A digest has 256 bits and a Base32 character carries 5, so 51.2 rounds up to 52 characters.
  EXPECT_EQ(empty.size(), 52u);
  // RFC 4648 Base32 of the SHA-256 of nothing, without padding.
  EXPECT_EQ(Narrow(empty), "4OYMIQUY7QOBJGX36TEJS35ZEQT24QPEMSNZGTFESWMRW6CSXBKQ");
  // Names compare without case, also beyond ASCII, and hash their UTF-8 form.
  EXPECT_EQ(Narrow(NameToSha256Base32(u"Host.Example")), Narrow(NameToSha256Base32(u"host.example")));
  EXPECT_EQ(Narrow(NameToSha256Base32(u"\x00c4rger.example")), Narrow(NameToSha256Base32(u"\x00e4rger.example")));
  // C3 A4 is the UTF-8 form of U+00E4, so hashing these bytes directly must give the same name as
  // the wide text.
  std::string utf8 = "\xc3\xa4rger.example";
  EXPECT_EQ(Narrow(NameToSha256Base32(u"\x00e4rger.example")),
            Narrow(Sha256ToBase32(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()))));
}

TEST(TextEncodings, ToLowerAsciiChangesOnlyAsciiLetters) {
  // The literal is split because B is a hex digit and would otherwise be read as part of the
  // escape. '[' and '@' sit directly beside the ASCII capitals, so they catch a range check that
  // is off by one.
  basic_ncstring<WCHAR> s = ToLowerAscii(u"\x00c4" u"B[@Z");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0], 0x00C4);
  EXPECT_EQ(Narrow(SeqPtr<WCHAR>(s.c_str() + 1, 4)), "b[@z");
}

TEST(TextEncodings, DnsNames) {
  // The rows pin the flags by pairs. 0x01 admits "*" as a whole label but not "a*" or "*a"; 0x02
  // admits non-ASCII letters but not a lone surrogate; 0x04 admits the empty name and a trailing
  // hyphen; 0x08 admits a leading underscore. The total length ends at 253, and with 0x17 a single
  // label may be that long.
  struct Case { uint32_t flags; std::u16string name; bool ok; } cases[] = {
      {0x17, u"*.example.com", true},      {0x17, u"a*.example.com", false}, {0x17, u"-a.example.com", false},
      {0x17, u"a..example.com", false},    {0x17, u"my_host.example", true}, {0x17, std::u16string(254, u'a'), false},
      {0x17, std::u16string(253, u'a'), true}, {0x16, u"*.example.com", false}, {0x00, u"", false},
      {0x04, u"", true},                   {0x00, u"a-", false},             {0x04, u"a-", true},
      {0x00, u"ex\x00e4mple", false},      {0x02, u"ex\x00e4mple", true},    {0x02, u"ex\xd800mple", false},
      {0x00, u"_srv.example", false},      {0x08, u"_srv.example", true},    {0x00, u"a_b", false},
      {0x01, u"*", true},                  {0x01, u"*a", false},             {0x00, u"a b", false},
      {0x00, u"host-1.example", true},     {0x00, u"host.", false},          {0x01, u"*.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidDnsName(c.flags, SeqPtr<WCHAR>(c.name.data(), c.name.size())), c.ok)
        << std::hex << c.flags << " " << Narrow(SeqPtr<WCHAR>(c.name.data(), c.name.size()));
}

TEST(Sha512, KnownAnswersAndBlockBoundaries) {
  unsigned char out[64];
  Sha512(out, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(ToHexText(std::vector<unsigned char>(out, out + 64)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  // This text is 112 bytes long. Padding needs at least 17 more (one marker byte and a 16-byte
  // length), so it no longer fits one 128-byte block and a second final block is needed.
  std::string two = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  Sha512(out, reinterpret_cast<const unsigned char*>(two.data()), static_cast<uint32_t>(two.size()));
  EXPECT_EQ(ToHexText(std::vector<unsigned char>(out, out + 64)),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
            "c7d329eeb6dd26545e96e55b874be909");
  // Empty input may come with a null pointer; only the first eight bytes of the digest are
  // compared.
  Sha512(out, nullptr, 0);
  EXPECT_EQ(ToHexText(std::vector<unsigned char>(out, out + 64)).substr(0, 16), "cf83e1357eefb8bd");
  // Lengths around the one-or-two final blocks agree with the module.
  for (uint32_t n : {111u, 112u, 127u, 128u, 129u, 239u, 240u, 1000u}) {
    std::vector<unsigned char> in(n);
    // The factor 13 makes neighbouring bytes differ, so swapped or repeated input bytes change the
    // digest.
    for (uint32_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 13);
    Sha512(out, in.data(), n);
    // The module's hash serves as reference. 111 is the longest input whose padding fits one block
    // and 112 the first that needs two; 239 and 240 repeat that edge one block later.
    RefPtr<Xe::Hash> h = Xe::InstanceRef().CreateHashUnkeyed(u"sha512");
    h->Update(View(in));
    unsigned char ref[64];
    h->Digest(ref, 64);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 64), std::vector<unsigned char>(ref, ref + 64)) << n;
  }
}

TEST(CodeTable, AfsResults) {
  // The lookup returns a view, so the string is built from pointer and length without relying on a
  // terminator.
  EXPECT_EQ(std::string(GetCodeName(g_afsResultTable, 200500).data(), GetCodeName(g_afsResultTable, 200500).size()),
            "ObjNotFound");
  SeqPtr<char> d = GetCodeDescription(g_afsResultTable, 201800);
  EXPECT_EQ(std::string(d.data(), d.size()), "InvalidOffset");
  SeqPtr<char> ok = GetCodeName(g_afsResultTable, 0);
  EXPECT_EQ(std::string(ok.data(), ok.size()), "OK");
  SeqPtr<char> unknown = GetCodeName(g_afsResultTable, 200501);
  EXPECT_EQ(std::string(unknown.data(), unknown.size()), "(?)");
  EXPECT_TRUE(IsCodeInTable(g_afsResultTable, 100300));
  EXPECT_FALSE(IsCodeInTable(g_afsResultTable, 0x7FFFFFFF));  // the end entry is never matched
  // The last entry of a table only marks its end. Here it is the sole entry, so even its own code
  // 5 is not found and the description falls back to "(?)".
  static const CodeTableEntry empty[] = {{5, "x", 0, "x", 0}};
  EXPECT_FALSE(IsCodeInTable(empty, 5));
  SeqPtr<char> e = GetCodeDescription(empty, 5);
  EXPECT_EQ(std::string(e.data(), e.size()), "(?)");
}

}  // namespace
