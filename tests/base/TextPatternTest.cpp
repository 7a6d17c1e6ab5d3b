/*
 * Checks wildcard patterns and the text a match returns. A "*" stands for a run of characters,
 * which may be empty, and "?" for exactly one; brackets have no special meaning. Set stores the
 * pattern, then Apply tests a whole text against it and returns an empty string when it does not
 * match. On a match the literal parts take the pattern's spelling: "*.txt" applied to "FILE.TXT"
 * without regard to case gives "FILE.txt".
 */
#include "base/TextPattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each unit is cut to one char, which is enough for the ASCII results compared here.
std::string N(const basic_ncstring<WCHAR>& w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

// Widens char by char without decoding UTF-8, so "\xc3\x84" becomes two units and not one letter.
std::string Apply(const char* pattern, const char* text, int mode) {
  std::u16string p(pattern, pattern + std::strlen(pattern)), t(text, text + std::strlen(text));
  TextPattern tp;
  tp.Set(SeqPtr<WCHAR>(p.data(), p.size()));
  return N(tp.Apply(SeqPtr<WCHAR>(t.data(), t.size()), mode));
}

// In "x*?z" the star takes nothing and "?" takes the y. "a*a" rejects "a" because one character
// cannot serve both literals.
TEST(TextPattern, MatchTable) {
  struct Case {
    const char *pattern, *text;
    int mode;
    const char* result;  // "" = no match
  } cases[] = {
      {"*", "", 0, ""},
      {"*", "abc", 0, "abc"},
      {"?", "ab", 0, ""},
      {"??", "ab", 0, "ab"},
      {"a*b*c", "aXbYbc", 0, "aXbYbc"},
      {"*.txt", "FILE.TXT", 2, "FILE.txt"},
      {"*.TXT", "readme.txt", 2, "readme.TXT"},
      {"*.txt", "FILE.TXT", 0, ""},
      {"*.txt", "FILE.TXT", 1, "FILE.txt"},
      {"a**b", "aXXb", 0, "aXXb"},
      {"ab", "ab", 0, "ab"},
      {"ab", "abc", 0, ""},
      {"*b*", "abc", 0, "abc"},
      {"*b*", "acd", 0, ""},
      {"a*", "a", 0, "a"},
      {"*a", "a", 0, "a"},
      {"a*a", "a", 0, ""},
      {"x*?z", "xyz", 0, "xyz"},
      {"[a]", "a", 0, ""},
      {"[a]", "[a]", 0, "[a]"},
      {"*\xc3\x84*", "x\xc3\xa4y", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, Apply(c.pattern, c.text, c.mode)) << c.pattern << " / " << c.text;
}

TEST(TextPattern, NoPatternAcceptsEverything) {
  TextPattern tp;
  std::u16string t = u"Any";
  EXPECT_EQ("Any", N(tp.Apply(SeqPtr<WCHAR>(t.data(), t.size()), 0)));
  tp.Set(SeqPtr<WCHAR>(u"x"));
  EXPECT_TRUE(tp.HasPattern());
  // An empty pattern clears the previous one. "x" would have rejected "Any", so the Apply below
  // shows that it is really gone.
  tp.Set(SeqPtr<WCHAR>());
  EXPECT_FALSE(tp.HasPattern());
  EXPECT_EQ("Any", N(tp.Apply(SeqPtr<WCHAR>(t.data(), t.size()), 0)));
}

// Mode 2 folds beyond ASCII (ordinal case-insensitive); mode 1 does not.
TEST(TextPattern, OrdinalFoldBeyondAscii) {
  TextPattern tp;
  tp.Set(SeqPtr<WCHAR>(u"*\u00C4*"));
  std::u16string t = u"x\u00E4y";
  EXPECT_EQ(3u, tp.Apply(SeqPtr<WCHAR>(t.data(), t.size()), 2).size());
  EXPECT_EQ(0u, tp.Apply(SeqPtr<WCHAR>(t.data(), t.size()), 1).size());
}

}  // namespace

// With escapes, "\*" and "\?" are characters of the text; any other "\"
// is one too. Without, "\" is an ordinary character.
TEST(TextPattern, BackslashQuotesAWildcard) {
  // The C++ literals double each backslash. In a\\* with escapes, the first backslash is followed
  // by no wildcard and stands for itself, while the second quotes the star; hence a\* matches and
  // a\x does not.
  struct Case {
    const char16_t *pattern, *text;
    bool escapes, match;
  } cases[] = {
      {u"star\\*", u"star*", true, true},     {u"star\\*", u"starfoo", true, false},
      {u"star\\*", u"star\\x", false, true},  {u"star\\*", u"star*", false, false},
      {u"*\\?", u"q?", true, true},           {u"*\\?", u"qx", true, false},
      {u"a\\b*", u"a\\bc", true, true},       {u"\\**", u"*x", true, true},
      {u"\\**", u"x*", true, false},          {u"*\\*", u"x*", true, true},
      {u"a\\\\*", u"a\\*", true, true},       {u"a\\\\*", u"a\\x", true, false},
      {u"?\\?*\\*", u"x?yz*", true, true},    {u"?\\?*\\*", u"xxyz*", true, false},
  };
  for (const Case& c : cases) {
    TextPattern tp;
    tp.Set(SeqPtr<WCHAR>(c.pattern), c.escapes);
    const SeqPtr<WCHAR> text(c.text);
    // An empty result can stand for "no match" because no text in the table is empty.
    EXPECT_EQ(!tp.Apply(text, 0).empty(), c.match)
        << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern)) << " escapes "
        << c.escapes;
  }
}
