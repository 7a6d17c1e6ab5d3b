// Hashes and MACs of the module: standard known answers, the reset after a
// digest, and the enumerated order.
#include "tests/xe/XeTestSupport.h"

namespace {

// Copies the characters without a terminating zero, so the hashed length is exactly the text's
// length.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(XeHash, KnownAnswers) {
  // FIPS 180-4 examples ("abc") and RFC 1321 / RFC 3174.
  struct Case { const char* name; std::string msg; const char* hex; } cases[] = {
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(Digest(c.name, Str(c.msg))), c.hex) << c.name;
}

TEST(XeHash, HmacRfc4231AndRfc2202) {
  // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC must hash it down to 32 bytes
  // first; the 20-byte key is only padded.
  Bytes key1(20, 0x0b), key6(131, 0xaa);
  Bytes msg1 = Str("Hi There");
  Bytes msg6 = Str("Test Using Larger Than Block-Size Key - Hash Key First");
  EXPECT_EQ(ToHex(Hmac("hmac-sha2-256", key1, msg1)),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(ToHex(Hmac("hmac-sha2-512", key1, msg1)),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
            "be9d914eeb61f1702e696c203a126854");
  EXPECT_EQ(ToHex(Hmac("hmac-sha2-256", key6, msg6)),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An "etm" name must give the plain HMAC-SHA-512 value: encrypt-then-MAC changes which bytes SSH
  // feeds to the MAC, not how the MAC is computed.
  EXPECT_EQ(ToHex(Hmac("hmac-sha2-512-etm@openssh.com", Str("Jefe"), Str("what do ya want for nothing?"))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(ToHex(Hmac("hmac-sha1", key1, msg1)), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(XeHash, DigestStartsAfreshUnderTheSameKey) {
  // Runs the same sequence through both kinds of init: a MAC name takes the keyed one, otherwise
  // sha256 is hashed without a key.
  for (const char* mac : {"", "hmac-sha2-256"}) {
    HashH h;
    Bytes key = Str("key");
    std::u16string n = U16(*mac ? mac : "sha256");
    XE_OK(*mac ? Xe().XeHashKeyedInit(&h.h, n.c_str(), key.data(), 3) : Xe().XeHashUnkeyedInit(&h.h, n.c_str()));
    // Both algorithms of the loop give 32 bytes, so one buffer size fits either pass.
    Bytes a(32), b(32);
    XE_OK(Xe().XeHashUpdate(h.h, reinterpret_cast<const BYTE*>("first"), 5));
    XE_OK(Xe().XeHashDigest(h.h, a.data(), 32));
    // No new init comes between the two messages: the first digest call itself must have reset the
    // state.
    XE_OK(Xe().XeHashUpdate(h.h, reinterpret_cast<const BYTE*>("abc"), 3));
    XE_OK(Xe().XeHashDigest(h.h, b.data(), 32));
    // The expected value is computed in one go over "abc" alone. Leftover state from "first", or a
    // key lost in the reset, would make b differ.
    EXPECT_EQ(b, *mac ? Hmac(mac, key, Str("abc")) : Digest("sha256", Str("abc"))) << mac;
  }
}

TEST(XeHash, EnumerationsAndRefusals) {
  WCHAR* t = nullptr;
  XE_OK(Xe().XeHashUnkeyedEnum(&t));
  // The whole string is compared, so a new hash, a dropped one or a changed order fails here. The
  // MAC names below are searched for one by one, which leaves their order and further entries
  // open.
  EXPECT_EQ(TakeText(t), "md5,sha1,sha224,sha256,sha384,sha512");
  XE_OK(Xe().XeHashKeyedEnum(&t));
  std::string macs = TakeText(t);
  for (const char* m : {"hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1-etm@openssh.com",
                        "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"})
    EXPECT_NE(macs.find(m), std::string::npos) << m;

  XeHandle h = nullptr;
  // An unknown name must be reported with the name in the error text, and the handle must stay
  // null, which leaves the caller nothing to free.
  XeResult r = Xe().XeHashUnkeyedInit(&h, u"sha3-256");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  EXPECT_NE(ResultText(r).find("sha3-256"), std::string::npos);
  EXPECT_EQ(h, nullptr);

  HashH s;
  XE_OK(Xe().XeHashUnkeyedInit(&s.h, u"sha512"));
  // One byte short of SHA-512's 64-byte digest: the size must be refused, not answered with a
  // truncated digest.
  BYTE small[63];
  r = Xe().XeHashDigest(s.h, small, sizeof small);
  EXPECT_EQ(r.errorKind, XeErrBufferTooSmall);
  ResultText(r);
  // A handle of another family is refused, not misread.
  XeHandle sym = nullptr;
  BYTE key[16] = {}, iv[16] = {};
  XE_OK(Xe().XeSymInit(&sym, u"aes128-ctr", u"", 0, key, 16, iv, 16, nullptr, 0));
  // The key array serves merely as 16 readable input bytes, so the handle's family is the one
  // thing wrong with this call.
  r = Xe().XeHashUpdate(sym, key, 16);
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  ResultText(r);
  // The handle is still a cipher handle after the refusal, so it is released by its own family's
  // function.
  Xe().XeSymFree(sym);
}

}  // namespace
