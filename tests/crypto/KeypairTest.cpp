// Client keypairs: records round trip with and without a passphrase,
// passphrase caching, unknown algorithms, mismatched and old-form keys, and
// the record's version rules.
#include "crypto/Keypair.h"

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

using namespace SshKeys;
using Bytes = std::vector<unsigned char>;

// Hands out one function-local static, because its address goes to SetBuiltinKeypairKey and stays
// valid for the rest of the process. Tests call this before decoding a record that has no
// passphrase, since such a record is encrypted under this key. The 50 is the literal's length
// without its terminating zero.
CryptLiteralB& TestBuiltinKey() {
  static CryptLiteralB key("TestBuiltinKeyOfFiftyLettersAndDigits0123456789abc", 50);
  SetBuiltinKeypairKey(&key);
  return key;
}

struct Pass {
  // An empty string leaves the block unset. The caching test depends on that: handing over an
  // unset block clears the cached passphrase.
  explicit Pass(const std::string& s) {
    if (!s.empty())
      block.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()), u"test");
  }
  RandomCryptBlock<datavect<unsigned char>> block;
};

struct Generated {
  datavect<unsigned char> stored, blob;
};

// The public blob is derived from the new private key, so the two halves of one result match. A
// test that wants a mismatch has to combine the halves of two results.
Generated Generate(const char16_t* alg, DWORD bits = 0) {
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, alg, bits));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  Generated g;
  priv->Store(g.stored);
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(g.blob);
  return g;
}

Bytes EncodeRecord(const KeypairData& d) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  d.EncodeT(ctx, nullptr);
  return Vec(out);
}

// A stored keypair record: private bytes encrypted under the passphrase, or
// the built-in key when it is empty.
Bytes MakeRecord(const datavect<unsigned char>& blob, SeqPtr<unsigned char> privatePlain, const std::string& passphrase) {
  KeypairData d;
  d.m_comment = u"user@host";
  d.m_publicKey = blob;
  d.m_bPassphraseProtected = !passphrase.empty();
  Pass p(passphrase);
  // The cast gives both branches of the conditional a common block type. The last argument and
  // m_bPassphraseProtected come from the same emptiness test, so the flag in the record agrees
  // with the way the private bytes were encrypted.
  d.m_privateKey = EncryptDecrypt::Encrypt(privatePlain, passphrase.empty() ? TestBuiltinKey() : static_cast<CryptBlock<datavect<unsigned char>>&>(p.block),
                                           !passphrase.empty());
  return EncodeRecord(d);
}

// Decodes exactly one record; bytes left over count as a failure. Exceptions from the decoding
// constructor pass through to the caller, which is how the mismatch test gets at its error text.
RefPtr<KeypairToken> Token(const Bytes& rec) {
  StaticDecodeContext ctx(View(rec));
  RefPtr<KeypairToken> t(new KeypairToken(ctx, nullptr));
  EXPECT_FALSE(ctx.AnyLeft());
  return t;
}

TEST(Keypair, RoundTripWithoutAPassphraseForEveryKeyType) {
  TestBuiltinKey();
  for (const char16_t* alg : {u"ssh-ed25519", u"ecdsa-sha2-nistp256", u"ssh-rsa"}) {
    SCOPED_TRACE(Narrow(SeqPtr<WCHAR>(alg)));
    // Ed25519 and P-256 keys have a fixed size, so the 2048 only sets a length for RSA.
    Generated g = Generate(alg, 2048);
    const Bytes rec = MakeRecord(g.blob, View(g.stored), "");
    RefPtr<KeypairToken> t = Token(rec);
    ASSERT_TRUE(t->m_keypair);
    EXPECT_TRUE(t->m_keypair->m_validated);
    EXPECT_EQ(Narrow(t->GetComment()), "user@host");
    EXPECT_EQ(Narrow(t->GetInfoString(1)), Narrow(SeqPtr<WCHAR>(alg)));
    EXPECT_EQ(Vec(t->GetPublicKeyBlob()), Vec(g.blob));
    EXPECT_EQ(Vec(t->GetVerifiedKeypairNonConst()->GetPrivateKey()), Vec(g.stored));
    // Compared after the private key has been read, so decrypting it must leave the encoded record
    // as it was.
    EXPECT_EQ(Vec(t->GetKeypairToken()), rec);
  }
}

