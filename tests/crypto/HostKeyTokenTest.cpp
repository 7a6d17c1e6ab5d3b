// Host-key records, fingerprint records and tokens: round trips with a real
// key, the version rules, unknown keys, texts and failures.
#include "crypto/HostKeyToken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/RateText.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "tests/crypto/XeTestText.h"

namespace {

using SshKeys::HostKey;
using SshKeys::HostKeyData;
using SshKeys::HostKeyToken;
using SshKeys::KeyFingerprint;
using Bytes = std::vector<unsigned char>;

// Appends v highest byte first: 2222, which is 0x08AE, becomes 00 00 08 AE. The counter is signed
// so that it can fall below zero and end the loop.
void U32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
// Appends a field as a 4-byte length and its bytes, so "fp" becomes 00 00 00 02 66 70; an empty
// field is just four zero bytes.
void Str(Bytes& b, const Bytes& s) {
  U32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
Bytes Ascii(const std::string& s) { return {s.begin(), s.end()}; }

// Makes a fresh key on each call, so the tests compare with the blob they were given and not with
// fixed key bytes.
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
  // The time is 64 bits wide and goes out as two halves, high one first: this and the next line
  // give 0x00DC000012345678.
  U32(b, 0x00DC0000);
  U32(b, 0x12345678);  // time
  Str(b, Ascii("a comment"));
  Str(b, key);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Writes a token back to bytes; comparing them with the record that was read shows whether a field
// was lost or changed.
Bytes Encode(const HostKeyToken& t) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  t.EncodeT(ctx, nullptr);
  return Vec(out);
}

// Reads a token and expects the record to be used up to its last byte. The flag chooses between a
// host-key record and a fingerprint record, whose layouts differ.
RefPtr<HostKeyToken> Decode(const Bytes& b, bool fingerprint = false) {
  StaticDecodeContext ctx(View(b));
  RefPtr<HostKeyToken> t(new HostKeyToken(ctx, fingerprint, nullptr));
  EXPECT_FALSE(ctx.AnyLeft());
  return t;
}

// Gives the text of the decoding failure for the tests to search. The fallback holds none of the
// texts searched for, so a record that decodes after all fails the check; exceptions of unrelated
// types pass through to the test.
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
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
  EXPECT_EQ(t->GetSha256Fingerprint().size(), 43u);
  EXPECT_EQ(Encode(t.GetRef()), rec);
  // A copy is its own object with the same answers.
  HostKeyToken copy(t.GetRef());
  EXPECT_EQ(Encode(copy), rec);
  EXPECT_NE(copy.m_hostKey.Get(), t->m_hostKey.Get());
}

TEST(HostKeyToken, VersionRules) {
  const Bytes key = Ed25519Blob();
  // Both versions 0: no origin byte; read as version 1, written with one.
  RefPtr<HostKeyToken> t0 = Decode(Record(0, 0, key, {}));
  EXPECT_EQ(t0->m_hostKey->m_data.m_nExtendedVersion, 1);
  EXPECT_EQ(t0->GetOrigin(), 0);
  // The rewritten record is one byte longer than the one read: both version bytes become 1, and
  // that version carries an origin byte.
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
  // The accepted records here have origin 0 or 1; 2 is refused.
  EXPECT_NE(DecodeError(Record(1, 1, key, {2})).find("Invalid Origin value."), std::string::npos);
  // A record that ends early names where.
  Bytes cut = Record(1, 1, key, {0});
  // Two version bytes, four of length and twelve of host make 18, so the cut falls in the middle
  // of the port.
  cut.resize(20);
  EXPECT_NE(DecodeError(cut).find("SshKeys::HostKeyData::DecodeT at"), std::string::npos) << DecodeError(cut);
}

