#include "platform/PathMap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "tests/platform/PathTestUtil.h"

namespace {

using plat::DriveTable;

TEST(PathMap, SettingIsParsedStrictly) {
  const DriveTable standard("");
  ASSERT_TRUE(standard.Valid());
  ASSERT_NE(standard.RootOf(u'c'), nullptr);
  EXPECT_EQ(*standard.RootOf(u'C'), "/");
  EXPECT_EQ(standard.RootOf(u'D'), nullptr);

  const DriveTable two("C=/,d=/srv//data/");
  ASSERT_TRUE(two.Valid());
  ASSERT_NE(two.RootOf(u'D'), nullptr);
  EXPECT_EQ(*two.RootOf(u'D'), "/srv/data");

  // A malformed setting leaves no drive at all rather than a guessed one.
  for (const char* bad : {"C=relative", "C:/", "C=/,C=/x", "C=/,", "1=/", "C", ",C=/", "CD=/", "D=/srv/../etc", "D=/a/."}) {
    const DriveTable t(bad);
    EXPECT_FALSE(t.Valid()) << bad;
    EXPECT_EQ(t.RootOf(u'C'), nullptr) << bad;
    std::string out;
    EXPECT_EQ(t.ToPosix(u"C:\\x", &out), static_cast<DWORD>(ERROR_INVALID_DRIVE)) << bad;
    std::u16string cwd;
    EXPECT_EQ(t.CurrentDirectory(&cwd), static_cast<DWORD>(ERROR_INVALID_DRIVE)) << bad;
  }
}

TEST(PathMap, WindowsToPosix) {
  const DriveTable t("C=/,D=/srv/data");
  std::u16string withNul = u"C:\\a";
  withNul.push_back(0);
  withNul += u"b";
  struct Case {
    std::u16string in;
    DWORD error;
    const char* out;
  } cases[] = {
      {u"C:\\dir\\file", 0, "/dir/file"},
      {u"c:/dir/file", 0, "/dir/file"},
      {u"D:\\x\\y", 0, "/srv/data/x/y"},
      {u"D:\\", 0, "/srv/data"},
      {u"\\\\?\\D:\\x", 0, "/srv/data/x"},
      {u"\\\\?\\D:", 0, "/srv/data"},
      {u"C:\\dir\\", 0, "/dir/"},
      {u"C:\\a\\.\\b\\..\\c", 0, "/a/c"},
      // Never above a drive's root.
      {u"D:\\..\\..\\etc\\passwd", 0, "/srv/data/etc/passwd"},
      {u"\\\\?\\D:\\..\\etc", 0, "/srv/data/etc"},
      // Names as they stand.
      {u"C:\\Name. \\a:b", 0, "/Name. /a:b"},
      // The images of the characters Windows forbids are those characters.
      {u"C:\\a\uF03Fb\\c\uF05Cd\\\uF02A", 0, "/a?b/c\\d/*"},
      {u"D:\\x\uF03A\uF03A$DATA\\D\uF03A", 0, "/srv/data/x::$DATA/D:"},
      {u"C:\\\u00e9\U0001F600", 0, "/\xc3\xa9\xf0\x9f\x98\x80"},
      {u"E:\\x", ERROR_PATH_NOT_FOUND, nullptr},
      {u"", ERROR_PATH_NOT_FOUND, nullptr},
      {withNul, ERROR_INVALID_NAME, nullptr},
      {u"C:\\a\xD800", ERROR_INVALID_NAME, nullptr},
      {u"C:\\\xDC00z", ERROR_INVALID_NAME, nullptr},
      {u"\\\\srv\\share\\x", ERROR_BAD_NETPATH, nullptr},
      {u"\\\\?\\UNC\\srv\\share", ERROR_BAD_NETPATH, nullptr},
      {u"\\\\.\\COM1", ERROR_NOT_SUPPORTED, nullptr},
      {u"\\\\?\\Volume{1}\\x", ERROR_NOT_SUPPORTED, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(t.ToPosix(c.in, &out), c.error) << plat::Utf16ToUtf8(c.in);
    EXPECT_EQ(out, c.out ? c.out : "unchanged") << plat::Utf16ToUtf8(c.in);
  }
}

TEST(PathMap, RelativePathsUseTheCurrentDirectoryAndItsDrive) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.Posix("sub"));
  const DriveTable t("C=/,D=" + tmp.Posix());
  InDir in(tmp.Posix("sub"));

