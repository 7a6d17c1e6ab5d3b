/*
 * Checks the functions that join, split, normalise and classify Windows and slash paths, mostly
 * through tables of input and expected output. Small helpers widen the ASCII literals to the
 * 16-bit text the functions take and narrow the results again for comparison. Some tests also
 * depend on the state of the process: its current directory, its executable and the drive table,
 * which they replace for a while through scoped objects.
 */
#include "base/PathSyntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/WException.h"
#include "platform/WinError.h"
#include "tests/platform/PathTestUtil.h"

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}
std::string N(const ncwstring& w) { return N(w.AsSeq()); }
// Owns the widened text and converts to a view of it. The view is good only while the V lives: a
// temporary lasts until the end of the full expression, which covers the call it is passed to.
struct V {
  std::u16string s;
  explicit V(const std::string& t) : s(U(t)) {}
  operator SeqPtr<WCHAR>() const { return SeqPtr<WCHAR>(s.data(), s.size()); }
};

TEST(PathSyntax, JoinAndSplit) {
  struct Case {
    const char *a, *b, *joined;
  } joins[] = {{"a", "b", "a/b"}, {"a/", "/b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"", "b", "b"},    {"a", "", "a"},      {"/", "/", "/"}};
  // One slash ends up between the parts, however many of them bring one, and an empty part adds
  // none.
  for (const auto& c : joins) EXPECT_EQ(c.joined, N(JoinSlashPath(V(c.a), V(c.b)))) << c.a << "+" << c.b;
  EXPECT_EQ("C:\\x", N(JoinWinPath(V("C:\\"), V("x"))));

  // Has a name because the pieces are views used in later statements. Empty pieces are dropped, so
  // joining them again gives "a/bc/d", not the original text.
  V text("//a//bc/d/");
  datavect<SeqPtr<WCHAR>> parts = SplitSeq(text, V("/"));
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ("a", N(parts[0]));
  EXPECT_EQ("bc", N(parts[1]));
  EXPECT_EQ("d", N(parts[2]));
  EXPECT_EQ("a/bc/d", N(JoinSeq(parts, V("/"))));

  struct Split {
    const char *path, *first, *second;
  } slash[] = {{"/x", "/", "x"}, {"/", "/", ""}, {"a/b/", "a", "b"}, {"x", "x", ""}, {"a//b", "a", "b"}, {"", "", ""}};
  for (const auto& c : slash) {
    WStrPair p = WStrPair::SplitSlashPath(V(c.path));
    EXPECT_EQ(c.first, N(p.first)) << c.path;
    EXPECT_EQ(c.second, N(p.second)) << c.path;
  }
  // The cut comes before the last component, but a root is never cut: the drive keeps its
  // backslash, and a share alone leaves the second part empty.
  Split win[] = {{"C:\\f", "C:\\", "f"}, {"C:\\d\\f", "C:\\d", "f"}, {"\\\\srv\\share", "\\\\srv\\share", ""},
                 {"\\\\srv\\share\\f", "\\\\srv\\share", "f"}};
  for (const auto& c : win) {
    WStrPair p = WStrPair::SplitWinPath(V(c.path));
    EXPECT_EQ(c.first, N(p.first)) << c.path;
    EXPECT_EQ(c.second, N(p.second)) << c.path;
  }
}

TEST(PathSyntax, TakePathRoot) {
  struct Case {
    const char* path;
    uint32_t flags;
    const char* root;
  } cases[] = {{"\\\\?\\unc\\srv\\sh\\x", 0, "\\\\?\\unc\\srv\\sh"},
               {"C:x", 0, ""},
               {"//srv/sh", 1, "//srv/sh"},
               {"//srv/sh", 0, ""},
               {"C:\\a", 0, "C:\\"},
               {"c:/a", 1, "c:/"},
               {"\\\\?\\C:\\x", 0, "\\\\?\\C:\\"},
               {"\\\\srv\\share\\d", 0, "\\\\srv\\share"},
               {"\\\\srv\\", 0, ""},
               {"\\\\srv", 0, ""},
               {"\\\\.\\pipe\\name", 0, "\\\\.\\pipe"},
               {"\\\\?\\Volume{x}\\", 0, "\\\\?\\Volume{x}"},
               {"rel\\p", 0, ""},
               {"\\\\", 0, ""}};
  for (const auto& c : cases) {
    V v(c.path);
    // The call takes the root off the front of this view and returns it, so root and remainder
    // together give the path again: "C:\a" becomes "C:\" and "a". Without a root the view stays
    // whole. Flag 1 also admits forward slashes.
    SeqPtr<WCHAR> p = v;
    SeqPtr<WCHAR> root = TakePathRoot(p, c.flags);
    EXPECT_EQ(c.root, N(root)) << c.path;
    EXPECT_EQ(std::string(c.path).substr(std::string(c.root).size()), N(p)) << c.path;
  }
}

TEST(PathSyntax, ReservedNames) {
  // Case, an extension and spaces before it do not matter, and a name that ends in a dot or a
  // space counts as reserved too.
  for (const char* n : {"nul", "Aux.c", "COM1.txt", "lpt9", "conin$", "CONOUT$", "con .txt", "x.", "y ", "prn"})
    EXPECT_TRUE(IsReservedFileName(V(n))) << n;
  // The device number must be one digit from 1 to 9, and only the part before the dot counts, so
  // "a.nul" passes.
  for (const char* n : {"COM0", "COM10", "CONX", "CON1", "", "console", "nul_", "a.nul"})
    EXPECT_FALSE(IsReservedFileName(V(n))) << n;
  EXPECT_TRUE(HasReservedComponent(V("C:\\dir\\con.txt")));
  EXPECT_TRUE(HasReservedComponent(V("\\\\srv\\share\\a\\aux")));
  EXPECT_FALSE(HasReservedComponent(V("\\\\srv\\con\\a")));  // the share name is not tested
  EXPECT_FALSE(HasReservedComponent(V("C:\\dir\\file")));
}

TEST(PathSyntax, LongPathPrefix) {
  struct Strip {
    const char* path;
    int code;
    const char* out;
  } strips[] = {{"\\\\?\\UNC\\srv\\sh", 0, "\\\\srv\\sh"}, {"\\\\?\\C:\\x", 0, "C:\\x"}, {"\\\\?\\C:", 0, "C:"},
                {"\\\\?\\Volume{x}\\", 3, ""},            {"C:\\x", 3, ""},          {"\\\\?\\", 3, ""}};
  for (const auto& c : strips) {
    ncwstring out;
    EXPECT_EQ(c.code, StripLongPathPrefix(V(c.path), &out)) << c.path;
    // Code 3 means there is no prefix that can be removed, and the output is then not looked at.
    if (c.code == 0) {
      EXPECT_EQ(c.out, N(out)) << c.path;
    }
  }
  // With flags 3 a path gets the prefix only if it needs it: 3 + 245 = 248 characters are enough,
  // 247 give code 2, and a reserved name such as con.txt qualifies at any length. With flags 1
  // short paths get it as well.
  std::string longPath = "C:\\" + std::string(245, 'a');  // 248 characters
  ncwstring out;
  EXPECT_EQ(0, MakeLongPath(V(longPath), out, 3));
  EXPECT_EQ("\\\\?\\" + longPath, N(out));
  EXPECT_EQ(2, MakeLongPath(V(longPath.substr(0, 247)), out, 3));
  EXPECT_EQ(0, MakeLongPath(V("C:\\dir\\con.txt"), out, 3));
  EXPECT_EQ("\\\\?\\C:\\dir\\con.txt", N(out));
  EXPECT_EQ(3, MakeLongPath(V("rel\\x"), out, 1));
  EXPECT_EQ(3, MakeLongPath(V("\\\\?\\C:\\x"), out, 1));
  EXPECT_EQ(3, MakeLongPath(V("\\\\.\\pipe\\x"), out, 1));
  // A bare drive root has a code of its own, 1, but the prefixed path is still written.
  EXPECT_EQ(1, MakeLongPath(V("C:\\"), out, 1));
  EXPECT_EQ("\\\\?\\C:\\", N(out));
  EXPECT_EQ(0, MakeLongPath(V("\\\\srv\\sh\\f"), out, 1));
  EXPECT_EQ("\\\\?\\UNC\\srv\\sh\\f", N(out));
  // The copying forms have no code to return: a path that cannot be prefixed comes back unchanged.
  EXPECT_EQ("rel\\x", N(MakeLongPathCopy(V("rel\\x"), 1)));
  EXPECT_EQ("C:\\x", N(StripLongPathPrefixCopy(V("\\\\?\\C:\\x"))));
}

TEST(PathSyntax, FullWinPathNormalises) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"C:\\a\\.\\b\\..\\c", "C:\\a\\c"}, {"C:\\..\\x", "C:\\x"}, {"C:\\dir\\", "C:\\dir"},
               {"C:\\", "C:\\"},                   {"\\\\srv\\share\\", "\\\\srv\\share"},
               {"C:/a/b", "C:\\a\\b"},            {"D:", "D:\\"},       {"C:\\a.\\b ", "C:\\a.\\b "}};
  // ".." stops at the root, and a trailing backslash goes except after a drive. Dots and spaces at
  // the end of a name stay, where Windows itself would trim them.
  for (const auto& c : cases) EXPECT_EQ(c.out, N(FullWinPath(V(c.in)))) << c.in;

  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  std::string win = "C:" + std::string(cwd);
  for (char& ch : win)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(win + "\\x\\z", N(FullWinPath(V("x\\.\\y\\..\\z"))));
  EXPECT_EQ("C:\\top", N(FullWinPath(V("\\top"))));

  std::u16string withNul = U("C:\\a");
  // The zero is added by hand because a literal would end there. The view has 4 + 1 + 1 = 6
  // characters, and the variant that does not throw must return all of them.
  withNul.push_back(0);
  withNul += U("b");
  SeqPtr<WCHAR> nulPath(withNul.data(), withNul.size());
  try {
    FullWinPath(nulPath);
    FAIL();
  } catch (const WinApiError& e) {
    EXPECT_EQ(uint64_t(ERROR_INVALID_NAME), e.GetCode());
  }
  EXPECT_EQ(withNul.size(), FullWinPathOrSelf(nulPath).size());
}