TEST(HostKeyToken, UnsupportedKeyBecomesAnUnknownHostKeyAndKeepsItsData) {
  // The fields are well-formed and only the algorithm name is unknown, so the record can be kept
  // and written back byte for byte although the module cannot read the key.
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
    // One digest cannot be turned into the other, so the kind that was not stored comes back
    // empty.
    EXPECT_TRUE((c.type == KeyFingerprint::Md5 ? t->GetSha256Fingerprint() : t->GetMd5Fingerprint()).empty());
    EXPECT_EQ(Narrow(t->GetComment()), "fp");
    EXPECT_EQ(t->GetDateTime(), 77);
    EXPECT_EQ(Encode(t.GetRef()), rec);
  }
  // Braces make this a single byte with the value 4, a type that is neither of the two above. The
  // record stops after the digest, so the type has to be refused before the comment is read.
  Bytes bad = {4};
  Str(bad, Bytes(16, 0));
  StaticDecodeContext ctx(View(bad));
  EXPECT_THROW(HostKeyToken(ctx, true, nullptr), StrEnsureFailed);
}

TEST(HostKeyToken, ACopyCanBeChangedWithoutTouchingItsSource) {
  const Bytes key = Ed25519Blob();
  RefPtr<HostKeyToken> t = Decode(Record(1, 1, key, {0}));
  HostKeyToken copy(t.GetRef());
  ASSERT_TRUE(copy.m_hostKeyNonConst);
  // Both pointers lead to one object, so a change through the writable one is what the copy's
  // getters return; the source holds an object of its own.
  ASSERT_EQ(copy.m_hostKeyNonConst.Get(), copy.m_hostKey.Get());
  copy.m_hostKeyNonConst->m_data.m_comment = u"changed";
  copy.m_hostKeyNonConst->m_data.m_nPort = 22;
  EXPECT_EQ(Narrow(copy.GetComment()), "changed");
  EXPECT_EQ(Narrow(t->GetComment()), "a comment");
  EXPECT_EQ(t->GetPort(), 2222u);
  // A fingerprint token's copy likewise.
  Bytes fp = {KeyFingerprint::Sha256};
  Str(fp, Bytes(32, 1));
  Str(fp, Ascii("fp"));
  U32(fp, 0);
  U32(fp, 5);
  RefPtr<HostKeyToken> f = Decode(fp, true);
  HostKeyToken fcopy(f.GetRef());
  ASSERT_TRUE(fcopy.m_fingerprintNonConst);
  fcopy.m_fingerprintNonConst->m_comment = u"other";
  EXPECT_EQ(Narrow(f->GetComment()), "fp");
  EXPECT_EQ(Narrow(fcopy.GetComment()), "other");
}

TEST(HostKeyToken, KindsAndTheVerifiedKey) {
  const Bytes key = Ed25519Blob();
  Bytes odd;
  Str(odd, Ascii("ssh-unheard-of"));
  Str(odd, Ascii("key bytes"));
  Bytes fp = {KeyFingerprint::Md5};
  Str(fp, Bytes(16, 1));
  Str(fp, Ascii(""));
  U32(fp, 0);
  U32(fp, 0);
  // Separates two questions: an unknown key counts as a host key but not as a verified one, and
  // fingerprint and empty tokens are neither.
  struct {
    const char* name;
    RefPtr<HostKeyToken> token;
    bool verified, any;
  } cases[] = {
      {"verified", Decode(Record(1, 1, key, {0})), true, true},
      {"unknown", Decode(Record(1, 1, odd, {0})), false, true},
      {"fingerprint", Decode(fp, true), false, false},
      {"empty", RefPtr<HostKeyToken>(new HostKeyToken()), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.token->IsVerifiedKey(), c.verified);
    EXPECT_EQ(c.token->IsAnyHostKey(), c.any);
    if (c.verified) {
      // Compares addresses: the reference is to the key the token holds, not to a copy.
      EXPECT_EQ(&c.token->GetVerifiedKey(), c.token->m_hostKey.Get());
    } else {
      // Caught by hand rather than with EXPECT_THROW, since the description is checked too: it has
      // to name the failed expression and the function.
      try {
        c.token->GetVerifiedKey();
        ADD_FAILURE() << "no ensure failure";
      } catch (const StrEnsureFailed& e) {
        const std::string d = Narrow(e.GetDescription());
        EXPECT_NE(d.find("m_hostKey.Get()"), std::string::npos) << d;
        EXPECT_NE(d.find("SshKeys::HostKeyToken::GetVerifiedKey"), std::string::npos) << d;
      }
    }
  }
}

