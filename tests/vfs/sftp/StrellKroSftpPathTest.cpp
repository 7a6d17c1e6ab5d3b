// The one rule the remote mount's checks read a server's path by: names
// split at "/" alone ("\" is a byte of a name), "." and "//" naming
// nothing, ".." walked only where a link's text is composed, and names
// compared unit by unit (letter case of any script and trailing dots or
// spaces count), refusing what is no UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/sftp/StrellKroSftpPath.h"

using namespace vfstest;

namespace {

SeqPtr<WCHAR> S(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

std::u16string Joined(const KroSftpPath::Names& names) {
  std::u16string out;
  for (const SeqPtr<WCHAR>& n : names) out += u"|" + U(n);
  return out;
}

}  // namespace

TEST(StrellKroSftpPath, Split) {
  struct Row {
    std::u16string path;
    bool text;
    std::u16string names;  // each name after a "|"
    bool climbs;
  };
  const std::u16string badLow(1, char16_t(0xDCFF));   // a byte that was no UTF-8, kept escaped
  const std::u16string badHigh(1, char16_t(0xD83D));  // half a surrogate pair
  const Row rows[] = {
      {u"/r/a\\b/s", true, u"|r|a\\b|s", false},
      {u"/r/a\\..\\x", true, u"|r|a\\..\\x", false},
      {u"\\r\\x", true, u"|\\r\\x", false},
      {u"//r///a//", true, u"|r|a", false},
      {u"/r/./a/.", true, u"|r|a", false},
      {u"/r/../a", true, u"|r|..|a", true},
      {u"/r/.../a", true, u"|r|...|a", false},
      {u"/r/a. /b", true, u"|r|a. |b", false},
      {u"/", true, u"", false},
      {u"", true, u"", false},
      {u"/r/\U0001F600", true, u"|r|\U0001F600", false},
      {u"/r/x" + badLow, false, u"", false},
      {u"/r/x" + badHigh, false, u"", false},
      {u"/r/x" + badHigh + u"y", false, u"", false},
      {u"/r/\uFFFD", true, u"|r|\uFFFD", false},  // the character itself
      {std::u16string(u"/r/a\0b", 6), false, u"", false},
  };
  for (const Row& r : rows) {
    KroSftpPath::Names names;
    EXPECT_EQ(KroSftpPath::Split(S(r.path), names), r.text) << N(S(r.path));
    EXPECT_EQ(Joined(names), r.names) << N(S(r.path));
    EXPECT_EQ(KroSftpPath::Climbs(names), r.climbs) << N(S(r.path));
  }
}

TEST(StrellKroSftpPath, AbsoluteAndFolder) {
  EXPECT_TRUE(KroSftpPath::IsAbsolute(S(u"/x")));
  EXPECT_TRUE(KroSftpPath::IsAbsolute(S(u"C:/x")));
  EXPECT_FALSE(KroSftpPath::IsAbsolute(S(u"C:\\x")));
  EXPECT_FALSE(KroSftpPath::IsAbsolute(S(u"\\x")));
  EXPECT_FALSE(KroSftpPath::IsAbsolute(S(u"x/y")));
  EXPECT_FALSE(KroSftpPath::IsAbsolute(S(u"")));
  EXPECT_EQ(U(KroSftpPath::FolderOf(S(u"/r/a\\b/s"))), u"/r/a\\b");
  EXPECT_EQ(U(KroSftpPath::FolderOf(S(u"/r/a\\b"))), u"/r");
  EXPECT_EQ(U(KroSftpPath::FolderOf(S(u"name"))), u"");
}

// A link's text read from its folder, as a server without links on the way
// resolves it.
TEST(StrellKroSftpPath, Compose) {
  struct Row {
    std::u16string folder, text;
    bool ok;
    std::u16string names;
  };
  const Row rows[] = {
      {u"/", u"usr/bin", true, u"|usr|bin"},
      {u"/proc", u"4711", true, u"|proc|4711"},
      {u"/r/d", u"../../out", true, u"|out"},
      {u"/r/d", u"../../../../out", true, u"|out"},
      {u"/r/a\\b", u"..\\..\\out", true, u"|r|a\\b|..\\..\\out"},
      {u"/r/d", u"./x//y/.", true, u"|r|d|x|y"},
      {u"/r/d", u"/abs/../x", true, u"|x"},
      {u"/r/d", u"C:/x", true, u"|r|d|C:|x"},  // a name "C:" of the folder, as Linux reads it
      {u"/r/d", u"", true, u"|r|d"},
      {u"d", u"x", false, u""},
      {u"/r/d", u"x\uFFFD", true, u"|r|d|x\uFFFD"},
      {u"/r/d", u"x" + std::u16string(1, char16_t(0xDCFF)), false, u""},
  };
  for (const Row& r : rows) {
    KroSftpPath::Names names;
    EXPECT_EQ(KroSftpPath::Compose(S(r.folder), S(r.text), names), r.ok) << N(S(r.text));
    if (r.ok) {
      EXPECT_EQ(Joined(names), r.names) << N(S(r.text));
    }
  }
}

// Comparing: whether a server's answer names the same as the path asked,
// and whether it lies within the root path. Any difference of a unit is
// another name.
TEST(StrellKroSftpPath, SameAndWithin) {
  struct Row {
    std::u16string a, b;
    bool same;
  };
  const Row rows[] = {
      {u"/r/a", u"/r/a", true},
      {u"/r//a/", u"/r/./a", true},
      {u"/r/a\\b/s", u"/r/a/b/s", false},
      {u"/r/a\\b", u"/r/a\\b", true},
      {u"/r/A", u"/r/a", false},
      {u"/r/\u00C4", u"/r/\u00E4", false},              // Latin-1 A/a with diaeresis
      {u"/r/\u0393", u"/r/\u03B3", false},              // Greek gamma
      {u"/r/\u03A3", u"/r/\u03C2", false},              // Greek sigma, final form
      {u"/r/\u042F", u"/r/\u044F", false},              // Cyrillic ya
      {u"/r/\u0130", u"/r/i", false},                   // Turkish dotted I
      {u"/r/stra\u00DFe", u"/r/strasse", false},        // sharp s
      {u"/r/\u212A", u"/r/K", false},                   // Kelvin sign
      {u"/r/\U00010400", u"/r/\U00010428", false},      // Deseret, beyond the BMP
      {u"/r/a.", u"/r/a", false},
      {u"/r/a ", u"/r/a", false},
      {u"/r/a. .", u"/r/a", false},
      {u"/r/..", u"/r/..", false},
      {u"/r/x/../a", u"/r/a", false},
      {u"C:/r", u"/C:/r", false},
      {u"C:/r", u"c:/r", false},
      {u"r/a", u"r/a", false},
      {u"/r/a\uFFFD", u"/r/a\uFFFD", true},
      {u"/r/a\uFFFD", u"/r/a\uFFFD\uFFFD", false},
      {u"/r/a" + std::u16string(1, char16_t(0xDC80)), u"/r/a" + std::u16string(1, char16_t(0xDC80)), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(KroSftpPath::Same(S(r.a), S(r.b)), r.same) << N(S(r.a)) << " " << N(S(r.b));
    // What is the same lies within the other; a single name different is
    // not below it either.
    EXPECT_EQ(KroSftpPath::Within(S(r.a), S(r.b)), r.same) << N(S(r.a)) << " " << N(S(r.b));
  }
  struct Below {
    std::u16string root, path;
    bool within;
    std::u16string below;
  };
  const Below below[] = {
      {u"/r", u"/r/x/y", true, u"|x|y"}, {u"/r", u"/r", true, u""},          {u"/r/", u"//r", true, u""},
      {u"/r", u"/rx/y", false, u""},     {u"/r", u"/", false, u""},          {u"/r", u"/R/x", false, u""},
      {u"/r", u"/r\\x", false, u""},     {u"/r", u"/r/../x", false, u""},    {u"/r", u"r/x", false, u""},
      {u"/", u"/a", true, u"|a"},        {u"/r ", u"/r/x", false, u""},      {u"/r", u"/r./x", false, u""},
  };
  for (const Below& r : below) {
    KroSftpPath::Names names;
    EXPECT_EQ(KroSftpPath::Below(S(r.root), S(r.path), names), r.within) << N(S(r.path));
    if (r.within) {
      EXPECT_EQ(Joined(names), r.below) << N(S(r.path));
    }
  }
}
