// Host-key records, fingerprint records and tokens: round trips with a real
// key, the version rules, unknown keys, texts and failures.
#include "crypto/HostKeyToken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/WException.h"
#include "crypto/Xe.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "tests/crypto/XeTestText.h"

namespace {

using SshKeys::HostKeyData;
using SshKeys::HostKeyToken;
using SshKeys::KeyFingerprint;
using Bytes = std::vector<unsigned char>;

void U32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void Str(Bytes& b, const Bytes& s) {
  U32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
Bytes Ascii(const std::string& s) { return {s.begin(), s.end()}; }

Bytes Ed25519Blob() {
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, u"ssh-ed25519", 0));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  datavect<unsigned char> blob;
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(blob);
  return Vec(blob);
}

// A host-key record: version bytes, host, port, time, comment, key, then
// whatever tail is given (origin byte and extended bytes).
Bytes Record(unsigned char v, unsigned char ext, const Bytes& key, const Bytes& tail) {
  Bytes b = {v, ext};
  Str(b, Ascii("host.example"));
  U32(b, 2222);
  U32(b, 0x00DC0000);
  U32(b, 0x12345678);  // time
  Str(b, Ascii("a comment"));
  Str(b, key);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes Encode(const HostKeyToken& t) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  t.EncodeT(ctx, nullptr);
  return Vec(out);
}

RefPtr<HostKeyToken> Decode(const Bytes& b, bool fingerprint = false) {
  StaticDecodeContext ctx(View(b));
  RefPtr<HostKeyToken> t(new HostKeyToken(ctx, fingerprint, nullptr));
  EXPECT_FALSE(ctx.AnyLeft());
  return t;
}

std::string DecodeError(const Bytes& b) {
  try {
    Decode(b);
  } catch (const DecodeErr& e) {
    return Narrow(e.GetDescription());
  }
  return "no error";
}

TEST(HostKeyToken, RecordRoundTripWithARealKey) {
  const Bytes key = Ed25519Blob();
  const Bytes rec = Record(1, 1, key, {1});
  RefPtr<HostKeyToken> t = Decode(rec);
  ASSERT_TRUE(t->m_hostKey);
  EXPECT_FALSE(t->m_unknownHostKey);
  EXPECT_EQ(Narrow(t->GetHost()), "host.example");
  EXPECT_EQ(t->GetPort(), 2222u);
  EXPECT_EQ(t->GetDateTime(), 0x00DC000012345678);
  EXPECT_EQ(t->GetOrigin(), 1);
  EXPECT_EQ(Narrow(t->GetComment()), "a comment");
  EXPECT_EQ(Vec(t->GetPublicKeyBlob()), key);
  EXPECT_EQ(Narrow(t->GetInfoString(1)), "ssh-ed25519");
  EXPECT_EQ(t->GetKeyBits().first, 256u);
  EXPECT_EQ(t->GetSha256Fingerprint().size(), 43u);
  EXPECT_EQ(Encode(t.GetRef()), rec);
  // A copy is its own object with the same answers.
  HostKeyToken copy(t.GetRef());
  EXPECT_EQ(Encode(copy), rec);
  EXPECT_FALSE(copy.m_hostKeyNonConst);
}

