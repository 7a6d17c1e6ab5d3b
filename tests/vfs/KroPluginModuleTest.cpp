#include "vfs/KroPluginModule.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/WException.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/ModuleText.h"
#include "platform/WinError.h"
#include "tests/vfs/VfsTestUtil.h"

using vfstest::N;
using vfstest::Str;

namespace {

// A loader that records every file it is asked for and loads only the files
// listed in `present`, each as a distinct fake handle.
std::vector<std::u16string> g_asked;
std::vector<std::u16string> g_present;

HMODULE RecordingLoad(LPCWSTR fileName) {
  std::u16string name(fileName);
  g_asked.push_back(name);
  for (size_t i = 0; i < g_present.size(); ++i)
    if (g_present[i] == name) return reinterpret_cast<HMODULE>(0x1000 + 0x10 * i);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

struct RecordingLoader : ::testing::Test {
  void SetUp() override {
    g_asked.clear();
    g_present.clear();
  }
};

RefPtr<QtNameValueTree> ProviderNode(const char16_t* value) {
  RefPtr<QtVectS<QtNameValueTree>> kids(new QtVectS<QtNameValueTree>());
  kids->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"MountPath"), Str(u"/p"), nullptr)));
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"Provider"), value ? Str(value) : nullptr, kids));
}

DWORD LoadError(KroPluginModules& modules, RefPtr<QtNameValueTree>& node) {
  try {
    modules.Load(node);
  } catch (const WinApiError& e) {
    EXPECT_EQ(N(e.GetOperation()), "LoadLibrary()");
    return static_cast<DWORD>(e.GetCode());
  }
  return 0;
}

std::string LibmPath() {
  void* dl = dlopen("libm.so.6", RTLD_NOW);
  link_map* map = nullptr;
  dlinfo(dl, RTLD_DI_LINKMAP, &map);
  std::string path = map ? map->l_name : "";
  dlclose(dl);
  return path;
}

}  // namespace

TEST(KroPluginModule, FileName64Table) {
  struct Case {
    const char16_t* name;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {u"store32.dll", "store64.dll"},   {u"Store32.DLL", "Store64.DLL"}, {u"store.dll", "store64.dll"},
      {u"store64.dll", nullptr},         {u"store.so", nullptr},          {u"32.dll", "64.dll"},
      {u".dll", "64.dll"},               {u"dll", nullptr},               {u"C:\\p32\\x32.Dll", "C:\\p32\\x64.Dll"},
      {u"x32.dll.bak", nullptr},
  };
  for (const Case& c : cases) {
    RefPtr<QtStr> r = KroPluginModules::GetPluginFileName64(c.name);
    if (!c.expected)
      EXPECT_FALSE(r) << N(c.name);
    else
      EXPECT_EQ(r ? N(r.GetRef()) : "<none>", c.expected) << N(c.name);
  }
}

TEST(KroPluginModule, ShareModeWords) {
  struct Case {
    const char16_t* value;
    uint8_t bits;
  };
  const Case cases[] = {{u"read,WRITE", 0x3}, {u"Read, Write", 0x1}, {u"Delete,Delete", 0x4},
                        {u"", 0},            {u",,read,,", 0x1},     {u"Read,Write,Delete,Other", 0x7}};
  for (const Case& c : cases) {
    RefPtr<QtVectS<QtNameValueTree>> kids(new QtVectS<QtNameValueTree>());
    kids->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"FileShareUl"), Str(c.value), nullptr)));
    QtNameValueTree tree(Str(u"Provider"), Str(u"x"), kids);
    EXPECT_EQ(KroPluginModules::ParseShareMode(tree, u"FileShareUl"), c.bits) << N(c.value);
    EXPECT_EQ(KroPluginModules::ParseShareMode(tree, u"FileShareDl"), 0);
  }
}

TEST_F(RecordingLoader, NamesDifferingInCaseAreTwoModules) {
  // Two files whose names differ in letter case only are two modules: each
  // name loads its own file, once.
  g_present = {u"C:\\plug\\Store.dll", u"C:\\plug\\store.dll"};
  KroPluginModules modules(Str(u"C:\\plug"), &RecordingLoad);
  RefPtr<QtNameValueTree> a = ProviderNode(u"Store.dll");
  RefPtr<QtNameValueTree> b = ProviderNode(u"store.dll");
  RefPtr<QtNameValueTree> again = ProviderNode(u"Store.dll");
  const QtNameValueTree* bBefore = b.Get();
  HMODULE ha = modules.Load(a);
  HMODULE hb = modules.Load(b);
  HMODULE hAgain = modules.Load(again);
  EXPECT_NE(ha, nullptr);
  EXPECT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha, hAgain);
  EXPECT_EQ(g_asked, (std::vector<std::u16string>{u"C:\\plug\\Store.dll", u"C:\\plug\\store.dll"}));
  EXPECT_EQ(b.Get(), bBefore);  // loaded under its own name: node kept
}

