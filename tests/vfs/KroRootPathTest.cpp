#include "vfs/KroRootPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vfs/VfsTestUtil.h"

using vfstest::N;
using vfstest::Str;
using vfstest::U;

namespace {

std::string Sanitized(std::u16string path, std::u16string home) {
  ncwstring out;
  if (!KroRootPath::Sanitize(SeqPtr<WCHAR>(path.data(), path.size()), SeqPtr<WCHAR>(home.data(), home.size()), out))
    return "<failed>";
  return N(out);
}

// "full | provider | index", "full | - | -" when no mount serves the path.
std::string Resolved(std::u16string path, const std::vector<std::u16string>& mounts, std::u16string home = u"/") {
  ncwstring sane;
  if (!KroRootPath::Sanitize(SeqPtr<WCHAR>(path.data(), path.size()), SeqPtr<WCHAR>(home.data(), home.size()), sane))
    return "<failed>";
  const uint64_t idx = KroRootPath::FindMount(sane, mounts.size(), [&](uint64_t i) {
    return SeqPtr<WCHAR>(mounts[i].data(), mounts[i].size());
  });
  if (idx == KroRootPath::kNoMount) return N(sane) + " | - | -";
  ncwstring full, provider;
  KroRootPath::SplitAtMount(sane, SeqPtr<WCHAR>(mounts[idx].data(), mounts[idx].size()), full, provider);
  return N(full) + " | " + N(provider) + " | " + std::to_string(idx);
}

}  // namespace

