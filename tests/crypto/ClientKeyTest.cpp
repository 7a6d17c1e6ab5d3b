// Client keys: a new record around a blob the module reads, and the blobs
// it refuses.
#include "crypto/ClientKey.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/RateText.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "tests/crypto/XeTestText.h"

namespace {

// Generates a key pair of the named algorithm and returns the public half as the module itself
// writes it, so the tests start from a blob it can read. Callers pass 0 bits where the algorithm
// name already fixes the size.
std::vector<unsigned char> Blob(const char16_t* alg, DWORD bits) {
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, alg, bits));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  datavect<unsigned char> blob;
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(blob);
  return Vec(blob);
}

TEST(ClientKey, NewRecordAroundAReadableBlob) {
  const std::vector<unsigned char> blob = Blob(u"ecdsa-sha2-nistp384", 0);
  // Taken before the key is made; with a second reading afterwards it brackets the new record's
  // time without needing an exact value.
  const int64_t before = GetLocalOrUtcTime(1);
  uint64_t info = 0;
  RefPtr<SshKeys::ClientKey> k(new SshKeys::ClientKey(View(blob), info));
  EXPECT_EQ(k->m_number, 0u);
  EXPECT_GE(k->m_dateTime, before);
  EXPECT_LE(k->m_dateTime, GetLocalOrUtcTime(1));
  EXPECT_TRUE(k->GetComment().empty());
  EXPECT_TRUE(k->m_extended.empty());
  EXPECT_EQ(Vec(k->GetPublicKeyBlob()), blob);
  EXPECT_EQ(Narrow(k->GetInfoString(1)), "ecdsa-sha2-nistp384");
  EXPECT_EQ(k->GetKeyBits().first, 384u);
  // The comment given with the blob is the key's stored text.
  RefPtr<SshKeys::ClientKey> c(new SshKeys::ClientKey(View(blob), SeqPtr<WCHAR>(u"agent key")));
  EXPECT_EQ(Narrow(c->GetComment()), "agent key");
}

TEST(ClientKey, UnreadableBlobsMakeNoKey) {
  std::vector<unsigned char> cut = Blob(u"ssh-ed25519", 0);
  cut.resize(cut.size() - 3);
  // Nothing at all, a real blob short of its last three bytes, and well-formed fields (a 7-byte
  // name, a 1-byte value) under an unknown algorithm.
  const std::vector<std::vector<unsigned char>> blobs = {
      {}, cut, {0, 0, 0, 7, 's', 's', 'h', '-', 'x', 'y', 'z', 0, 0, 0, 1, 1}};
  for (const auto& b : blobs) {
    uint64_t info = 0;
    EXPECT_THROW(SshKeys::ClientKey(View(b), info), WException) << b.size();
  }
}

}  // namespace
