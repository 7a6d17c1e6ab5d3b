#include "platform/NameMap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/CodePage.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/ModuleText.h"
#include "platform/NameOps.h"
#include "platform/PathMap.h"
#include "tests/platform/PathTestUtil.h"

namespace {

namespace fs = std::filesystem;

// The images, one for each character Windows forbids in names.
const std::u16string kImages = [] {
  std::u16string s;
  for (char16_t c = 1; c < 0x20; ++c) s.push_back(static_cast<char16_t>(0xF000 + c));
  for (char16_t c : u"\\:*?\"<>|") if (c) s.push_back(static_cast<char16_t>(0xF000 + c));
  return s;
}();

// Names Linux allows, each with its Windows form: the characters Windows
// forbids as their images, everything else as it stands.
TEST(NameMap, EveryNameGoesOverAndComesBackAsItself) {
  struct Case {
    const char* posix;
    std::u16string windows;
  } cases[] = {
      {"plain", u"plain"},
      {"notes?.txt", u"notes\uF03F.txt"},
      {"a\\b", u"a\uF05Cb"},
      {"say \"hi\"", u"say \uF022hi\uF022"},
      {"x|y", u"x\uF07Cy"},
      {"<a>", u"\uF03Ca\uF03E"},
      {"*", u"\uF02A"},
      {"...", u"..."},
      {"....", u"...."},
      {"c\x01" "d\x1F", u"c\uF001d\uF01F"},
      {"tab\there", u"tab\uF009here"},
      {"del\x7F", u"del\x7F"},
      {"2024-01-01T10:00:00.log", u"2024-01-01T10\uF03A00\uF03A00.log"},
      {"x::$DATA", u"x\uF03A\uF03A$DATA"},
      {"C:", u"C\uF03A"},
      {"CON", u"CON"},
      {"x. ", u"x. "},
      {"f~1", u"f~1"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"cafe\xCC\x81", u"cafe\u0301"},
      {"\xEF\x80\x80", u"\uF000"},      // U+F000 itself stands for no character
      {"\xEF\x80\xAF", u"\uF02F"},      // nor the image "/" would have
      {"\xEF\x81\xBF", u"\uF07F"},      // nor that of U+007F, which needs none
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posix);
    std::u16string w = u"X\\";
    ASSERT_TRUE(plat::AppendWindowsName(c.posix, &w));
    EXPECT_EQ(w, u"X\\" + c.windows);
    EXPECT_TRUE(plat::CanCarryName(std::string_view(c.posix)));
    EXPECT_TRUE(plat::CanCarryName(std::u16string_view(plat::Utf8ToUtf16(c.posix))));
    std::string back = "/x/";
    ASSERT_TRUE(plat::AppendPosixName(c.windows, &back));
    EXPECT_EQ(back, std::string("/x/") + c.posix);
    // Through the drive table, both ways, as a folder and as a file.
    const plat::DriveTable t("C=/,D=/srv/a:b");
    std::u16string windows;
    ASSERT_TRUE(t.ToWindows(std::string("/srv/a:b/") + c.posix + "/" + c.posix, &windows));
    EXPECT_EQ(windows, u"D:\\" + c.windows + u"\\" + c.windows);
    std::string posix;
    ASSERT_EQ(t.ToPosix(windows, &posix), 0u);
    EXPECT_EQ(posix, std::string("/srv/a:b/") + c.posix + "/" + c.posix);
  }
  // The drive's root holds a carried character too, and comes back.
  std::u16string root;
  ASSERT_TRUE(plat::DriveTable("C=/").ToWindows("/srv/a:b", &root));
  EXPECT_EQ(root, u"C:\\srv\\a\uF03Ab");
}

// A name that already holds an image, or bytes that are no UTF-8, has no
// Windows form; a Windows path that holds an image names the character,
// never a name that holds the image itself.
TEST(NameMap, NamesThatCannotBeCarriedHaveNoWindowsForm) {
  const plat::DriveTable t("C=/");
  for (const char16_t image : kImages) {
    const std::u16string wide = std::u16string(u"a") + image;
    const std::string utf8 = plat::Utf16ToUtf8(wide);
    SCOPED_TRACE(static_cast<unsigned>(image));
    EXPECT_FALSE(plat::CanCarryName(std::u16string_view(wide)));
    EXPECT_FALSE(plat::CanCarryName(std::string_view(utf8)));
    std::u16string out = u"unchanged";
    EXPECT_FALSE(plat::AppendWindowsName(utf8, &out));
    EXPECT_EQ(out, u"unchanged");
    EXPECT_FALSE(t.ToWindows("/dir/" + utf8 + "/x", &out));
    std::string posix;
    ASSERT_EQ(t.ToPosix(u"C:\\dir\\" + wide, &posix), 0u);
    EXPECT_EQ(posix, "/dir/a" + std::string(1, static_cast<char>(image - 0xF000)));
  }
  for (const char* bad : {"", ".", "..", "a/b", "bad\xFF", "\xC3", "\xED\xA0\x80" /* a surrogate */}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plat::CanCarryName(std::string_view(bad)));
    std::u16string out;
    EXPECT_FALSE(plat::AppendWindowsName(bad, &out));
    EXPECT_TRUE(out.empty());
  }
  std::u16string out;
  EXPECT_FALSE(t.ToWindows("/dir/bad\xFF", &out));
  for (const char16_t* bad : {u"", u".", u"..", u"a/b"})
    EXPECT_FALSE(plat::CanCarryName(std::u16string_view(bad))) << plat::Utf16ToUtf8(bad);
  // In UTF-16 a surrogate without its partner stands for bytes that were
  // no UTF-8.
  const char16_t lone[] = {u'a', 0xDC80, 0};
  EXPECT_FALSE(plat::CanCarryName(std::u16string_view(lone)));
  std::string posix = "kept";
  EXPECT_FALSE(plat::AppendPosixName(lone, &posix));
  EXPECT_EQ(posix, "kept");
}

