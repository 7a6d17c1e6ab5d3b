/*
 * Checks that the folders and files the platform keeps for a user stay closed to everyone else. It
 * starts with the rule for a single folder, goes on to the choice of the runtime folder, and ends
 * with the registry store and the named mutexes that keep files in such folders. The tests build
 * good and bad folders in a temporary one, steer the code through environment variables and read
 * the resulting modes back. Those variables belong to the whole process.
 */
#include "platform/RuntimeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Mutex.h"
#include "platform/Registry.h"
#include "tests/platform/PathTestUtil.h"

namespace {

// lstat does not follow a link, so a link would show its own mode and not that of its target. The
// mask keeps the sticky and set-id bits too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RuntimeFolder, OnlyAFolderOfTheUsersAloneIsUsed) {
  TempDir tmp;
  // With the umask at 0 the folders get exactly the modes asked for. Under a umask of 022, for
  // example, 0770 would become 0750.
  const mode_t old = umask(0);
  ASSERT_EQ(mkdir(tmp.Posix("private").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.Posix("readable").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.Posix("group").c_str(), 0770), 0);
  ASSERT_EQ(mkdir(tmp.Posix("sticky").c_str(), 01777), 0);
  umask(old);
  ASSERT_EQ(symlink(tmp.Posix("private").c_str(), tmp.Posix("link").c_str()), 0);
  std::ofstream(tmp.Posix("file")) << "x";
  // An error of 0 means the folder is accepted. "new" does not exist and is made by the call,
  // while "missing/below" fails because only the last component is created. The link points to a
  // folder that is itself accepted, so it is refused for being a link.
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"new", 0}, {"private", 0}, {"readable", ERROR_ACCESS_DENIED}, {"group", ERROR_ACCESS_DENIED},
      {"sticky", ERROR_ACCESS_DENIED}, {"link", ERROR_ACCESS_DENIED}, {"file", ERROR_ACCESS_DENIED},
      {"missing/below", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::PrivateFolder(tmp.Posix(c.name)), c.error) << c.name;
  EXPECT_EQ(ModeOf(tmp.Posix("new")), 0700u);
}

TEST(RuntimeFolder, LivesUnderTheUsersRuntimeFolder) {
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.Posix().c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", tmp.Posix().c_str(), 1);
  std::string folder;
  ASSERT_EQ(plat::RuntimeFolder("mutex", &folder), 0u);
  EXPECT_EQ(folder, tmp.Posix("kro/mutex"));
  EXPECT_EQ(ModeOf(tmp.Posix("kro")), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // The name must be a plain one; this one would lead out of the kro folder.
  EXPECT_EQ(plat::RuntimeFolder("../x", &folder), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A runtime setting open to others is not used; the fallback is the
  // user's own folder under /tmp.
  ASSERT_EQ(chmod(tmp.Posix().c_str(), 0755), 0);
  // The variable is unchanged and only the folder's mode differs, so the check is made again on
  // each call.
  ASSERT_EQ(plat::RuntimeFolder("mutex", &folder), 0u);
  EXPECT_EQ(folder, "/tmp/kro-" + std::to_string(geteuid()) + "/mutex");
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(RuntimeFolder, RegistryWithoutAHomeKeepsItsStorePrivate) {
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.Posix().c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", tmp.Posix().c_str(), 1);
  // Without these three settings the registry falls back to the runtime folder set above.
  unsetenv("KRO_REGISTRY_USER_DIR");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  RegCloseKey(k);
  EXPECT_EQ(ModeOf(tmp.Posix("kro/registry")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Posix("kro/registry/HKEY_CURRENT_USER.hive")), 0600u);
}

// The links point to a file that does not exist. Opening one for creation would make that file, so
// its absence shows that no link was followed.
TEST(RuntimeFolder, LockAndTemporaryFilesAreNeverOpenedThroughALink) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Posix("u").c_str(), 0700), 0);
  setenv("KRO_REGISTRY_USER_DIR", tmp.Posix("u").c_str(), 1);
  ASSERT_EQ(symlink(tmp.Posix("victim").c_str(), tmp.Posix("u/HKEY_CURRENT_USER.lock").c_str()), 0);
  HKEY k = nullptr;
  EXPECT_NE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  ASSERT_EQ(unlink(tmp.Posix("u/HKEY_CURRENT_USER.lock").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Posix("victim").c_str(), tmp.Posix("u/HKEY_CURRENT_USER.hive.tmp").c_str()), 0);
  // A link in place of the lock file made the call fail, but one at the temporary file's name does
  // not prevent the change.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  RegCloseKey(k);
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("victim")));
  EXPECT_EQ(ModeOf(tmp.Posix("u/HKEY_CURRENT_USER.hive")), 0600u);

  // Named mutexes: a folder open to others is refused, and a lock file
  // planted as a link is not followed.
  ASSERT_EQ(mkdir(tmp.Posix("open").c_str(), 0700), 0);
  // chmod is not subject to the umask, so the folder really is open to others.
  ASSERT_EQ(chmod(tmp.Posix("open").c_str(), 0777), 0);
  setenv("KRO_MUTEX_DIR", tmp.Posix("open").c_str(), 1);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\KroTest"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(mkdir(tmp.Posix("m").c_str(), 0700), 0);
  setenv("KRO_MUTEX_DIR", tmp.Posix("m").c_str(), 1);
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Local\\KroTest");
  ASSERT_NE(m, nullptr) << GetLastError();
  CloseHandle(m);
  std::string planted;
  // The lock file's name is not assumed. The mutex made above leaves its file in an otherwise
  // empty folder, and the link is then planted under that same name.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Posix("m"))) planted = e.path().string();
  ASSERT_FALSE(planted.empty());
  ASSERT_EQ(unlink(planted.c_str()), 0);
  ASSERT_EQ(symlink(tmp.Posix("victim").c_str(), planted.c_str()), 0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\KroTest"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("victim")));
  unsetenv("KRO_MUTEX_DIR");
  unsetenv("KRO_REGISTRY_USER_DIR");
}

}  // namespace
