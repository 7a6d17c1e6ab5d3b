// The host-key store in a registry folder of the test's own: value names
// against an independent derivation, filters, updates, inserts and removals,
// and other processes changing the store.
#include "ssh/client/keys/HostKeyManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/WException.h"
#include "crypto/StrInvalidArgument.h"
#include "crypto/TextEncodings.h"
#include "framework/EncodeContext.h"
#include "tests/base/RegTestUtil.h"
#include "tests/ssh/SshKeygenKeys.h"

namespace {

using SshKeys::HostKey;
using SshKeys::HostKeyToken;

// The object a reference names, as for a pointer.
template <class T>
T& operator*(const RefPtr<T>& p) {
  return p.GetRef();
}

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(static_cast<char>(c));
  return s;
}
std::string N(const basic_ncstring<WCHAR>& w) { return N(w.AsSeq()); }
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
SeqPtr<WCHAR> Seq(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }
SeqPtr<unsigned char> Bytes(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Keys 0 to 3: Ed25519 and the three ECDSA curves.
const std::string& KeyBlob(size_t i) { return keygen::Get(keygen::Kinds().at(i).first).blob; }

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : b) hex += {d[c >> 4], d[c & 15]};
  return hex;
}

std::string Unhex(const std::string& h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

RefPtr<HostKey> MakeKey(const std::string& host, uint32_t port, const std::string& blob, unsigned char origin = 0,
                        const std::string& comment = "") {
  uint64_t info = 0;
  const std::u16string h = W(host);
  RefPtr<HostKey> k(new HostKey(Seq(h), port, Bytes(blob), info));
  k->m_data.m_origin = origin;
  k->m_data.m_comment = Seq(W(comment));
  return k;
}

std::u16string HostPart(const std::string& host) {
  const basic_ncstring<WCHAR> p = NameToSha256Base32(Seq(W(host)));
  return std::u16string(p.data(), p.size());
}

// The store's value names, in the registry's order.
std::vector<std::string> StoredNames() {
  std::vector<std::string> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\HostKeys", 0, KEY_READ, &k)) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[400];
    DWORD len = 400;
    if (RegEnumValueW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr)) break;
    out.push_back(N(SeqPtr<WCHAR>(name, len)));
  }
  RegCloseKey(k);
  return out;
}

void PutValue(const std::u16string& name, const std::string& data) {
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Tarvane\\HostKeys", 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &k, nullptr));
  ASSERT_EQ(0, RegSetValueExW(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size())));
  RegCloseKey(k);
}

std::string InvalidArgumentText(const std::function<void()>& f) {
  try {
    f();
  } catch (const StrInvalidArgument& e) {
    return N(e.GetDescription());
  } catch (const WException& e) {
    return "other: " + N(e.GetDescription());
  }
  return "no exception";
}

class HostKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < 4; ++i) ASSERT_FALSE(KeyBlob(i).empty()) << i;
    dir_ = regtest::UseFreshRegistry();
  }
  void TearDown() override { regtest::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(HostKeyStore, ValueNamesMatchAnIndependentDerivation) {
  const std::string& blob = KeyBlob(0);
  const std::string hex = Hex(blob);
  // python3's hashlib and base32, the host name lower-cased first.
  const std::string py =
      "import hashlib, base64, sys\n"
      "b32 = lambda b: base64.b32encode(hashlib.sha256(b).digest()).decode().rstrip('=')\n"
      "blob = bytes.fromhex(sys.argv[1])\n"
      "for host, port in (('Server', 22), ('server', 2222), ('Mixed.Case.Example', 65535)):\n"
      "    print('HostKey3_%s_%X_%s' % (b32(host.lower().encode()), port, b32(blob)))\n";
  {
    std::ofstream f(dir_ + "/names.py");
    f << py;
  }
  const std::string expected = keygen::Run("python3 " + dir_ + "/names.py " + hex);
  std::string ours;
  for (auto [host, port] : {std::pair<std::string, uint32_t>{"Server", 22}, {"server", 2222}, {"Mixed.Case.Example", 65535}}) {
    ours += N(SshClient::HostKeyValueName(*MakeKey(host, port, blob))) + "\n";
  }
  EXPECT_EQ(ours, expected);
  // The port parts, and one host part for both spellings.
  EXPECT_NE(ours.find("_16_"), std::string::npos);
  EXPECT_NE(ours.find("_8AE_"), std::string::npos);
  EXPECT_EQ(HostPart("Server"), HostPart("server"));
  EXPECT_EQ(HostPart("Server").size(), 52u);
  // The paths of the three stores.
  EXPECT_EQ(N(SshClient::HostKeyStorePath()), "HKEY_CURRENT_USER\\SOFTWARE\\Tarvane\\HostKeys");
  EXPECT_EQ(N(SshClient::KeypairStorePath()), "HKEY_CURRENT_USER\\SOFTWARE\\Tarvane\\Keypairs");
  EXPECT_EQ(N(SshClient::ProxyStorePath()), "HKEY_CURRENT_USER\\SOFTWARE\\Tarvane\\Proxy");
}

TEST_F(HostKeyStore, FiltersSkipWhatTheyCannotReadAndLeaveUnknownKeysOut) {
  RefPtr<SshClient::HostKeyManager> all(new SshClient::HostKeyManager());
  all->Insert(*MakeKey("Server", 22, KeyBlob(0), 0, "first"));
  all->Insert(*MakeKey("server", 22, KeyBlob(1), 1));
  all->Insert(*MakeKey("server", 2222, KeyBlob(2)));
  all->Insert(*MakeKey("other", 22, KeyBlob(3)));
  // Written by anybody: a record of an algorithm the module cannot load, a
  // value of the prefix holding no record, and names no filter matches.
  {
    RefPtr<HostKey> odd = MakeKey("server", 22, KeyBlob(0));
    std::string unknownBlob = std::string("\0\0\0\x0essh-unheard-of\0\0\0\x03xyz", 25);
    odd->m_data.m_publicKey.assign(reinterpret_cast<const unsigned char*>(unknownBlob.data()), unknownBlob.size());
    datavect<unsigned char> rec;
    BvectEncodeContext ctx(&rec);
    odd->m_data.EncodeT(ctx, nullptr);
    PutValue(u"HostKey3_" + HostPart("server") + u"_16_UNKNOWN",
             std::string(reinterpret_cast<const char*>(rec.data()), rec.size()));
  }
  PutValue(u"HostKey3_" + HostPart("server") + u"_16_GARBAGE", "not a host-key record");
  PutValue(u"HostKey3", "short name");
  PutValue(u"hostkey3_" + HostPart("server") + u"_16_X", "other case");

  struct {
    const char* name;
    RefPtr<SshClient::HostKeyManager> m;
    size_t tokens, unknown;
  } cases[] = {
      {"all", all, 5, 1},
      {"host", RefPtr<SshClient::HostKeyManager>(new SshClient::HostKeyManager(Seq(HostPart("SERVER")))), 4, 1},
      {"host and 22", RefPtr<SshClient::HostKeyManager>(new SshClient::HostKeyManager(Seq(HostPart("server")), 22)),
       3, 1},
      {"host and 2222",
       RefPtr<SshClient::HostKeyManager>(new SshClient::HostKeyManager(Seq(HostPart("server")), 2222)), 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.m->Update());
    EXPECT_EQ(c.m->GetHostKeys().size(), c.tokens);
    size_t unknown = 0;
    for (const auto& t : c.m->GetHostKeys()) unknown += t->IsVerifiedKey() ? 0 : 1;
    EXPECT_EQ(unknown, c.unknown) << "the unheard-of key is kept as an unknown host key";
    // Nothing changed: the second Update is false.
    EXPECT_FALSE(c.m->Update());
  }
  // The listing functions copy the verified keys only.
  std::vector<RefPtr<HostKey>> keys = SshClient::ListStoredHostKeys(Seq(HostPart("Server")), 22);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    EXPECT_EQ(N(k->m_data.m_host).size(), 6u);
    EXPECT_EQ(k->m_data.m_nPort, 22u);
  }
  EXPECT_EQ(SshClient::ListStoredHostKeys(Seq(HostPart("server"))).size(), 3u);
  EXPECT_EQ(SshClient::ListStoredHostKeys(*MakeKey("OTHER", 22, KeyBlob(0))).size(), 1u);
  EXPECT_TRUE(SshClient::ListStoredHostKeys(Seq(HostPart("nobody"))).empty());
}