TEST(HostKeyToken, VersionRules) {
  const Bytes key = Ed25519Blob();
  // Both versions 0: no origin byte; read as version 1, written with one.
  RefPtr<HostKeyToken> t0 = Decode(Record(0, 0, key, {}));
  EXPECT_EQ(t0->m_hostKey->m_data.m_nExtendedVersion, 1);
  EXPECT_EQ(t0->GetOrigin(), 0);
  EXPECT_EQ(Encode(t0.GetRef()), Record(1, 1, key, {0}));
  // Version byte 0 and extended version 3: version 3.
  RefPtr<HostKeyToken> t3 = Decode(Record(0, 3, key, {0}));
  EXPECT_EQ(t3->m_hostKey->m_data.m_nExtendedVersion, 3);
  // A later version keeps the bytes it does not know and writes them back.
  const Bytes v2 = Record(1, 2, key, {0, 0xAA, 0xBB, 0xCC});
  RefPtr<HostKeyToken> t2 = Decode(v2);
  EXPECT_EQ(Vec(t2->m_hostKey->m_data.m_extended), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Encode(t2.GetRef()), v2);
  // The same bytes after a version-1 record are refused.
  EXPECT_NE(DecodeError(Record(1, 1, key, {0, 0xAA})).find("SshKeys::HostKeyData::DecodeT: unexpected data"),
            std::string::npos);
  EXPECT_NE(DecodeError(Record(1, 1, key, {2})).find("Invalid Origin value."), std::string::npos);
  // A record that ends early names where.
  Bytes cut = Record(1, 1, key, {0});
  cut.resize(20);
  EXPECT_NE(DecodeError(cut).find("SshKeys::HostKeyData::DecodeT at"), std::string::npos) << DecodeError(cut);
}

TEST(HostKeyToken, UnsupportedKeyBecomesAnUnknownHostKeyAndKeepsItsData) {
  Bytes odd;
  Str(odd, Ascii("ssh-unheard-of"));
  Str(odd, Ascii("key bytes"));
  const Bytes rec = Record(1, 1, odd, {0});
  RefPtr<HostKeyToken> t = Decode(rec);
  EXPECT_FALSE(t->m_hostKey);
  ASSERT_TRUE(t->m_unknownHostKey);
  EXPECT_EQ(Narrow(t->GetHost()), "host.example");
  EXPECT_EQ(Narrow(t->GetComment()), "a comment");
  EXPECT_EQ(Narrow(t->GetInfoString(1)), "ssh-unheard-of");
  EXPECT_EQ(t->GetKeyBits().first, 0u);
  EXPECT_EQ(Encode(t.GetRef()), rec);
  // Copied as an unknown key too.
  HostKeyToken copy(t.GetRef());
  EXPECT_EQ(Encode(copy), rec);
}

TEST(HostKeyToken, FingerprintRecords) {
  struct {
    uint32_t type;
    Bytes digest;
    std::string text;
  } cases[] = {
      {KeyFingerprint::Md5, Bytes(16, 0xAB), "ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab"},
      {KeyFingerprint::Sha256, Bytes(32, 0), std::string(43, 'A')},
  };
  for (auto& c : cases) {
    Bytes rec = {static_cast<unsigned char>(c.type)};
    Str(rec, c.digest);
    Str(rec, Ascii("fp"));
    U32(rec, 0);
    U32(rec, 77);
    RefPtr<HostKeyToken> t = Decode(rec, true);
    ASSERT_TRUE(t->m_fingerprint);
    EXPECT_EQ(Narrow(t->m_fingerprint->GetText()), c.text);
    EXPECT_EQ(Narrow(c.type == KeyFingerprint::Md5 ? t->GetMd5Fingerprint() : t->GetSha256Fingerprint()), c.text);
    EXPECT_TRUE((c.type == KeyFingerprint::Md5 ? t->GetSha256Fingerprint() : t->GetMd5Fingerprint()).empty());
    EXPECT_EQ(Narrow(t->GetComment()), "fp");
    EXPECT_EQ(t->GetDateTime(), 77);
    EXPECT_EQ(Encode(t.GetRef()), rec);
  }
  Bytes bad = {4};
  Str(bad, Bytes(16, 0));
  StaticDecodeContext ctx(View(bad));
  EXPECT_THROW(HostKeyToken(ctx, true, nullptr), StrEnsureFailed);
}

TEST(HostKeyToken, NegativeTimesAreNotWritten) {
  HostKeyData d;
  d.m_dateTime = -1;
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  try {
    d.EncodeT(ctx, nullptr);
    FAIL();
  } catch (const StrEnsureFailed& e) {
    EXPECT_NE(Narrow(e.GetDescription()).find("value >= 0"), std::string::npos);
  }
}

}  // namespace