TEST(Keypair, PassphraseCachingAndTesting) {
  TestBuiltinKey();
  Generated g = Generate(u"ssh-ed25519");
  const Bytes rec = MakeRecord(g.blob, View(g.stored), "open sesame");
  RefPtr<KeypairToken> t = Token(rec);
  RefPtr<Keypair> k = t->GetVerifiedKeypairNonConst();
  EXPECT_FALSE(k->m_validated);  // decoded before any passphrase was known
  EXPECT_FALSE(k->HasCachedPassphrase());
  EXPECT_EQ(k->GetStoredPrivateKey()[4], 0x51);  // work factor 20
  uint64_t info[2];
  // The wrong passphrase differs only in the case of its last letter.
  Pass wrong("open sesamE"), right("open sesame");
  k->CachePassphrase(wrong.block);
  // HasCachedPassphrase only says that something is cached, not that it fits. With a wrong
  // passphrase TestPassphrase and Validate return false, while GetPrivateKey throws.
  EXPECT_TRUE(k->HasCachedPassphrase());
  EXPECT_FALSE(k->TestPassphrase());
  EXPECT_FALSE(k->Validate(info));
  try {
    k->GetPrivateKey();
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "EncryptDecrypt: incorrect key");
  }
  k->CachePassphrase(right.block);
  EXPECT_TRUE(k->TestPassphrase());
  EXPECT_TRUE(k->Validate(info));
  EXPECT_EQ(Vec(k->GetPrivateKey()), Vec(g.stored));
  Pass none("");
  k->CachePassphrase(none.block);
  EXPECT_FALSE(k->HasCachedPassphrase());
  EXPECT_EQ(Vec(t->GetKeypairToken()), rec);
}

