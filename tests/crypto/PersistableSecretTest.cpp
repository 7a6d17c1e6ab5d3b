// Persistable secrets: each stored form round trips, the fallbacks on
// import, counters, and the forms that cannot be used.
#include "crypto/PersistableSecret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "tests/crypto/XeTestText.h"

namespace {

using PS = PersistableSecret;

// Static keys are views: the owner keeps the bytes alive (literals here, or
// strings that outlive the secret).
SeqPtr<unsigned char> Key(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
SeqPtr<unsigned char> Key(const char* literal) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(literal), std::strlen(literal));
}

std::string Plain(PS& s) {
  if (s.m_secret.Empty()) return "";
  datavect<unsigned char> p;
  s.m_secret.GetPlainFromCrypt(p);
  return std::string(p.begin(), p.end());
}

datavect<unsigned char> Export(PS& s, PS::EncType form, PS::Context& cx) {
  cx.m_encTypeOverride = form;
  datavect<unsigned char> out;
  s.ExportSecret(cx, out);
  return out;
}

struct KeyDir {
  KeyDir() {
    char t[] = "/tmp/psecret.XXXXXX";
    path = mkdtemp(t);
    setenv("KRO_USER_KEY_DIR", (path + "/keys").c_str(), 1);
  }
  ~KeyDir() {
    unsetenv("KRO_USER_KEY_DIR");
    std::filesystem::remove_all(path);
  }
  std::string path;
};

TEST(PersistableSecret, StaticKeyRoundTripAndWrongKey) {
  const std::string k1 = "owner key one", k2 = "owner key two";
  PS a(PS::CryptProtData, Key(k1));
  a.SetSecret(Key("proxy password"));
  PS::Context cx;
  datavect<unsigned char> stored = Export(a, PS::StaticKey, cx);
  EXPECT_EQ(cx.m_nrExports, 1u);
  EXPECT_EQ(stored[4], 0);  // plain HMAC derivation: work factor 0

  PS b(PS::CryptProtData, Key(k1));
  PS::Context in;
  in.m_encTypeOverride = PS::StaticKey;
  EXPECT_TRUE(b.ImportSecret(in, View(stored)));
  EXPECT_EQ(Plain(b), "proxy password");
  // Re-exported with the salt the import found: the same bytes.
  EXPECT_EQ(Vec(Export(b, PS::StaticKey, in)), Vec(stored));

  PS c(PS::CryptProtData, Key(k2));
  c.SetSecret(Key("kept"));
  EXPECT_FALSE(c.ImportSecret(in, View(stored)));
  EXPECT_EQ(in.m_nrImportFailures, 1u);
  EXPECT_EQ(in.m_nrImportSuccesses, 1u);
  EXPECT_EQ(Plain(c), "kept");  // unchanged after a failed import
}

TEST(PersistableSecret, UserSealedFormAndFallbacks) {
  KeyDir dir;
  const std::string key = "not 32 bytes";
  PS a(PS::CryptProtData, Key(key));
  a.SetSecret(Key("profile password"));
  PS::Context cx;
  datavect<unsigned char> sealed = Export(a, PS::NoOverride, cx);
  PS b(PS::CryptProtData, Key(key));
  PS::Context in;
  EXPECT_TRUE(b.ImportSecret(in, View(sealed)));
  EXPECT_EQ(Plain(b), "profile password");
  // A passphrase-encrypted value under the static key is found after the
  // sealed form fails.
  datavect<unsigned char> underKey = Export(a, PS::StaticKey, cx);
  PS c(PS::CryptProtData, Key(key));
  std::string told;
  c.m_onFallbackImport = [&](SeqPtr<WCHAR> text) {
    for (WCHAR ch : text) told.push_back(static_cast<char>(ch));
  };
  EXPECT_TRUE(c.ImportSecret(in, View(underKey)));
  EXPECT_EQ(Plain(c), "profile password");
  EXPECT_NE(told.find("static key"), std::string::npos);
  told.clear();
  EXPECT_TRUE(c.ImportSecret(in, View(sealed)));  // the form asked for: nothing to tell
  EXPECT_EQ(told, "");
  // With a 32-byte static key the fallback is the older protected form.
  const std::string key32(32, 'K');
  PS::OldCryptBlock old(Key(key32));
  OpCx ocx;
  ASSERT_TRUE(old.CBB_SetCryptFromPlain("older secret", 12, ocx));
  PS d(PS::CryptProtData, Key(key32));
  EXPECT_TRUE(d.ImportSecret(in, View(old.m_crypt)));
  EXPECT_EQ(Plain(d), "older secret");
  const std::string otherKey32(32, 'L');
  PS e(PS::CryptProtData, Key(otherKey32));
  EXPECT_FALSE(e.ImportSecret(in, View(old.m_crypt)));
  EXPECT_THROW(PS::OldCryptBlock(Key("short")), StrEnsureFailed);
}

