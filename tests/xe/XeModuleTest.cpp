// The module as a shared object: its exports, its initialisation outputs and
// random bytes.
#include "tests/xe/XeTestSupport.h"

#include <set>
#include <sstream>
#include <thread>

namespace {

// Comparing whole sets makes the test fail both for an entry point that is missing and for a stray
// symbol that leaks out of the module.
TEST(XeModule, ExportsExactlyTheEntryPoints) {
  std::set<std::string> expected;
// The list macro applies XE_NAME to each entry and #name turns it into a string. The required
// argument is dropped, so entries count as expected whatever its value.
#define XE_NAME(name, required) expected.insert(#name);
  XE_ENTRY_POINTS(XE_NAME)
#undef XE_NAME
  EXPECT_EQ(expected.size(), 58u);
  std::istringstream out(RunCmd("nm -D --defined-only '" + ModulePath() + "'"));
  std::set<std::string> exported;
  std::string addr, type, name;
  while (out >> addr >> type >> name) exported.insert(name);
  EXPECT_EQ(exported, expected);
}

TEST(XeModule, InitReportsProviderTextAndFlags) {
  void* block = nullptr;
  // Starts with all bits set, so a call that never writes the flags fails the mask check below.
  ULONGLONG value = ~0ull;
  XE_OK(Xe().XeInit(&block, &value));
  std::string text = TakeText(static_cast<WCHAR*>(block));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("OpenSSL 3", 0), 0u) << text;
  EXPECT_NE(text.find("provider)"), std::string::npos) << text;
  // The FIPS bit may be set or clear; any other bit fails.
  EXPECT_EQ(value & ~XE_INIT_FIPS, 0u);
  XE_OK(Xe().XeFree());  // balances this extra XeInit
}

TEST(XeModule, RandomBytes) {
  XE_OK(Xe().XeGenRandomBytes(nullptr, 0));
  Bytes a(64, 0), b(64, 0);
  XE_OK(Xe().XeGenRandomBytes(a.data(), 64));
  XE_OK(Xe().XeGenRandomBytes(b.data(), 64));
  EXPECT_NE(a, b);
  // Catches a call that reports success but leaves the buffer untouched.
  EXPECT_NE(a, Bytes(64, 0));
}

TEST(XeModule, ImplementationOptions) {
  BYTE normalized = 0;
  XE_OK(Xe().XeWinCng_AgreeWorkaround(&normalized));
  EXPECT_EQ(normalized, 1);
  XeResult r = Xe().XeWinCng_SetImplPref(u"provider=nosuchprovider");
  EXPECT_FALSE(r.ok);
  ResultText(r);
  XE_OK(Xe().XeWinCng_SetImplPref(u"provider=default"));
  XeHandle e = nullptr;
  XE_OK(Xe().XeEcdhInit(&e, u"curve25519-sha256"));
  WCHAR* name = nullptr;
  XE_OK(Xe().XeWinCng_EcdhImplInEffect(e, &name));
  EXPECT_EQ(TakeText(name), "default");
  Xe().XeEcdhFree(e);
  XE_OK(Xe().XeWinCng_SetImplPref(u""));
}

TEST(XeModule, ConcurrentCallsOnDifferentHandles) {
  // Each thread hashes with its own handle; results must match a lone run.
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  Bytes expected = Digest("sha256", data);
  std::vector<std::thread> threads;
  // One counter per thread, so the threads need no lock.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        XeHandle h = nullptr;
        Bytes out(32);
        // Returning early leaves this thread's counter below 50, which the main thread reports
        // after the join.
        if (!Xe().XeHashUnkeyedInit(&h, u"sha256").ok) return;
        Xe().XeHashUpdate(h, data.data(), static_cast<DWORD>(data.size()));
        Xe().XeHashDigest(h, out.data(), 32);
        Xe().XeHashFree(h);
        good[t] += out == expected;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 50);
}

}  // namespace