// No two names meet in one Windows name: every name of three characters
// with any character of the Basic Multilingual Plane in the middle has its
// own Windows form, and that form leads back to it alone.
TEST(NameMap, NoTwoNamesShareAWindowsName) {
  std::set<std::u16string> seen;
  size_t carried = 0;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c == u'/' || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const std::u16string name = {u'a', static_cast<char16_t>(c), u'z'};
    const std::string utf8 = plat::Utf16ToUtf8(name);
    std::u16string windows;
    if (!plat::AppendWindowsName(utf8, &windows)) {
      EXPECT_TRUE(plat::IsNameImage(c)) << static_cast<unsigned>(c);
      continue;
    }
    ++carried;
    EXPECT_TRUE(seen.insert(windows).second) << static_cast<unsigned>(c);
    for (const char16_t u : windows) EXPECT_FALSE(plat::IsCarriedChar(u)) << static_cast<unsigned>(c);
    std::string back;
    ASSERT_TRUE(plat::AppendPosixName(windows, &back));
    EXPECT_EQ(back, utf8) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(carried + kImages.size(), size_t{0xFFFF - 1 - 0x800});
}

// The platform's name calls reach the file the names spell: made, opened,
// listed through attributes, moved, linked and removed, and a Windows path
// holding an image never reaches a file whose name holds the image.
TEST(NameMap, NameCallsReachTheNamedFile) {
  TempDir dir;
  const std::string d = fs::canonical(dir.Posix()).string();
  DrivesSetting drives("C=/,D=" + d);
  // What a Windows reading of these names would reach instead.
  fs::create_directory(d + "/a");
  std::ofstream(d + "/a/b") << "decoy";
  std::ofstream(d + "/x") << "decoy";
  std::ofstream(d + "/q\xEF\x80\xBF") << "image";  // "q" and U+F03F itself

  EXPECT_TRUE(CreateDirectoryW(u"D:\\a\uF05Cb", nullptr));
  EXPECT_TRUE(fs::is_directory(d + "/a\\b"));
  HANDLE h = CreateFileW(u"D:\\a\uF05Cb\\x\uF03A\uF03A$DATA", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD wrote = 0;
  EXPECT_TRUE(WriteFile(h, "data", 4, &wrote, nullptr));
  CloseHandle(h);
  std::ifstream in(d + "/a\\b/x::$DATA");
  std::string got;
  in >> got;
  EXPECT_EQ(got, "data");
  EXPECT_TRUE(MoveFileExW(u"D:\\a\uF05Cb\\x\uF03A\uF03A$DATA", u"D:\\q\uF03F", MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(fs::exists(d + "/q?"));
  EXPECT_TRUE(CreateHardLinkW(u"D:\\h\uF07C", u"D:\\q\uF03F", nullptr));
  EXPECT_TRUE(CreateSymbolicLinkW(u"D:\\s\uF03C", u"a\uF05Cb\\..\\q\uF03F", 0));
  EXPECT_EQ(fs::read_symlink(d + "/s<").string(), "a\\b/../q?");
  EXPECT_NE(GetFileAttributesW(u"D:\\h\uF07C"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(DeleteFileW(u"D:\\h\uF07C"));
  EXPECT_TRUE(DeleteFileW(u"D:\\s\uF03C"));
  EXPECT_TRUE(DeleteFileW(u"D:\\q\uF03F"));
  EXPECT_TRUE(RemoveDirectoryW(u"D:\\a\uF05Cb"));
  // Beneath an open folder as well.
  h = CreateFileW(u"D:\\", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(plat::CreateDirectoryBeneath(h, u"C\uF03A"));
  EXPECT_TRUE(fs::is_directory(d + "/C:"));
  HANDLE f = plat::OpenDiskFileBeneath(h, u"C\uF03A\\\uF02A", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(f);
  EXPECT_TRUE(fs::exists(d + "/C:/*"));
  EXPECT_TRUE(plat::MoveFileBeneath(h, u"C\uF03A\\\uF02A", u"C\uF03A\\\uF03F", 0));
  EXPECT_TRUE(fs::exists(d + "/C:/?"));
  EXPECT_TRUE(plat::DeleteFileBeneath(h, u"C\uF03A\\\uF03F"));
  EXPECT_TRUE(plat::RemoveDirectoryBeneath(h, u"C\uF03A"));
  CloseHandle(h);
  // Nothing else was touched, and the name with the image itself is never
  // reached by its image.
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(d)) left.insert(e.path().string().substr(d.size()));
  EXPECT_EQ(left, (std::set<std::string>{"/a", "/a/b", "/x", "/q\xEF\x80\xBF"}));
  std::ifstream decoy(d + "/a/b");
  decoy >> got;
  EXPECT_EQ(got, "decoy");
}

}  // namespace
