// Loading the cryptography module: choice of the file, resolution of the
// entry points, the one-time load, result checking and random numbers. The
// stand-in modules XeFixture*.so let the tests see what the loader calls.
#include "crypto/Xe.h"
#include "platform/ModuleText.h"
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "tests/base/RegTestUtil.h"
#include "tests/crypto/XeTestText.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// The stand-in's own record (global, as the stand-in declares it, so that a
// call through the looked-up function has the function's own type).
struct XeFixtureCounters {
  int inits;
  int frees;
  int hashInits;
  int hashFrees;
  int hashFreesAtModuleFree;
  int randomCalls;
  DWORD randomBytes;
};

namespace {

// The counters of a stand-in module: the copy the loader uses, kept loaded
// by the test so that they survive the loader's unloading.
XeFixtureCounters* Counters(const char* file) {
  std::string path = std::string(KRO_BINARY_DIR) + "/" + file;
  void* lib = dlopen(path.c_str(), RTLD_NOW);
  if (!lib) return nullptr;
  auto fn = reinterpret_cast<XeFixtureCounters* (*)()>(dlsym(lib, "XeFixtureState"));
  return fn ? fn() : nullptr;
}

std::string Description(const WException& e) { return Narrow(e.GetDescription()); }

TEST(XeLoader, SelectorWordsAreEightLettersWithoutCase) {
  struct Case { const char16_t* text; bool fips; } cases[] = {
      {u"XeCpFips", true}, {u"xecpfips", true}, {u"XECPFIPS", true}, {u"xEcPfIpS", true},
      {u"XeCpFips ", false}, {u"XeCp", false}, {u"XeCpFip", false}, {u"XeWinCng", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Xe::SelectorIs(c.text, u"XeCpFips"), c.fips) << Narrow(SeqPtr<WCHAR>(c.text));
  EXPECT_TRUE(Xe::SelectorIs(u"xewincng", u"XeWinCng"));
}

// Sets the module setting in the registry: a value of the type, or none.
void SetProviderSetting(DWORD type, const std::u16string& text) {
  HKEY k = nullptr;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCryptoProviderKey, 0, nullptr, 0,
                               KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr));
  RegDeleteValueW(k, kCryptoProviderValue);
  if (type != REG_NONE) {
    EXPECT_EQ(0, RegSetValueExW(k, kCryptoProviderValue, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                DWORD((text.size() + 1) * sizeof(char16_t))));
  }
  RegCloseKey(k);
}

// With no selector, the registry value chooses the module; the environment
// does not.
TEST(XeLoader, ProviderSettingComesFromTheRegistry) {
  const std::string dir = regtest::UseFreshRegistry();
  setenv("KRO_TEST_PROVIDER_WORD", "xeCPfips", 1);
  setenv("KRO_CRYPTO_PROVIDER", "XeCpFips", 1);
  struct Case { const char* what; DWORD type; std::u16string text; bool fips; } cases[] = {
      {"no value", REG_NONE, u"", false},
      {"the word in another case", REG_SZ, u"xECpFIPS", true},
      {"an expanded value", REG_EXPAND_SZ, u"%KRO_TEST_PROVIDER_WORD%", true},
      {"a plain value is not expanded", REG_SZ, u"%KRO_TEST_PROVIDER_WORD%", false},
      {"nine characters", REG_SZ, u"XeCpFips ", false},
      {"not a string", REG_DWORD, u"ab", false},
      {"the other word", REG_SZ, u"XeWinCng", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetProviderSetting(c.type, c.text);
    try {
      RefPtr<Xe> xe(Xe::LoadModule(SeqPtr<WCHAR>(), false));
      EXPECT_FALSE(c.fips) << "loaded the default module";
      EXPECT_NE(xe->XeWinCng_SetImplPref, nullptr);  // the module of this build
    } catch (const Xe::XeException& e) {
      EXPECT_TRUE(c.fips) << Description(e);
      EXPECT_NE(Description(e).find("XeCpFips64.dll"), std::string::npos) << Description(e);
    }
  }
  SetProviderSetting(REG_EXPAND_SZ, u"%KRO_TEST_PROVIDER_WORD%64");
  basic_ncstring<WCHAR> value;
  ASSERT_TRUE(ReadCryptoProviderSetting(value));
  EXPECT_EQ(Narrow(value), "xeCPfips64");
  unsetenv("KRO_TEST_PROVIDER_WORD");
  unsetenv("KRO_CRYPTO_PROVIDER");
  regtest::RemoveTree(dir);
}

TEST(XeLoader, MissingRequiredEntryPointNamesIt) {
  try {
    RefPtr<Xe> xe(new Xe(u"XeFixtureNoPkPrivGenerate.dll", false));
    FAIL() << "loaded a module without XePkPrivGenerate";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Description(e).rfind("GetProcAddress(XePkPrivGenerate) failed: ", 0), 0u) << Description(e);
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_PROC_NOT_FOUND));
  }
}

