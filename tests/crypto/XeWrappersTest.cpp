// The counted wrappers over the module's handles, with the real module.
#include "base/WException.h"
#include "crypto/Xe.h"
#include "tests/crypto/XeTestText.h"

#include <gtest/gtest.h>

namespace {

// Drives the handle wrappers through the shared module instance, with real hashing, encryption,
// signing and key agreement. Objects come mostly from the instance's factory methods and are held
// by RefPtr. Misuse is expected as an exception of a particular family, while a signature that
// does not match or a peer value that is refused comes back as false. The helper here sizes its
// buffer from the hash itself, and taking the digest also resets the hash, which lets a test use
// the same object again.
std::vector<unsigned char> Digest(Xe::Hash& h) {
  datavect<unsigned char> d;
  d.resize(h.DigestSize());
  h.Digest(d.data(), static_cast<DWORD>(d.size()));
  return Vec(d);
}

TEST(XeWrappers, HashUpdateWord32FeedsBigEndian) {
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::Hash> a = xe.CreateHashUnkeyed(u"sha256");
  RefPtr<Xe::Hash> b = xe.CreateHashUnkeyed(u"sha256");
  EXPECT_EQ(a->DigestSize(), 32u);
  a->UpdateWord32(0x01020304);
  std::vector<unsigned char> bytes = {1, 2, 3, 4};
  b->Update(View(bytes));
  EXPECT_EQ(Digest(a.GetRef()), Digest(b.GetRef()));
  // The object starts afresh after a digest: "abc" after reuse is "abc".
  std::vector<unsigned char> abc = {'a', 'b', 'c'};
  a->Update(View(abc));
  EXPECT_EQ(ToHexText(Digest(a.GetRef())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Narrow(xe.GetHashAlgs()), "md5,sha1,sha224,sha256,sha384,sha512");
}

TEST(XeWrappers, LengthsAbove32BitsFailTheNarrowing) {
  RefPtr<Xe::Hash> h = Xe::InstanceRef().CreateHashUnkeyed(u"sha1");
  unsigned char one = 0;
  try {
    // The length is one more than 32 bits can hold, while only one byte really exists. The call
    // must therefore fail on the length before any data is read.
    h->Update(SeqPtr<unsigned char>(&one, 0x100000000ull));
    FAIL();
  } catch (const StrEnsureFailed& e) {
    std::string d = Narrow(e.GetDescription());
    // The description carries the text of the failed condition and the name NumCast, so rewording
    // either in the library breaks this check.
    EXPECT_NE(d.find("value <= std::numeric_limits<OutType>::max()"), std::string::npos) << d;
    EXPECT_NE(d.find("NumCast"), std::string::npos) << d;
  }
}

TEST(XeWrappers, FailedFactoryThrowsTheModulesFamily) {
  try {
    Xe::InstanceRef().CreateHashUnkeyed(u"whirlpool");
    FAIL();
  } catch (const InvalidArgument& e) {
    // One exception object belongs to both families, so a handler for either InvalidArgument or
    // XeException catches it.
    EXPECT_NE(dynamic_cast<const Xe::XeException*>(&e), nullptr);
    EXPECT_NE(Narrow(e.GetDescription()).find("whirlpool"), std::string::npos);
  }
}

TEST(XeWrappers, SymDirectionAndOutputCapacity) {
  Xe& xe = Xe::InstanceRef();
  // The key and IV are 16 bytes each, as AES-128 in CBC mode needs, and the plaintext is exactly
  // two blocks, so no padding comes into play.
  std::vector<unsigned char> key(16, 7), iv(16, 9), plain(32, 0x5A);
  RefPtr<Xe::Sym> enc2 = xe.CreateSym(u"aes128-cbc", u"", 2, View(key), View(iv), {});
  RefPtr<Xe::Sym> enc0 = xe.CreateSym(u"aes128-cbc", u"", 0, View(key), View(iv), {});
  RefPtr<Xe::Sym> dec1 = xe.CreateSym(u"aes128-cbc", u"", 1, View(key), View(iv), {});
  EXPECT_EQ(enc2->Direction(), 2);
  EXPECT_EQ(Narrow(enc2->CipherName()), "aes128-cbc");
  std::vector<unsigned char> c2(32), c0(32), back(32);
  // One byte short: refused before the module sees it, so the context is
  // unchanged and the next call gives the first block's ciphertext.
  EXPECT_THROW(enc2->Process(View(plain), c2.data(), 31), LitBufferTooSmall);
  // CBC chains each block to the one before. Had the refused call advanced enc2, this output would
  // differ from that of enc0, which saw no failed call.
  enc2->Process(View(plain), c2.data(), 32);
  enc0->Process(View(plain), c0.data(), 32);
  EXPECT_EQ(c2, c0);  // any direction other than 1 encrypts
  dec1->Process(View(c2), back.data(), 32);
  EXPECT_EQ(back, plain);
  try {
    enc2->Process(View(plain), c2.data(), 31);
    ADD_FAILURE() << "no throw";
  } catch (const BufferTooSmall& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "Xe: Sym: Process: output buffer too small");
  }
  Xe::SymInfoData info = xe.SymInfo(u"aes256-gcm@openssh.com", u"");
  EXPECT_EQ(info.authenticated, 1);
  EXPECT_EQ(info.keyLength, 32u);
}

TEST(XeWrappers, KeysSignVerifyAndStore) {
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  // The key is generated through the module's entry point directly, which hands out a bare handle;
  // the wrapper built next takes it over.
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, u"ecdsa-sha2-nistp256", 0));
  RefPtr<Xe::PkPriv> gen(new Xe::PkPriv(xe, raw));
  datavect<unsigned char> stored;
  gen->Store(stored);
  uint64_t info = 0;
  RefPtr<Xe::PkPriv> priv = xe.CreatePkPriv(u"ecdsa-sha2-nistp256", View(stored), info);
  // The low 32 bits of the info value hold the key size in bits; the upper half is compared only
  // between the private and public key below.
  EXPECT_EQ(info & 0xFFFFFFFF, 256u);
  RefPtr<Xe::PkPub> pub = xe.CreatePkPubFromPriv(priv.GetRef());
  basic_ncstring<WCHAR> alg, sigs;
  pub->GetAlgs(alg, sigs);
  EXPECT_EQ(Narrow(alg), "ecdsa-sha2-nistp256");
  datavect<unsigned char> blob;
  pub->Store(blob);
  uint64_t pubInfo = 0;
  RefPtr<Xe::PkPub> parsed = xe.CreatePkPub(View(blob), pubInfo);
  EXPECT_EQ(pubInfo, info);
  std::vector<unsigned char> data = {1, 2, 3};
  datavect<unsigned char> sig;
  priv->SignRaw(u"ecdsa-sha2-nistp256", View(data), sig);
  // The reported size is an upper bound, since the length of an encoded ECDSA signature can vary
  // from one signature to the next.
  EXPECT_LE(sig.size(), priv->SigSize(u"ecdsa-sha2-nistp256"));
  EXPECT_TRUE(parsed->Verify(u"ecdsa-sha2-nistp256", View(data), View(sig)));
  // Flipping one bit turns the first byte from 1 into 0. Changed data gives false, whereas an
  // algorithm that does not fit the key throws.
  data[0] ^= 1;
  EXPECT_FALSE(parsed->Verify(u"ecdsa-sha2-nistp256", View(data), View(sig)));
  EXPECT_THROW(parsed->Verify(u"ssh-ed25519", View(data), View(sig)), InvalidArgument);
}