  std::u16string cwd;
  ASSERT_EQ(t.CurrentDirectory(&cwd), 0u);
  EXPECT_EQ(cwd, u"D:\\sub");
  struct Case {
    const char16_t* in;
    std::string out;
  } cases[] = {
      {u"x", tmp.Posix("sub/x")},
      {u"..\\..\\..\\x", tmp.Posix("x")},
      {u"\\y", tmp.Posix("y")},
      {u"D:z", tmp.Posix("sub/z")},
      {u"d:", tmp.Posix("sub")},
      // Another drive's current directory is its root.
      {u"C:z", "/z"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(t.ToPosix(c.in, &out), 0u) << plat::Utf16ToUtf8(c.in);
    EXPECT_EQ(out, c.out) << plat::Utf16ToUtf8(c.in);
  }

  // Outside every drive there is no current directory, and nothing to
  // resolve a relative path against.
  const DriveTable elsewhere("E=/nonexistent-root");
  EXPECT_EQ(elsewhere.CurrentDirectory(&cwd), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::string out;
  EXPECT_EQ(elsewhere.ToPosix(u"x", &out), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(elsewhere.ToPosix(u"E:x", &out), 0u);
  EXPECT_EQ(out, "/nonexistent-root/x");
}

TEST(PathMap, PosixToWindowsTakesTheLongestRoot) {
  const DriveTable t("C=/,D=/srv/data,E=/srv/data/deep,F=/srv/data");
  struct Case {
    const char* in;
    const char16_t* out;
  } cases[] = {
      {"/", u"C:\\"},
      {"/etc/x", u"C:\\etc\\x"},
      {"/srv/data", u"D:\\"},
      {"/srv/data/x", u"D:\\x"},
      {"/srv/database", u"C:\\srv\\database"},
      {"/srv/data/deep/y", u"E:\\y"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_TRUE(t.ToWindows(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  const DriveTable onlyD("D=/srv/data");
  std::u16string out;
  EXPECT_FALSE(onlyD.ToWindows("/etc", &out));
  EXPECT_FALSE(onlyD.ToWindows("relative", &out));
}

TEST(PathMap, ProcessTableFollowsTheSetting) {
  TempDir tmp;
  {
    DrivesSetting drives("C=/,D=" + tmp.Posix());
    InDir in(tmp.Posix());
    WCHAR buf[4096];
    const DWORD n = GetCurrentDirectoryW(4096, buf);
    EXPECT_EQ(std::u16string(buf, n), u"D:\\");
    std::string posix;
    EXPECT_EQ(plat::Drives()->ToPosix(u"D:\\lib\\x.dll", &posix), 0u);
    EXPECT_EQ(posix, tmp.Posix("lib/x.dll"));
    EXPECT_EQ(plat::WindowsPathOf(tmp.Posix("a")), "D:\\a");
    // GetFullPathNameW's "D:" is the current directory there, "C:" a root.
    EXPECT_EQ(GetFullPathNameW(u"D:x", 4096, buf, nullptr), 4u);
    EXPECT_EQ(std::u16string(buf), u"D:\\x");
    EXPECT_EQ(GetFullPathNameW(u"C:x", 4096, buf, nullptr), 4u);
    EXPECT_EQ(std::u16string(buf), u"C:\\x");
  }
  {
    DrivesSetting drives("D=" + tmp.Posix());
    InDir in("/");
    WCHAR buf[64];
    EXPECT_EQ(GetCurrentDirectoryW(64, buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  }
  // Back to the default: C: is the root.
  EXPECT_EQ(plat::WindowsPathOf("/etc"), "C:\\etc");
}

// A drive root with links that stay inside it and links that lead out,
// next to a folder outside it.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.Posix("root");
    std::filesystem::create_directories(root + "/d");
    std::filesystem::create_directories(tmp.Posix("outside"));
    std::ofstream(root + "/f") << "inside";
    std::ofstream(root + "/d/f") << "in d";
    std::ofstream(tmp.Posix("outside/secret")) << "secret";
    ASSERT_EQ(symlink("f", (root + "/in").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret", (root + "/up").c_str()), 0);
    ASSERT_EQ(symlink(tmp.Posix("outside").c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink((root + "/f").c_str(), (root + "/absin").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (root + "/zero").c_str()), 0);
    ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/absdir").c_str()), 0);
    ASSERT_EQ(symlink("d", (root + "/reldir").c_str()), 0);
    ASSERT_EQ(symlink(tmp.Posix("outside/secret").c_str(), (root + "/absout").c_str()), 0);
    ASSERT_EQ(symlink((root + "/../outside/secret").c_str(), (root + "/absdots").c_str()), 0);
    ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("d/../../outside/secret", (root + "/dotdot").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/root/etc/passwd", (root + "/magic").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  }
  TempDir tmp;
  std::string root;
};

TEST_F(Beneath, LinksNeverLeadOutAndOnlyFilesAndFoldersOpen) {
  constexpr int kOk = 0;
  struct Case {
    const char* below;
    int flags;
    int resolved;  // errno (kOk: opens) with openat2
    int walked;    // the same when the path is walked name by name
  } cases[] = {
      {"f", O_RDONLY, kOk, kOk},
      {"d", O_RDONLY | O_DIRECTORY, kOk, kOk},
      {"", O_RDONLY | O_DIRECTORY, kOk, kOk},
      {"d/", O_RDONLY, kOk, kOk},
      {"f/", O_RDONLY, ENOTDIR, ENOTDIR},
      {"missing", O_RDONLY, ENOENT, ENOENT},
      {"missing/x", O_RDONLY, ENOENT, ENOENT},
      // A link that stays inside, relative or absolute, to a file or a
      // folder, is followed where the kernel can check it; the walk
      // follows none.
      {"in", O_RDONLY, kOk, EACCES},
      {"up", O_RDONLY, EACCES, EACCES},
      {"dotdot", O_RDONLY, EACCES, EACCES},
      {"out/secret", O_RDONLY, EACCES, EACCES},
      {"absin", O_RDONLY, kOk, EACCES},
      {"absdir/f", O_RDONLY, kOk, EACCES},
      {"absdir/", O_RDONLY, kOk, ENOTDIR},
      {"reldir/f", O_RDONLY, kOk, EACCES},
      {"absout", O_RDONLY, EACCES, EACCES},
      {"absdots", O_RDONLY, EACCES, EACCES},
      {"loop", O_RDONLY, ELOOP, EACCES},
      {"zero", O_RDONLY, EACCES, EACCES},
      {"magic", O_RDONLY, EACCES, EACCES},
      {"fifo", O_RDONLY | O_NONBLOCK, EACCES, EACCES},
      {"fifo", O_WRONLY | O_NONBLOCK, EACCES, EACCES},
      // A new file is never made through a link, inside or out.
      {"out/new", O_WRONLY | O_CREAT | O_EXCL, EACCES, EACCES},
      {"up", O_WRONLY | O_CREAT | O_EXCL, EEXIST, EEXIST},
      {"new", O_WRONLY | O_CREAT, EINVAL, EINVAL},
  };
  for (unsigned mode : {0u, plat::kOpenByWalk}) {
    for (const Case& c : cases) {
      errno = 0;
      const int fd = plat::OpenBeneath(root, c.below, c.flags, 0600, mode);
      const int expected = mode ? c.walked : c.resolved;
      EXPECT_EQ(fd < 0 ? errno : kOk, expected) << c.below << (mode ? " walked" : " resolved");
      if (fd >= 0) close(fd);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("outside/new")));
  // Asked for on purpose, a FIFO opens; a link out still does not.
  const int fifo = plat::OpenBeneath(root, "fifo", O_RDONLY | O_NONBLOCK, 0, plat::kOpenAnyType);
  EXPECT_GE(fifo, 0);
  if (fifo >= 0) close(fifo);
  errno = 0;
  EXPECT_EQ(plat::OpenBeneath(root, "zero", O_RDONLY, 0, plat::kOpenAnyType), -1);
  EXPECT_EQ(errno, EACCES);
  // Under "/" nothing lies outside: absolute links are followed there, but
  // the kind of file is still checked.
  const int abs = plat::OpenBeneath("/", (root + "/absin").substr(1), O_RDONLY);
  EXPECT_GE(abs, 0);
  if (abs >= 0) close(abs);
  errno = 0;
  EXPECT_EQ(plat::OpenBeneath("/", (root + "/zero").substr(1), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(Beneath, AFolderItsUserMayReadButNotSearchOpensForReading) {
  // Reopening a folder through "." needs search permission on it; where
  // its user lacks that, the folder still opens for its names.
  const std::string folder = root + "/readonly";
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/name") << "";
  ASSERT_EQ(chmod(tmp.Posix().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0400), 0);
  EXPECT_EQ(AsNobody([&] {
              const int fd = plat::OpenBeneath(root, "readonly", O_RDONLY);
              if (fd < 0) return 1;
              char buf[4096];
              const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
              return n > 0 && memmem(buf, static_cast<size_t>(n), "name", 5) ? 0 : 2;
            }),
            0);
  chmod(folder.c_str(), 0700);
}

TEST_F(Beneath, OpenedFilesAreTheOnesBeneath) {
  // The data read through an open that followed an inside link is the
  // inside file's; a path that climbs with ".." stays at the root.
  DrivesSetting drives("C=" + root);
  InDir in(root);
  DWORD error = 0;
  for (const char16_t* path : {u"C:\\in", u"C:\\..\\..\\f", u"\\f", u"C:\\d\\..\\f"}) {
    const int fd = plat::OpenMapped(path, O_RDONLY, 0, 0, &error);
    ASSERT_GE(fd, 0) << plat::Utf16ToUtf8(path) << " " << error;
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
    close(fd);
  }
  // Missing file and missing folder are told apart, beneath the root.
  EXPECT_EQ(plat::OpenMapped(u"C:\\d\\nothing", O_RDONLY, 0, 0, &error), -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(plat::OpenMapped(u"C:\\nowhere\\nothing", O_RDONLY, 0, 0, &error), -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(plat::OpenMapped(u"C:\\out\\secret", O_RDONLY, 0, 0, &error), -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Beneath, LongPathNamesExistOnlyBeneathTheRoot) {
  DrivesSetting drives("C=" + root);
  struct Case {
    const char16_t* path;
    DWORD error;  // 0: found
  } cases[] = {
      {u"C:\\f", 0},
      {u"\\d", 0},
      {u"C:\\fifo", 0},  // exists, whatever its kind
      {u"\\etc\\passwd", ERROR_PATH_NOT_FOUND},
      {u"..\\..\\..\\etc\\passwd", ERROR_PATH_NOT_FOUND},
      {u"C:\\out\\secret", ERROR_ACCESS_DENIED},
      {u"C:\\up", ERROR_ACCESS_DENIED},
      {u"C:\\missing", ERROR_FILE_NOT_FOUND},
  };
  InDir in(root);
  for (const Case& c : cases) {
    WCHAR buf[512];
    SetLastError(0);
    const DWORD n = GetLongPathNameW(c.path, buf, 512);
    EXPECT_EQ(n == 0 ? GetLastError() : 0u, c.error) << plat::Utf16ToUtf8(c.path);
  }
}

}  // namespace
