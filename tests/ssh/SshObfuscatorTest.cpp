// The obfuscation stream against a separate Python rendering of its key
// derivation and handshake (tests/ssh/obfs_derive.py), and its failures.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "base/WException.h"
#include "ssh/transport/SshObfuscator.h"
#include "fuzz/SshCodecSupport.h"

using sshtest::Hex;

namespace {

std::string Python(const std::string& args) {
  std::string out = sshtest::Capture("python3 " KRO_SOURCE_DIR "/tests/ssh/obfs_derive.py " + args);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keeps three cases apart: no keyword gives a null reference, an empty one a QtCrypt in which
// nothing was set, any other one a QtCrypt given its bytes.
RefPtrConst<QtCrypt> Keyword(const std::string* k) {
  if (!k) return RefPtrConst<QtCrypt>();
  RefPtr<QtCrypt> c(new QtCrypt);
  if (!k->empty())
    c->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(k->data()), k->size()), u"test");
  return RefPtrConst<QtCrypt>(c.Get());
}

std::string Keystream(SshObfuscator::Direction d, const std::string* keyword, const std::string& seed, size_t n) {
  SshObfuscator o(d, Keyword(keyword));
  o.SetSeed(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  std::string zeros(n, '\0');
  o.Process(reinterpret_cast<unsigned char*>(zeros.data()), n);
  return zeros;
}

TEST(SshObfuscator, KeysMatchASeparateDerivation) {
  const std::string seed = "0123456789ABCDEF";
  // The keywords lie below, at and above 16 bytes. The last two, of 19 and 18 bytes, differ only
  // from the 17th byte on.
  const std::string five = "abcde", sixteen = "0123456789abcdef", longer = "0123456789abcdefXYZ",
                    other = "0123456789abcdefQQ", empty;
  struct Case {
    const std::string* keyword;
    SshObfuscator::Direction d;
  } cases[] = {
      {nullptr, SshObfuscator::kClientToServer}, {&empty, SshObfuscator::kServerToClient},
      {&five, SshObfuscator::kClientToServer},   {&five, SshObfuscator::kServerToClient},
      {&sixteen, SshObfuscator::kServerToClient}, {&longer, SshObfuscator::kClientToServer},
  };
  for (const Case& c : cases) {
    const std::string label(SshObfuscator::Label(c.d).data(), 16);
    const std::string mine = Hex(Keystream(c.d, c.keyword, seed, 64));
    // The keyword goes as quoted hex, so that an empty one is still passed as an argument.
    EXPECT_EQ(mine, Python("keystream " + Hex(seed) + " '" + Hex(c.keyword ? *c.keyword : empty) + "' " + label +
                           " 64"))
        << (c.keyword ? *c.keyword : "(none)") << " " << label;
  }
  // No keyword and an empty one are the same key; only the first 16 bytes
  // of a keyword count; the directions differ.
  EXPECT_EQ(Keystream(SshObfuscator::kClientToServer, nullptr, seed, 32),
            Keystream(SshObfuscator::kClientToServer, &empty, seed, 32));
  EXPECT_EQ(Keystream(SshObfuscator::kClientToServer, &longer, seed, 32),
            Keystream(SshObfuscator::kClientToServer, &other, seed, 32));
  EXPECT_NE(Keystream(SshObfuscator::kClientToServer, &five, seed, 32),
            Keystream(SshObfuscator::kServerToClient, &five, seed, 32));
}

TEST(SshObfuscator, HandshakeReadsBackSeparately) {
  const std::string keyword = "sesame";
  // Padding may be 0 to 8191 bytes long, so one round would try a single length.
  for (int round = 0; round < 4; ++round) {
    SshObfuscator o(SshObfuscator::kClientToServer, Keyword(&keyword));
    RefPtr<QtBytes> h = o.MakeHandshake();
    std::string bytes(reinterpret_cast<const char*>(h->GetData().data()), h->GetData().size());
    // The 24 bytes are the seed (16), the magic (4) and the padding length (4); a handshake of 100
    // bytes thus has 76 of padding.
    ASSERT_GE(bytes.size(), 24u);
    ASSERT_LE(bytes.size(), 24u + 8191u);
    EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char*>(o.Seed().data()), 16));
    EXPECT_NE(bytes.substr(16, 4), std::string("\x0b\xf5\xca\x7e", 4));
    // The stream goes on with the version line.
    std::string line = "SSH-2.0-test\r\n";
    // Has to be the same object: a new one would not continue the stream where the handshake
    // stopped, and the script could not read the line.
    o.Process(reinterpret_cast<unsigned char*>(line.data()), line.size());
    EXPECT_EQ(Python("handshake " + Hex(keyword) + " " + Hex(bytes + line)),
              "magic=0bf5ca7e padding=" + std::to_string(bytes.size() - 24) + " rest=" + Hex("SSH-2.0-test\r\n"));
  }
}

TEST(SshObfuscator, RefusesASeedOfAnotherSize) {
  SshObfuscator o(SshObfuscator::kServerToClient, RefPtrConst<QtCrypt>());
  // One byte more than a seed, so that the case of 17 stays inside the array.
  const unsigned char seed[17] = {};
  for (size_t n : {0, 15, 17}) {
    try {
      o.SetSeed(SeqPtr<unsigned char>(seed, n));
      ADD_FAILURE() << n;
    } catch (const WException& e) {
      EXPECT_EQ(std::u16string(e.GetDescription().data(), e.GetDescription().size()),
                u"SshObfuscator::SetSeed: invalid seed size.");
    }
  }
}

}  // namespace