// FullWinPath resolves through the same drive table as the file layer.
TEST(PathSyntax, FullWinPathUsesTheDriveTable) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.Posix("sub"));
  // The directory entered below lies under both drives, and the cases expect the deeper one, D.
  // "C:z" resolves from the root of C, since the current directory belongs to D.
  DrivesSetting drives("C=/,D=" + tmp.Posix());
  InDir in(tmp.Posix("sub"));
  struct Case {
    const char *in, *out;
  } cases[] = {{"x\\..\\y", "D:\\sub\\y"}, {"\\top", "D:\\top"}, {"D:z", "D:\\sub\\z"},
               {"C:z", "C:\\z"},           {"E:z", "E:\\z"}};
  for (const auto& c : cases) EXPECT_EQ(c.out, N(FullWinPath(V(c.in)))) << c.in;

  // A current directory on no drive cannot be told.
  DrivesSetting elsewhere("E=" + tmp.Posix("other"));
  try {
    FullWinPath(V("x"));
    ADD_FAILURE() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ("GetCurrentDirectory()", N(e.GetOperation()));
    EXPECT_EQ(uint64_t(ERROR_PATH_NOT_FOUND), e.GetCode());
  }
  EXPECT_EQ("x", N(FullWinPathOrSelf(V("x"))));
}