TEST(XeLoader, MissingOptionalEntryPointIsNull) {
  RefPtr<Xe> xe(new Xe(u"XeFixtureNoSetImplPref.dll", false));
  EXPECT_EQ(xe->XeWinCng_SetImplPref, nullptr);
  EXPECT_NE(xe->XeWinCng_AgreeWorkaround, nullptr);
  EXPECT_NE(xe->XePkPrivGenerate, nullptr);
  XeFixtureCounters* c = Counters("XeFixtureNoSetImplPref.so");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->inits, 1);
  EXPECT_TRUE(xe->InitFlag());
  EXPECT_EQ(Narrow(xe->ProviderText()), "fixture provider");
}

TEST(XeLoader, UnloadableFileGivesTheProviderText) {
  try {
    RefPtr<Xe> xe(new Xe(u"XeNoSuchModule64.dll", false));
    FAIL();
  } catch (const Xe::XeException& e) {
    std::string d = Description(e);
    EXPECT_EQ(d.rfind("Failed to load cryptographic provider XeNoSuchModule64.dll.\r\nError: LoadLibraryEx() failed: ", 0),
              0u)
        << d;
  }
}

TEST(XeLoader, ModuleFileCheckRunsNothingAndFailsAsALoadWould) {
  // A missing file, and a file that is no module: the same failure as the load's.
  const std::string dir = std::filesystem::temp_directory_path() / ("kro-xe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/XeJunk64.so") << std::string(128, 'x');
  const std::u16string junk = plat::Utf8ToUtf16(plat::WindowsPathOf(dir + "/XeJunk64.dll"));
  for (const std::u16string& name : {std::u16string(u"XeNoSuchModule64.dll"), junk}) {
    std::string loadText, checkText;
    try {
      RefPtr<Xe> xe(new Xe(SeqPtr<WCHAR>(name.data(), name.size()), false));
      ADD_FAILURE();
    } catch (const Xe::XeException& e) {
      loadText = Description(e);
    }
    try {
      Xe::CheckModuleFile(SeqPtr<WCHAR>(name.data(), name.size()), false);
      ADD_FAILURE();
    } catch (const Xe::XeException& e) {
      checkText = Description(e);
    }
    EXPECT_FALSE(loadText.empty());
    EXPECT_EQ(checkText, loadText);
  }
  std::filesystem::remove_all(dir);

  // A module that is there passes without being run (its set-up would fail).
  XeFixtureCounters* c = Counters("XeFixtureFull.so");
  ASSERT_NE(c, nullptr);
  const int inits = c->inits;
  setenv("XE_FIXTURE_INIT_FAIL", "1", 1);
  EXPECT_NO_THROW(Xe::CheckModuleFile(u"XeFixtureFull.dll", false));
  unsetenv("XE_FIXTURE_INIT_FAIL");
  EXPECT_EQ(c->inits, inits);
}

TEST(XeLoader, FailedInitEndsTheLoad) {
  setenv("XE_FIXTURE_INIT_FAIL", "1", 1);
  try {
    RefPtr<Xe> xe(new Xe(u"XeFixtureFull.dll", false));
    ADD_FAILURE();
  } catch (const Xe::XeException& e) {
    EXPECT_EQ(Description(e), "fixture: initialisation refused");
  }
  unsetenv("XE_FIXTURE_INIT_FAIL");
}