TEST(KroRootPath, SanitizeTable) {
  struct Case {
    const char16_t* path;
    const char16_t* home;
    const char* expected;
  };
  const Case cases[] = {
      // Relative paths and the home path.
      {u"", u"/home/user", "/home/user"},
      {u"docs/a.txt", u"/home/user", "/home/user/docs/a.txt"},
      {u"docs/a.txt", u"/", "/docs/a.txt"},
      {u"a/./b/../c", u"/home/u", "/home/u/a/c"},
      {u"../../../etc", u"/home/u", "/etc"},
      {u"c:", u"/home/u", "/home/u/c:"},
      {u"x", u"/a/../h/", "/h/x"},
      {u"x", u"/h\\u", "/h\\u/x"},
      {u"..", u"/C:", "/"},
      // Dots, empty segments, trailing separators.
      {u"/a/b/../c", u"/", "/a/c"},
      {u"/../x", u"/", "/x"},
      {u"/a/..", u"/", "/"},
      {u"/..", u"/", "/"},
      {u"/../..", u"/", "/"},
      {u"/a/b/../../../../c", u"/", "/c"},
      {u"/a/./b", u"/", "/a/b"},
      // A run of three or more dots is a name, not a step.
      {u"/a/.../b", u"/", "/a/.../b"},
      {u"/x/...", u"/", "/x/..."},
      {u"/x/..../..", u"/", "/x"},
      {u"/x/..y", u"/", "/x/..y"},
      {u"/x/.y", u"/", "/x/.y"},
      {u"/x/y..", u"/", "/x/y.."},
      {u"//a//", u"/", "/a"},
      {u"//x///y/", u"/", "/x/y"},
      {u"/a//../b", u"/", "/b"},
      {u"/.", u"/", "/"},
      {u"/", u"/", "/"},
      // A drive form is a name in every position, relative where it does
      // not start with "/"; "\" and ":" are characters of a name.
      {u"C:/Users/x", u"/h", "/h/C:/Users/x"},
      {u"C:/Users/x", u"/", "/C:/Users/x"},
      {u"c:/", u"/", "/c:"},
      {u"C:", u"/h", "/h/C:"},
      {u"C:\\Temp\\f", u"/", "/C:\\Temp\\f"},
      {u"\\\\server\\share", u"/h", "/h/\\\\server\\share"},
      {u"x\\y", u"/", "/x\\y"},
      {u"par/keep\\..", u"/", "/par/keep\\.."},
      {u"/C:/Windows", u"/", "/C:/Windows"},
      {u"/D:/x", u"/", "/D:/x"},
      {u"/c:", u"/", "/c:"},
      {u"/C:", u"/", "/C:"},
      {u"/C:x", u"/", "/C:x"},
      {u"/a/C:", u"/", "/a/C:"},
      {u"/C:/..", u"/", "/"},
      {u"/C:/../D:", u"/", "/D:"},
      {u"C:/../../x", u"/", "/x"},
      {u"/a\\..\\..\\b", u"/", "/a\\..\\..\\b"},
      {u"\\..\\/..//\\x", u"/", "/\\x"},
      // Colons in any number, and every other character Linux allows in a
      // name, reach the mount as sent.
      {u"/2024-01-01T10:00:00.log", u"/", "/2024-01-01T10:00:00.log"},
      {u"a:b:c", u"/h", "/h/a:b:c"},
      {u"/x::$DATA", u"/", "/x::$DATA"},
      {u"/d/notes?.txt", u"/", "/d/notes?.txt"},
      {u"/say \"hi\"/x|y/<a>/*", u"/", "/say \"hi\"/x|y/<a>/*"},
      {u"/tab\there/bell\a/\x7f", u"/", "/tab\there/bell\a/\x7f"},
      {u"/end./end /CON/f~1/ lead", u"/", "/end./end /CON/f~1/ lead"},
      // Case is kept.
      {u"/A/b", u"/", "/A/b"},
      // An unusable home path.
      {u"rel", u"", "<failed>"},
      {u"", u"", "<failed>"},
      {u"rel", u"home", "<failed>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitized(c.path, c.home), c.expected) << N(c.path) << " home " << N(c.home);
}

TEST(KroRootPath, SanitizedPathsAreCanonical) {
  // Whatever the input, the result starts with "/", has no empty segment,
  // no "." or ".." segment and no trailing "/".
  const char16_t* pieces[] = {u"..", u".", u"...", u"", u"a", u"\\", u"/", u"C:", u"..\\..", u"b\\.."};
  for (const char16_t* a : pieces)
    for (const char16_t* b : pieces)
      for (const char16_t* c : pieces) {
        std::u16string path = std::u16string(a) + u"/" + b + u"\\" + c;
        std::string r = Sanitized(path, u"/h");
        ASSERT_FALSE(r.empty());
        // A canonical path is its own canonical form.
        EXPECT_EQ(Sanitized(std::u16string(r.begin(), r.end()), u"/elsewhere"), r) << r;
        EXPECT_EQ(r[0], '/') << r;
        EXPECT_EQ(r.find("//"), std::string::npos) << r;
        EXPECT_TRUE(r == "/" || r.back() != '/') << r;
        for (size_t pos = 0; pos != std::string::npos;) {
          size_t next = r.find('/', pos + 1);
          std::string seg = r.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
          EXPECT_TRUE(seg.empty() ? r == "/" : seg != "." && seg != "..") << r;
          pos = next;
        }
      }
}

TEST(KroRootPath, FolderMark) {
  // A path that ends in "/" or "/." may name a folder only; "/" itself is
  // one, and ".." at the end resolves to a folder by name.
  struct Case {
    const char16_t* path;
    const char* canonical;
    bool mark;
  };
  const Case cases[] = {
      {u"f/", "/h/f", true},   {u"f/.", "/h/f", true},  {u"/f//", "/f", true},
      {u"/f/./", "/f", true},  {u"f", "/h/f", false},   {u"f/..", "/h", false},
      {u"f.", "/h/f.", false}, {u"f/..x/", "/h/f/..x", true}, {u"/", "/", false},
      {u"/.", "/", false},     {u"./", "/h", true},     {u"../../", "/", false},
      {u"", "/h", false},
  };
  for (const Case& c : cases) {
    const std::u16string path(c.path), home(u"/h");
    ncwstring out;
    bool mark = !c.mark;
    ASSERT_TRUE(KroRootPath::Sanitize(SeqPtr<WCHAR>(path.data(), path.size()), SeqPtr<WCHAR>(home.data(), home.size()),
                                      out, &mark));
    EXPECT_EQ(N(out), c.canonical) << N(c.path);
    EXPECT_EQ(mark, c.mark) << N(c.path);
  }
}

TEST(KroRootPath, ResolveTable) {
  // A mount path matches in its own spelling only: another letter case is
  // another name, served by the mount above it (here "/").
  const std::vector<std::u16string> rootAndData = {u"/", u"/data"};
  EXPECT_EQ(Resolved(u"/data/x", rootAndData), "/data/x | /x | 1");
  EXPECT_EQ(Resolved(u"/Data/x", rootAndData), "/Data/x | /Data/x | 0");
  EXPECT_EQ(Resolved(u"/DATA/x", rootAndData), "/DATA/x | /DATA/x | 0");
  EXPECT_EQ(Resolved(u"/DATA", rootAndData), "/DATA | /DATA | 0");
  EXPECT_EQ(Resolved(u"/data/", rootAndData), "/data | / | 1");
  EXPECT_EQ(Resolved(u"/database", rootAndData), "/database | /database | 0");
  EXPECT_EQ(Resolved(u"/data/../etc", rootAndData), "/etc | /etc | 0");
  EXPECT_EQ(Resolved(u"/data/x/../../data/y", rootAndData), "/data/y | /y | 1");
  EXPECT_EQ(Resolved(u"f", rootAndData, u"/home/u"), "/home/u/f | /home/u/f | 0");
  EXPECT_EQ(Resolved(u"/", rootAndData), "/ | / | 0");

  // Two mount paths that differ in case are two mounts; the later of two
  // equal mount paths wins.
  EXPECT_EQ(Resolved(u"/data/x", {u"/data", u"/DATA"}), "/data/x | /x | 0");
  EXPECT_EQ(Resolved(u"/DATA/x", {u"/data", u"/DATA"}), "/DATA/x | /x | 1");
  EXPECT_EQ(Resolved(u"/data/x", {u"/data", u"/data"}), "/data/x | /x | 1");
  // The longest mount wins regardless of table order.
  EXPECT_EQ(Resolved(u"/a/b/c", {u"/a/b", u"/", u"/a"}), "/a/b/c | /c | 0");
  EXPECT_EQ(Resolved(u"/a/bc", {u"/a/b", u"/", u"/a"}), "/a/bc | /bc | 2");
  // Without a "/" mount, a path outside every mount has none.
  EXPECT_EQ(Resolved(u"/other", {u"/a/b", u"/c"}), "/other | - | -");
  EXPECT_EQ(Resolved(u"/a", {u"/a/b", u"/c"}), "/a | - | -");
  EXPECT_EQ(Resolved(u"/A/B/x", {u"/a/b", u"/c"}), "/A/B/x | - | -");
  // A drive form is a name: "/C:" is not the mount "/C", and "C:/x" is
  // below the home path.
  const std::vector<std::u16string> rootAndC = {u"/", u"/C"};
  EXPECT_EQ(Resolved(u"/C:/x", rootAndC), "/C:/x | /C:/x | 0");
  EXPECT_EQ(Resolved(u"/C:", rootAndC), "/C: | /C: | 0");
  EXPECT_EQ(Resolved(u"/C/x", rootAndC), "/C/x | /x | 1");
  EXPECT_EQ(Resolved(u"C:/x", rootAndC, u"/C"), "/C/C:/x | /C:/x | 1");
  EXPECT_EQ(Resolved(u"c:x", rootAndC), "/c:x | /c:x | 0");
}

TEST(KroRootPath, OnlyALeadingSlashIsAbsolute) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"/x", true},   {u"/", true},      {u"/C:/x", true}, {u"C:/x", false}, {u"c:/", false},
      {u"C:", false},  {u"C:\\x", false}, {u"\\\\s\\x", false}, {u"x", false},  {u"", false},
  };
  for (const auto& [path, absolute] : cases) EXPECT_EQ(KroRootPath::IsAbsolute(path), absolute) << N(path);
}