TEST_F(HostKeyStore, InsertAndRemoveIfAutoSaved) {
  RefPtr<SshClient::HostKeyManager> m(new SshClient::HostKeyManager());
  RefPtr<HostKey> user = MakeKey("host", 22, KeyBlob(0), 0, "one");
  RefPtr<HostKey> autoSaved = MakeKey("host", 22, KeyBlob(1), 1);
  // The same user-saved key twice: one value, the second write's record.
  m->Insert(*user);
  user->m_data.m_comment = u"two";
  m->Insert(*user);
  m->Insert(*autoSaved);
  ASSERT_EQ(StoredNames().size(), 2u);
  ASSERT_TRUE(m->Update());
  EXPECT_EQ(N(m->GetHostKeys()[0]->GetComment()) + N(m->GetHostKeys()[1]->GetComment()), "two");
  // An auto-saved key that is stored already, whoever saved it.
  for (RefPtr<HostKey> k : {autoSaved, MakeKey("HOST", 22, KeyBlob(0), 1, "again")}) {
    EXPECT_EQ(InvalidArgumentText([&] { m->Insert(*k); }), "invalid host key reference");
  }
  EXPECT_EQ(StoredNames().size(), 2u);
  EXPECT_FALSE(m->Update());

  HostKeyToken userToken(user);
  RefPtr<HostKey> again = MakeKey("host", 22, KeyBlob(1), 1);
  HostKeyToken autoToken(again);
  RefPtr<HostKey> missing = MakeKey("host", 2222, KeyBlob(1), 1);
  HostKeyToken missingToken(missing);
  // A user-saved key stays, a missing one is refused.
  EXPECT_EQ(InvalidArgumentText([&] { SshClient::HostKeyManager::RemoveIfAutoSaved(userToken); }),
            "invalid host key reference");
  EXPECT_EQ(InvalidArgumentText([&] { SshClient::HostKeyManager::RemoveIfAutoSaved(missingToken); }),
            "invalid host key reference");
  EXPECT_EQ(StoredNames().size(), 2u);
  // The auto-saved one goes, once.
  SshClient::HostKeyManager::RemoveIfAutoSaved(autoToken);
  EXPECT_EQ(StoredNames(), std::vector<std::string>{N(SshClient::HostKeyValueName(*MakeKey("host", 22, KeyBlob(0))))});
  EXPECT_EQ(InvalidArgumentText([&] { SshClient::HostKeyManager::RemoveIfAutoSaved(autoToken); }),
            "invalid host key reference");
  // A value under the auto-saved key's name that holds no record is kept.
  PutValue(W(N(SshClient::HostKeyValueName(*MakeKey("host", 22, KeyBlob(1))))), "garbage");
  EXPECT_EQ(InvalidArgumentText([&] { SshClient::HostKeyManager::RemoveIfAutoSaved(autoToken); }),
            "invalid host key reference");
  EXPECT_EQ(StoredNames().size(), 2u);
}

// Returns when Update reports a change, or after five seconds (false).
bool UpdateSeesAChange(SshClient::HostKeyManager& m) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (m.Update()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(HostKeyStore, AnotherProcessChangesTheStore) {
  RefPtr<SshClient::HostKeyManager> m(new SshClient::HostKeyManager());
  EXPECT_FALSE(m->Update());  // the first listing of an empty store
  ASSERT_EQ(0, regtest::WaitChild(regtest::StartChild("HostKeyStoreChild.Run", "insert-user:" + Hex(KeyBlob(0)))));
  EXPECT_TRUE(UpdateSeesAChange(*m));
  EXPECT_EQ(m->GetHostKeys().size(), 1u);
  // Without a change the store is not read again: a hive damaged in place
  // (which no writer does, so nothing signals) would fail a listing.
  const std::string hive = dir_ + "/user/HKEY_CURRENT_USER.hive";
  {
    std::fstream f(hive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("\xFF\xFF\xFF\xFF", 4);
  }
  EXPECT_FALSE(m->Update());
  EXPECT_FALSE(m->Update());
  // The child's change of the comment replaces the hive.
  ASSERT_EQ(0, system(("rm -f '" + hive + "'").c_str()));
  ASSERT_EQ(0, regtest::WaitChild(regtest::StartChild("HostKeyStoreChild.Run", "insert-user:" + Hex(KeyBlob(0)))));
  EXPECT_TRUE(UpdateSeesAChange(*m));
  EXPECT_FALSE(m->Update());
}

TEST_F(HostKeyStore, TwoProcessesInsertTheSameAutoSavedKey) {
  for (int round = 0; round < 3; ++round) {
    const std::string role = "insert-auto:" + Hex(KeyBlob(round));
    pid_t a = regtest::StartChild("HostKeyStoreChild.Run", role);
    pid_t b = regtest::StartChild("HostKeyStoreChild.Run", role);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const int ra = regtest::WaitChild(a), rb = regtest::WaitChild(b);
    EXPECT_TRUE((ra == 0 && rb == 3) || (ra == 3 && rb == 0)) << ra << " " << rb;
  }
  // One value per round, and no guard value left behind.
  EXPECT_EQ(StoredNames().size(), 3u);
  for (const std::string& n : StoredNames()) EXPECT_EQ(n.rfind("HostKey3_", 0), 0u) << n;
}

// The other process: inserts the key whose blob the role gives in hex for
// host "child" port 22, user-saved (comment: its pid) or auto-saved. Exit 3
// for "invalid host key reference".
TEST(HostKeyStoreChild, Run) {
  const char* role = regtest::ChildRole();
  if (!role) GTEST_SKIP() << "runs as a child process only";
  const std::string r(role);
  const bool autoSaved = r.rfind("insert-auto:", 0) == 0;
  const std::string blob = Unhex(r.substr(r.find(':') + 1));
  try {
    SshClient::HostKeyManager m;
    m.Insert(*MakeKey("child", 22, blob, autoSaved ? 1 : 0, std::to_string(getpid())));
    _exit(0);
  } catch (const StrInvalidArgument& e) {
    _exit(N(e.GetDescription()) == "invalid host key reference" ? 3 : 4);
  } catch (...) {
    _exit(5);
  }
}

}  // namespace