TEST(XeWrappers, KeyAgreementBetweenTwoWrappers) {
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::Ecdh> a = xe.CreateEcdh(u"ecdh-sha2-nistp384"), b = xe.CreateEcdh(u"ecdh-sha2-nistp384");
  datavect<unsigned char> pa, pb, sa, sb;
  basic_ncstring<WCHAR> ia, ib;
  a->GetPublic(pa);
  b->GetPublic(pb);
  // An uncompressed P-384 point is a tag byte and two 48-byte coordinates: 1 + 48 + 48 = 97.
  EXPECT_EQ(pa.size(), 97u);
  ASSERT_TRUE(a->Agree(View(pb), sa, ia)) << Narrow(ia);
  ASSERT_TRUE(b->Agree(View(pa), sb, ib));
  EXPECT_EQ(Vec(sa), Vec(sb));
  EXPECT_TRUE(ia.empty());
  // The length is right and the first byte 4 is the tag of an uncompressed point, so the refusal
  // has to come from the coordinates themselves.
  std::vector<unsigned char> junk(97, 4);
  EXPECT_FALSE(a->Agree(View(junk), sa, ia));
  // The buffer still held the secret agreed above; a failed agreement must empty it so that no
  // stale secret is taken for a new one.
  EXPECT_TRUE(sa.empty());
  EXPECT_FALSE(ia.empty());

  // RFC 2409 group 2 (1024 bits), as the oldest DH key exchange uses.
  std::vector<unsigned char> p = FromHex(
      "00FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
  std::vector<unsigned char> g = {2};
  RefPtr<Xe::Dh> x = xe.CreateDh(View(p), View(g)), y = xe.CreateDh(View(p), View(g));
  // The leading zero byte of the modulus does not count towards its size.
  EXPECT_EQ(x->ModulusBits(), 1024u);
  datavect<unsigned char> px, py, kx, ky;
  x->GetPublic(px);
  y->GetPublic(py);
  ASSERT_TRUE(x->Agree(View(py), kx, ia));
  ASSERT_TRUE(y->Agree(View(px), ky, ib));
  EXPECT_EQ(Vec(kx), Vec(ky));
}

TEST(XeWrappers, RandomNumbersStayInRange) {
  Xe& xe = Xe::InstanceRef();
  std::vector<int> seen(10, 0);
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = xe.GenRandomUpTo(9);
    // This must be an ASSERT: the value indexes the ten counters next, and a larger one would
    // write past them.
    ASSERT_LE(v, 9u);
    ++seen[v];
  }
  // Each value is expected about 200 times in 2000 draws, with a spread of roughly 13, so a fair
  // generator practically never falls to 100.
  for (int n : seen) EXPECT_GT(n, 100);
  EXPECT_EQ(xe.GenRandomUpTo(0), 0u);
  // The maximum covers all 64 bits, so two equal draws in a row have a chance of one in 2^64.
  uint64_t big = xe.GenRandomUpTo(~uint64_t(0));
  uint64_t big2 = xe.GenRandomUpTo(~uint64_t(0));
  EXPECT_NE(big, big2);
}

TEST(XeWrappers, InitOutputsOfTheModule) {
  Xe& xe = Xe::InstanceRef();
  // A match at position 0 tests the beginning of the text and leaves the rest of the version open.
  EXPECT_EQ(Narrow(xe.ProviderText()).rfind("OpenSSL 3", 0), 0u);
  EXPECT_FALSE(xe.InitFlag());  // libcrypto runs unrestricted here
}

}  // namespace