TEST_F(RecordingLoader, SixtyFourBitNameIsTriedOnceAndRecorded) {
  g_present = {u"C:\\plug\\store64.dll"};
  KroPluginModules modules(Str(u"C:\\plug\\"), &RecordingLoad);
  RefPtr<QtNameValueTree> first = ProviderNode(u"store32.dll");
  RefPtr<QtNameValueTree> before = first;
  HMODULE h = modules.Load(first);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(g_asked, (std::vector<std::u16string>{u"C:\\plug\\store32.dll", u"C:\\plug\\store64.dll"}));
  // The caller's node now carries the name that loaded, with the same name
  // and children.
  EXPECT_NE(first.Get(), before.Get());
  EXPECT_EQ(N(first->m_value.GetRef()), "store64.dll");
  EXPECT_EQ(N(first->m_name.GetRef()), "Provider");
  EXPECT_EQ(first->m_nested.Get(), before->m_nested.Get());

  // A second mount with the configured name fails its first load again and
  // then finds the 64-bit name in the table.
  g_asked.clear();
  RefPtr<QtNameValueTree> second = ProviderNode(u"store32.dll");
  EXPECT_EQ(modules.Load(second), h);
  EXPECT_EQ(g_asked, (std::vector<std::u16string>{u"C:\\plug\\store32.dll"}));
  EXPECT_EQ(N(second->m_value.GetRef()), "store64.dll");
}