TEST(XeLoader, CheckResultChoosesTheFamilyAndText) {
  RefPtr<Xe> xe(new Xe(u"XeFixtureFull.dll", false));
  XeFixtureCounters* c = Counters("XeFixtureFull.so");
  ASSERT_NE(c, nullptr);
  int inits = c->hashInits, frees = c->hashFrees;
  try {
    xe->CreateHashUnkeyed(u"nomsg");
    ADD_FAILURE();
  } catch (const InvalidInput&) {
    ADD_FAILURE() << "a general failure is not an input failure";
  } catch (const Xe::XeException& e) {
    EXPECT_EQ(Description(e), "Xe: the cryptographic provider failed without providing an error message");
  }
  try {
    xe->CreateHashUnkeyed(u"null");
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(Description(e), "");
    EXPECT_NE(dynamic_cast<const Xe::XeException*>(&e), nullptr);
  }
  EXPECT_THROW(xe->CreateHashUnkeyed(u"data"), InvalidDataFormat);
  try {
    xe->CreateHashUnkeyed(u"small");
    ADD_FAILURE();
  } catch (const BufferTooSmall& e) {
    EXPECT_EQ(Description(e), "fixture: too small");
  }
  // Nothing was created, so nothing was freed.
  EXPECT_EQ(c->hashInits, inits);
  EXPECT_EQ(c->hashFrees, frees);
}

TEST(XeLoader, HashListWithoutTextIsEmpty) {
  RefPtr<Xe> xe(new Xe(u"XeFixtureFull.dll", false));
  EXPECT_TRUE(xe->GetHashAlgs().empty());
}

TEST(XeLoader, WrapperKeepsTheModuleUntilItsHandleIsFreed) {
  XeFixtureCounters* c = Counters("XeFixtureFull.so");
  ASSERT_NE(c, nullptr);
  RefPtr<Xe> xe(new Xe(u"XeFixtureFull.dll", false));
  int frees = c->frees, hashFrees = c->hashFrees;
  RefPtr<Xe::Hash> h = xe->CreateHashUnkeyed(u"any");
  xe.Reset();
  EXPECT_EQ(c->frees, frees);  // the hash still holds the module
  h.Reset();
  EXPECT_EQ(c->frees, frees + 1);
  EXPECT_EQ(c->hashFreesAtModuleFree, hashFrees + 1);  // the handle went first
}

TEST(XeLoader, RandomUpToRejectsValuesAboveTheMaximum) {
  RefPtr<Xe> xe(new Xe(u"XeFixtureFull.dll", false));
  XeFixtureCounters* c = Counters("XeFixtureFull.so");
  ASSERT_NE(c, nullptr);
  // The stand-in hands out 0F 0A 07 FF 03 in turn: for max 9 the low four
  // bits of 0F (15) and 0A (10) are rejected, 07 is taken.
  c->randomBytes = 0;
  EXPECT_EQ(xe->GenRandomUpTo(9), 7u);
  EXPECT_EQ(c->randomBytes, 3u);
  int calls = c->randomCalls;
  EXPECT_EQ(xe->GenRandomUpTo(0), 0u);
  EXPECT_EQ(c->randomCalls, calls + 1);  // asked for 0 bytes
  EXPECT_EQ(c->randomBytes, 3u);
  // Two bytes, little-endian: FF 03 gives 0x03FF, within 0x3FF.
  EXPECT_EQ(xe->GenRandomUpTo(0x3FF), 0x3FFu);
}

TEST(XeLoader, OneLoadAcrossThreadsAndRetryAfterFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: a setting that names the other build fails to load
  // (it does not exist here); the next use loads again and succeeds once,
  // however many threads ask at the same time.
  EXPECT_EXIT(
      {
        const std::string dir = regtest::UseFreshRegistry();
        SetProviderSetting(REG_SZ, u"xecpfips");
        bool failed = false;
        try {
          Xe::Instance();
        } catch (const Xe::XeException& e) {
          failed = Narrow(e.GetDescription()).find("XeCpFips64.dll") != std::string::npos;
        }
        SetProviderSetting(REG_NONE, u"");
        regtest::RemoveTree(dir);
        std::atomic<int> loads{0};
        std::vector<std::thread> threads;
        std::vector<Xe*> seen(8, nullptr);
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&, i] {
            if (Xe::EnsureLoaded(SeqPtr<WCHAR>(), false)) ++loads;
            seen[i] = Xe::Instance().Get();
          });
        for (auto& t : threads) t.join();
        bool same = true;
        for (Xe* p : seen) same = same && p && p == seen[0];
        std::exit(failed && loads == 1 && same && !Xe::EnsureLoaded(SeqPtr<WCHAR>(), false) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