TEST(HostKey, Constructors) {
  const Bytes key = Ed25519Blob();
  // A new record: the given values, version 1, origin 0, no comment, now.
  const int64_t before = GetLocalOrUtcTime(1);
  uint64_t info = 0;
  RefPtr<HostKey> k(new HostKey(u"Server.example", 22, View(key), info));
  const int64_t after = GetLocalOrUtcTime(1);
  EXPECT_EQ(Narrow(k->m_data.m_host), "Server.example");
  EXPECT_EQ(k->m_data.m_nPort, 22u);
  EXPECT_EQ(Vec(k->GetPublicKeyBlob()), key);
  EXPECT_EQ(k->m_data.m_nExtendedVersion, 1);
  EXPECT_EQ(k->m_data.m_origin, 0);
  EXPECT_TRUE(k->m_data.m_comment.empty());
  EXPECT_TRUE(k->m_data.m_extended.empty());
  EXPECT_GE(k->m_data.m_dateTime, before);
  EXPECT_LE(k->m_data.m_dateTime, after);
  EXPECT_EQ(Narrow(k->GetInfoString(1)), "ssh-ed25519");
  // The copy to be saved automatically has origin 1; the plain copy keeps 0.
  HostKey autoSaved(k.GetRef(), HostKey::AutoSaved{});
  EXPECT_EQ(autoSaved.m_data.m_origin, 1);
  EXPECT_EQ(HostKey(k.GetRef()).m_data.m_origin, 0);
  EXPECT_EQ(autoSaved.m_data.m_dateTime, k->m_data.m_dateTime);
  EXPECT_EQ(Narrow(autoSaved.GetSha256Fingerprint()), Narrow(k->GetSha256Fingerprint()));
  // A token made from the key takes the caller's reference.
  HostKey* raw = k.Get();
  HostKeyToken t(k);
  EXPECT_FALSE(k);
  EXPECT_EQ(t.m_hostKey.Get(), raw);
  EXPECT_EQ(t.m_hostKeyNonConst.Get(), raw);
  EXPECT_TRUE(t.IsVerifiedKey());
  // A blob the module cannot read makes no key.
  Bytes odd;
  Str(odd, Ascii("ssh-ed25519"));
  Str(odd, Ascii("short"));
  // The algorithm name is a known one this time, but its key field has five bytes where Ed25519
  // needs 32.
  EXPECT_THROW(HostKey(u"h", 22, View(odd), info), WException);
}

TEST(HostKey, MadeFromAnUnknownKeyKeepsItsRecord) {
  Bytes odd;
  Str(odd, Ascii("ssh-unheard-of"));
  Str(odd, Ascii("key bytes"));
  RefPtr<HostKeyToken> t = Decode(Record(1, 1, odd, {1}));
  ASSERT_TRUE(t->m_unknownHostKey);
  // The record already has origin 1, so the plain and the auto-saved copy have to agree on all the
  // values checked.
  for (bool autoSaved : {false, true}) {
    HostKey k = autoSaved ? HostKey(t->m_unknownHostKey.GetRef(), HostKey::AutoSaved{})
                          : HostKey(t->m_unknownHostKey.GetRef());
    EXPECT_EQ(Narrow(k.m_data.m_host), "host.example");
    EXPECT_EQ(k.m_data.m_nPort, 2222u);
    EXPECT_EQ(Narrow(k.GetComment()), "a comment");
    EXPECT_EQ(k.m_data.m_origin, 1);
    EXPECT_EQ(Vec(k.GetPublicKeyBlob()), odd);
    EXPECT_EQ(Narrow(k.GetInfoString(1)), "ssh-unheard-of");
  }
}

TEST(HostKey, AutoSavedCopyOfAUserSavedKey) {
  RefPtr<HostKeyToken> t = Decode(Record(1, 1, Ed25519Blob(), {0}));
  // The record has origin 0, so the 1 can only come from the auto-saved constructor.
  EXPECT_EQ(HostKey(t->GetVerifiedKey(), HostKey::AutoSaved{}).m_data.m_origin, 1);
}

TEST(HostKeyToken, NegativeTimesAreNotWritten) {
  HostKeyData d;
  // The time is signed in memory but a record holds no negative one, so encoding has to throw;
  // FAIL reports a call that returns normally.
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
