#include "platform/PathMap.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    EXPECT_EQ(plat::PosixPathOf("D:\\lib\\x.dll"), tmp.Posix("lib/x.dll"));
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

}  // namespace