TEST(KroRootPath, SplitRootHandleTable) {
  struct Case {
    std::vector<unsigned char> handle;
    uint64_t width, count;
    uint64_t index;
    bool hasProvider;
    std::vector<unsigned char> provider;
  };
  const uint64_t none = KroRootPath::kNoMount;
  const Case cases[] = {
      {{0x01, 0xAA, 0xBB}, 1, 3, 1, true, {0xAA, 0xBB}},
      {{0x03}, 1, 3, 3, false, {}},
      {{0x03, 0x01}, 1, 3, 3, false, {}},
      {{0xFF, 0x01}, 1, 3, 0xFF, false, {}},
      {{}, 1, 3, none, false, {}},
      {{0x00}, 1, 3, 0, true, {}},
      {{0x02, 0x01, 0x07}, 2, 300, 258, true, {0x07}},
      {{0x02}, 2, 300, none, false, {}},
      {{0x2C, 0x01}, 2, 300, 300, false, {}},
  };
  for (const Case& c : cases) {
    KroRootPath::SplitHandle s =
        KroRootPath::SplitRootHandle(SeqPtr<unsigned char>(c.handle.data(), c.handle.size()), c.width, c.count);
    EXPECT_EQ(s.index, c.index);
    EXPECT_EQ(s.hasProviderHandle, c.hasProvider);
    EXPECT_EQ(std::vector<unsigned char>(s.providerHandle.begin(), s.providerHandle.end()), c.provider);
  }
}