TEST(PathSyntax, ModuleFileNameOrEmpty) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminator, so the length it returned has to be passed on.
  std::string win = "C:" + std::string(exe, static_cast<size_t>(n));
  for (char& ch : win)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(win, N(GetModuleFileNameOrEmpty(nullptr)));
  // An address that belongs to no module gives an empty name, not an exception.
  EXPECT_EQ("", N(GetModuleFileNameOrEmpty(reinterpret_cast<HMODULE>(0x1000))));
  // An executable on no drive of the table has no Windows name.
  DrivesSetting drives("Q=/nonexistent-root");
  EXPECT_EQ("", N(GetModuleFileNameOrEmpty(nullptr)));
}

TEST(PathSyntax, NormalizeSlashPath) {
  struct Case {
    const char *base, *path, *out;
  } cases[] = {{"/home/u", "../x", "/home/x"}, {"/", "/..", "/"},      {"/", "/./", "/"},
               {"/b", "", "/b"},               {"", "", "/"},          {"", "a/b", "/a/b"},
               {"/b", "/a//c/./d/..", "/a/c"}, {"/b", "..\\x", "/b/..\\x"}};
  // The base matters only for a relative path, and an empty base counts as "/". ".." stops at the
  // root, and a backslash is an ordinary character, so "..\x" is one name.
  for (const auto& c : cases) EXPECT_EQ(c.out, N(NormalizeSlashPath(V(c.base), V(c.path)))) << c.base << " " << c.path;
}

}  // namespace