TEST(PersistableSecret, EmptyValuesAndStrings) {
  PS a(PS::CryptProtData, Key("k"));
  PS::Context cx;
  a.SetSecret(Key("x"));
  EXPECT_TRUE(a.ImportSecret(cx, {}));
  EXPECT_TRUE(a.m_secret.Empty());
  EXPECT_EQ(cx.m_nrImportSuccesses + cx.m_nrImportFailures, 0u);
  datavect<unsigned char> wire;
  {
    BvectEncodeContext ec(&wire);
    EXPECT_TRUE(a.ExportAndEncode(ec, cx).ok);
  }
  EXPECT_EQ(Vec(wire), (std::vector<unsigned char>{0, 0, 0, 0}));
  EXPECT_EQ(cx.m_nrExports, 0u);
  StaticDecodeContext dc(View(wire));
  bool imported = true;
  EXPECT_TRUE(a.DecodeAndImport(dc, cx, imported).ok);
  EXPECT_FALSE(imported);
  // A string that ends early fails the decode, imported false.
  std::vector<unsigned char> cut = {0, 0, 0, 9, 1};
  StaticDecodeContext dc2(View(cut));
  EXPECT_FALSE(a.DecodeAndImport(dc2, cx, imported).ok);
  EXPECT_FALSE(imported);
  // Encode and decode of a real secret under the static key.
  a.SetSecret(Key("wire secret"));
  cx.m_encTypeOverride = PS::StaticKey;
  datavect<unsigned char> wire2;
  {
    BvectEncodeContext ec(&wire2);
    ASSERT_TRUE(a.ExportAndEncode(ec, cx).ok);
  }
  PS b(PS::CryptProtData, Key("k"));
  StaticDecodeContext dc3(View(wire2));
  EXPECT_TRUE(b.DecodeAndImport(dc3, cx, imported).ok);
  EXPECT_TRUE(imported);
  EXPECT_EQ(Plain(b), "wire secret");
}

TEST(PersistableSecret, FormsThatCannotBeUsed) {
  EXPECT_THROW(PS(PS::NoOverride, {}), StrEnsureFailed);
  EXPECT_THROW(PS(PS::StaticKey, {}), StrEnsureFailed);
  PS a(PS::CryptProtData, Key("k"));
  a.SetSecret(Key("x"));
  PS::Context cx;
  cx.m_encTypeOverride = PS::Hmac;
  std::vector<unsigned char> some(100, 1);
  EXPECT_THROW(a.ImportSecret(cx, View(some)), StrEnsureFailed);
  // No process-wide key is ever stored: GlobalKey and Hmac end at the check.
  try {
    Export(a, PS::Hmac, cx);
    FAIL();
  } catch (const StrEnsureFailed& e) {
    EXPECT_NE(Narrow(e.GetDescription()).find("that.m_globalKeySet"), std::string::npos);
  }
  EXPECT_THROW(Export(a, PS::GlobalKey, cx), StrEnsureFailed);
  EXPECT_THROW(GlobalEncKey(), LazySingleton<GlobalEncKey>::IncorrectInstantiation);
}

}  // namespace