TEST(Keypair, UnknownAlgorithmStillShowsItself) {
  TestBuiltinKey();
  // The blob is the 14-letter name behind its big-endian length, followed by one three-byte
  // string.
  Bytes blob = {0, 0, 0, 14};
  for (char c : std::string("ssh-unheard-of")) blob.push_back(static_cast<unsigned char>(c));
  blob.insert(blob.end(), {0, 0, 0, 3, 1, 2, 3});
  datavect<unsigned char> b;
  for (unsigned char x : blob) b.push_back(x);
  const Bytes rec = MakeRecord(b, {}, "");
  RefPtr<KeypairToken> t = Token(rec);
  // An algorithm that is not known does not fail the decoding: the token fills m_unknownKeypair in
  // place of m_keypair. Comment, name and fingerprints still work, but asking for a verified
  // keypair throws.
  EXPECT_FALSE(t->m_keypair);
  ASSERT_TRUE(t->m_unknownKeypair);
  EXPECT_EQ(Narrow(t->GetComment()), "user@host");
  EXPECT_EQ(Narrow(t->GetInfoString(1)), "ssh-unheard-of");
  EXPECT_EQ(t->GetSha256Fingerprint().size(), 43u);
  EXPECT_FALSE(t->GetMd5Fingerprint().empty());
  EXPECT_EQ(t->GetKeyBits(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(Vec(t->GetKeypairToken()), rec);
  EXPECT_THROW(t->GetVerifiedKeypairPtr(), StrEnsureFailed);
}

TEST(Keypair, MismatchedAndOldFormKeysAreRefusedByName) {
  TestBuiltinKey();
  Generated a = Generate(u"ssh-ed25519"), b = Generate(u"ssh-ed25519");
  // Returns the refusal's text, or "no error" if the record was accepted, so a wrongly accepted
  // key shows up in the comparison. Only InvalidArgument is caught; another exception type fails
  // the test.
  auto error = [](const Bytes& rec) {
    try {
      Token(rec);
    } catch (const InvalidArgument& e) {
      return Narrow(e.GetDescription());
    }
    return std::string("no error");
  };
  // The key of one pair is stored with the blob of another. No passphrase stands in the way, so
  // the mismatch already surfaces while the record is decoded.
  EXPECT_EQ(error(MakeRecord(a.blob, View(b.stored), "")),
            "SshKeys::Keypair::Validate: private and public key do not match");
  // The old private-key form: a 64-bit length, then "ssh-rsa".
  Generated r = Generate(u"ssh-rsa", 2048);
  Bytes legacy = {0, 0, 0, 0, 0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 1, 0x23};
  EXPECT_NE(error(MakeRecord(r.blob, View(legacy), "")).find("old form that cannot be converted"), std::string::npos);
  // The algorithm name is matched without regard to letter case, but it must agree with the name
  // inside the key: the next two checks pair different names and get false.
  EXPECT_TRUE(IsLegacyPrivateKey(u"SSH-DSS", View(Bytes{0, 0, 0, 0, 0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'})));
  EXPECT_FALSE(IsLegacyPrivateKey(u"ssh-rsa", View(Bytes{0, 0, 0, 0, 0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'})));
  EXPECT_FALSE(IsLegacyPrivateKey(u"ssh-ed25519", View(legacy)));
  Pass any("x");
  EXPECT_TRUE(EncryptDecrypt::Decrypt({}, any.block).empty());
}

// Records of each version, through the record codec alone.
Bytes Fields(unsigned char version, const Bytes& tail) {
  // A version byte, three one-byte strings with 32-bit lengths, and a zero byte. What follows
  // depends on the version, so callers supply it as the tail.
  Bytes b = {version, 0, 0, 0, 1, 'c', 0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::string DecodeRecord(const Bytes& rec, KeypairData& d) {
  StaticDecodeContext ctx(View(rec));
  try {
    d.DecodeT(ctx, nullptr);
  } catch (const DecodeErr& e) {
    return Narrow(e.GetDescription());
  }
  return "ok";
}

TEST(KeypairData, VersionRules) {
  const Bytes time = {0, 0xDC, 0, 0, 0x12, 0x34, 0x56, 0x78};
  {
    KeypairData d;
    const int64_t before = GetLocalOrUtcTime(1);
    ASSERT_EQ(DecodeRecord(Fields(0, {}), d), "ok");  // the oldest form
    EXPECT_EQ(d.m_nExtendedVersion, 1);
    // The record carries no time, so the value set at construction stays. The object is built just
    // before the clock is read, hence the margin below that reading.
    EXPECT_GE(d.m_dateTime, before - 60000000);  // the construction time
    // A version 0 record is written back as version 1, with extended version 1 and the time as
    // eight bytes, most significant first.
    Bytes again = Fields(1, {1});
    uint64_t t = static_cast<uint64_t>(d.m_dateTime);
    for (int s = 56; s >= 0; s -= 8) again.push_back(static_cast<unsigned char>(t >> s));
    EXPECT_EQ(EncodeRecord(d), again);
  }
  {
    KeypairData d;
    Bytes tail = {1};
    tail.insert(tail.end(), time.begin(), time.end());
    tail.push_back(0x99);
    EXPECT_NE(DecodeRecord(Fields(1, tail), d).find("SshKeys::KeypairData::DecodeT: unexpected data"),
              std::string::npos);
    // The same trailing byte that extended version 1 refuses is kept in m_extended under version 2
    // and written back unchanged.
    tail[0] = 2;
    ASSERT_EQ(DecodeRecord(Fields(1, tail), d), "ok");
    EXPECT_EQ(Vec(d.m_extended), Bytes{0x99});
    EXPECT_EQ(EncodeRecord(d), Fields(1, tail));
  }
  {
    KeypairData d;
    Bytes tail = {3};
    tail.insert(tail.end(), time.begin(), time.end());
    ASSERT_EQ(DecodeRecord(Fields(0, tail), d), "ok");
    EXPECT_EQ(d.m_nExtendedVersion, 3);
    EXPECT_EQ(d.m_dateTime, 0x00DC000012345678);
  }
  KeypairData neg;
  // A negative time is refused when encoding, not when it is assigned.
  neg.m_dateTime = -5;
  EXPECT_THROW(EncodeRecord(neg), StrEnsureFailed);
}

}  // namespace