TEST_F(RecordingLoader, FailureCarriesTheFirstError) {
  KroPluginModules modules(Str(u"C:\\plug"), &RecordingLoad);
  RefPtr<QtNameValueTree> node = ProviderNode(u"none.dll");
  EXPECT_EQ(LoadError(modules, node), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(g_asked.size(), 2u);
  g_asked.clear();
  node = ProviderNode(u"none64.dll");
  EXPECT_EQ(LoadError(modules, node), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(g_asked.size(), 1u);  // no second attempt
}

TEST_F(RecordingLoader, ModulesLoadOnlyFromThePluginFolder) {
  g_present = {u"C:\\plug\\ok.dll", u"C:\\other\\evil.dll", u"evil.dll"};
  KroPluginModules modules(Str(u"C:\\plug"), &RecordingLoad);
  struct Case {
    const char16_t* name;
    DWORD error;
    const char16_t* asked;  // the one file the loader is asked for, or none
  };
  const Case cases[] = {
      {u"ok.dll", 0, u"C:\\plug\\ok.dll"},
      {u"C:\\plug\\ok.dll", 0, u"C:\\plug\\ok.dll"},
      {u"C:/plug/./x/../ok.dll", 0, u"C:\\plug\\ok.dll"},
      {u"ok.dll", 0, nullptr},  // already loaded
      // A drive letter names its drive in either case, as the drive table
      // reads it; the names after it keep theirs.
      {u"c:\\plug\\ok.dll", 0, u"C:\\plug\\ok.dll"},
      {u"c:\\Plug\\ok.dll", ERROR_ACCESS_DENIED, nullptr},
      {u"C:\\other\\evil.dll", ERROR_ACCESS_DENIED, nullptr},
      {u"C:\\plug\\..\\other\\evil.dll", ERROR_ACCESS_DENIED, nullptr},
      {u"C:\\plugins\\evil.dll", ERROR_ACCESS_DENIED, nullptr},
      {u"C:\\plug\\sub\\evil.dll", ERROR_ACCESS_DENIED, nullptr},
      {u"\\\\host\\share\\evil.dll", ERROR_ACCESS_DENIED, nullptr},
      // A relative path leads elsewhere.
      {u"../other/evil.so", ERROR_ACCESS_DENIED, nullptr},
      {u"sub/evil.so", ERROR_ACCESS_DENIED, nullptr},
      // Any other name is one name in the folder, as the file system spells
      // it: "\\" and ":" are characters of it, carried as their images.
      {u"..\\other\\evil.so", ERROR_MOD_NOT_FOUND, u"C:\\plug\\..\uF05Cother\uF05Cevil.so"},
      {u"sub\\evil.so", ERROR_MOD_NOT_FOUND, u"C:\\plug\\sub\uF05Cevil.so"},
      {u"D:evil.so", ERROR_MOD_NOT_FOUND, u"C:\\plug\\D\uF03Aevil.so"},
      {u"m?.so", ERROR_MOD_NOT_FOUND, u"C:\\plug\\m\uF03F.so"},
      // A name holding an image cannot be carried: it would load the file
      // of the character's name.
      {u"m\uF03F.so", ERROR_INVALID_NAME, nullptr},
      {u"..", ERROR_INVALID_NAME, nullptr},
      {u"", ERROR_INVALID_NAME, nullptr},
      {nullptr, ERROR_INVALID_NAME, nullptr},
  };
  for (const Case& c : cases) {
    g_asked.clear();
    RefPtr<QtNameValueTree> node = ProviderNode(c.name);
    EXPECT_EQ(LoadError(modules, node), c.error) << (c.name ? N(c.name) : "null");
    if (c.asked)
      EXPECT_EQ(g_asked, std::vector<std::u16string>{c.asked});
    else
      EXPECT_TRUE(g_asked.empty()) << (c.name ? N(c.name) : "null") << " asked " << g_asked.size();
  }
  const char16_t nulName[] = {u'o', u'k', 0, u'.', u'd', u'l', u'l'};
  RefPtr<QtNameValueTree> node(new QtNameValueTree(Str(u"Provider"), RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(nulName, 7))), nullptr));
  g_asked.clear();
  EXPECT_EQ(LoadError(modules, node), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(RecordingLoader, WithoutAFolderNothingLoads) {
  g_present = {u"ok.dll"};
  for (RefPtr<QtStr> folder : {RefPtr<QtStr>(), Str(u"relative\\plug"), Str(u"")}) {
    KroPluginModules modules(folder, &RecordingLoad);
    RefPtr<QtNameValueTree> node = ProviderNode(u"ok.dll");
    EXPECT_EQ(LoadError(modules, node), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(g_asked.empty());
  }
}

TEST(KroPluginModule, LoadsARealModuleFromTheFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kro-plugin-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(LibmPath(), dir / "mathstore64.so", fs::copy_options::overwrite_existing);
  const std::u16string folder = plat::Utf8ToUtf16(plat::WindowsPathOf(dir.string()));
  KroPluginModules modules(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(folder.data(), folder.size()))));
  RefPtr<QtNameValueTree> node = ProviderNode(u"MathStore32.dll");
  // The file system is case-sensitive: only the 64-bit name of the right
  // spelling exists.
  RefPtr<QtNameValueTree> exact = ProviderNode(u"mathstore32.dll");
  DWORD missing = LoadError(modules, node);
  EXPECT_EQ(missing, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  HMODULE m = modules.Load(exact);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
  EXPECT_EQ(N(exact->m_value.GetRef()), "mathstore64.dll");
  fs::remove_all(dir);
}

// A folder with module files whose names differ only by a carried
// character, and names with ":" and "\\": each name that can be carried
// loads the file it spells, and the name that holds an image loads nothing.
TEST(KroPluginModule, EachNameLoadsTheFileItSpells) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kro-plugin-names-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string image = plat::Utf16ToUtf8(u"m\uF03F.so");
  for (const std::string& name : {std::string("m?.so"), image, std::string("a:b.so"), std::string("a\\b.so")})
    fs::copy_file(LibmPath(), dir / name, fs::copy_options::overwrite_existing);
  const std::u16string folder = plat::Utf8ToUtf16(plat::WindowsPathOf(dir.string()));
  KroPluginModules modules(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(folder.data(), folder.size()))));
  for (const char16_t* name : {u"m?.so", u"a:b.so", u"a\\b.so"}) {
    RefPtr<QtNameValueTree> node = ProviderNode(name);
    HMODULE m = nullptr;
    try {
      m = modules.Load(node);
    } catch (const WinApiError& e) {
      ADD_FAILURE() << N(name) << ": error " << e.GetCode();
      continue;
    }
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(m), &info), 0) << N(name);
    EXPECT_EQ(fs::path(info.dli_fname), dir / plat::Utf16ToUtf8(name));
  }
  RefPtr<QtNameValueTree> node = ProviderNode(u"m\uF03F.so");
  EXPECT_EQ(LoadError(modules, node), static_cast<DWORD>(ERROR_INVALID_NAME));
  fs::remove_all(dir);
}

TEST(KroPluginModule, ALinkInTheFolderDoesNotLoad) {
  // The folder holds a real module and links to one outside it (under its
  // own name and under the ".so" name a ".dll" name loads); only the real
  // file loads.
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("kro-plugin-link-" + std::to_string(getpid()));
  const fs::path dir = base / "plugins";
  fs::create_directories(dir);
  fs::copy_file(LibmPath(), base / "outside.so", fs::copy_options::overwrite_existing);
  fs::copy_file(LibmPath(), dir / "inside.so", fs::copy_options::overwrite_existing);
  fs::create_symlink(base / "outside.so", dir / "link.so");
  fs::create_symlink(base / "outside.so", dir / "twin.so");
  fs::create_directories(dir / "adir.so");
  const std::u16string folder = plat::Utf8ToUtf16(plat::WindowsPathOf(dir.string()));
  KroPluginModules modules(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(folder.data(), folder.size()))));
  const struct {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"inside.so", 0},
      {u"link.so", ERROR_ACCESS_DENIED},
      {u"twin.dll", ERROR_ACCESS_DENIED},
      {u"adir.so", ERROR_ACCESS_DENIED},
      {u"missing.so", ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    RefPtr<QtNameValueTree> node = ProviderNode(c.name);
    EXPECT_EQ(LoadError(modules, node), c.error) << N(c.name);
  }
  fs::remove_all(base);
}