TEST(KroRootPath, HandleIndexWidth) {
  EXPECT_EQ(KroRootPath::HandleIndexWidth(1), 1u);
  EXPECT_EQ(KroRootPath::HandleIndexWidth(255), 1u);
  EXPECT_EQ(KroRootPath::HandleIndexWidth(256), 2u);
  EXPECT_EQ(KroRootPath::HandleIndexWidth(65535), 2u);
  EXPECT_EQ(KroRootPath::HandleIndexWidth(65536), 3u);
}

TEST(KroRootPath, ComposeRealPathTable) {
  struct Case {
    const char16_t* original;
    std::vector<const char16_t*> compose;
    bool present;
    const char* expected;
  };
  const Case cases[] = {
      {u"/a", {u"b", u"c"}, true, "/a/b/c"},
      {u"/a", {u"/x", u"y"}, true, "/x/y"},
      {u"", {u"b"}, true, "b"},
      {u"/a", {}, true, "/a"},
      {u"/a", {}, false, "/a"},
      {u"/a", {u"", u""}, true, "/a"},
      {u"/a", {u""}, true, "/a"},
      {u"/a", {u"", u"b"}, true, "/a/b"},
      {u"rel", {u"x"}, true, "rel/x"},
  };
  for (const Case& c : cases) {
    RefPtr<QtVectS<QtStr>> v;
    if (c.present) {
      v = RefPtr<QtVectS<QtStr>>(new QtVectS<QtStr>());
      for (const char16_t* s : c.compose) v->Add(Str(s));
    }
    EXPECT_EQ(N(KroRootPath::ComposeRealPath(SeqPtr<WCHAR>(c.original), v.Get())), c.expected) << N(c.original);
  }
}

TEST(KroRootPath, NulAndMountRoot) {
  const char16_t withNul[] = {u'/', u'a', 0, u'b'};
  EXPECT_TRUE(KroRootPath::HasNul(SeqPtr<WCHAR>(withNul, 4)));
  EXPECT_FALSE(KroRootPath::HasNul(u"/ab"));
  EXPECT_TRUE(KroRootPath::IsMountRoot(u"/"));
  EXPECT_FALSE(KroRootPath::IsMountRoot(u"/x"));
  EXPECT_FALSE(KroRootPath::IsMountRoot(u""));
}

TEST(KroRootPath, WideNamesStayAsSent) {
  // Names in the private-use range, accented letters, a pair and half of
  // one: the walk keeps every unit of a name.
  const std::u16string path = u"/\xF05C/\xE9t\xE9/\xD83D\xDE00/a\xDC80";
  ncwstring out;
  ASSERT_TRUE(KroRootPath::Sanitize(SeqPtr<WCHAR>(path.data(), path.size()), u"/", out));
  EXPECT_EQ(U(out), path);
}
