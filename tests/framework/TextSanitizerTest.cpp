/*
 * Checks how text is made fit for a log: characters replaced, white space folded, length bounded
 * and ends trimmed. Two helpers wrap the sanitizers so that a case is just input, flags and
 * expected output. The last test covers a separate matter, the lookup of error code names by class
 * number.
 */
#include "framework/TextSanitizer.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/StrellErrorHelper.h"

namespace {

// Also expects SanitizeText to report success, even for input in which characters had to be
// replaced.
std::u16string San(const std::u16string& in, uint32_t flags) {
  basic_ncstring<WCHAR> out;
  EXPECT_TRUE(SanitizeText(out, SeqPtr<WCHAR>(in.data(), in.size()), flags));
  return std::u16string(out.data(), out.size());
}

std::u16string Untrusted(const std::u16string& in, uint64_t max, uint32_t flags) {
  basic_ncstring<WCHAR> out;
  SanitizeUntrustedText(out, SeqPtr<WCHAR>(in.data(), in.size()), max, flags);
  return std::u16string(out.data(), out.size());
}

}  // namespace

TEST(TextSanitizer, SingleLineLogText) {
  // A run of white space becomes one space and disappears at either end, ideographic spaces
  // included. A rejected character becomes one U+FFFD instead of vanishing.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"a\tb", u"a b"},
      {u"a\nb", u"a b"},
      {u"a \r\n b", u"a b"},
      {u"  \u3000 a \u3000  ", u"a"},
      {u"\u0007", u"\uFFFD"},
      {u"x\xD800y", u"x\uFFFDy"},          // unpaired high surrogate
      {u"\uE000", u"\uFFFD"},             // private use
      {u"\u2028", u"\uFFFD"},             // line separator
      {u"\u200B", u"\uFFFD"},             // format
      {u"\u0378", u"\uFFFD"},             // unassigned
      {u"\u00e9\U0001F600", u"\u00e9\U0001F600"},
      {u"\U0001FAE8", u"\uFFFD"},         // assigned only after Unicode 13.0
      {u"\U00030000", u"\uFFFD"},         // above U+2FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(San(c.in, kSanitizeSingleLine), c.out);
}

TEST(TextSanitizer, MultiLineLogText) {
  // The tab fills up to the next multiple of four columns: after one character it gives three
  // spaces.
  EXPECT_EQ(San(u"a\tb", kSanitizeMultiLine), u"a   b");
  EXPECT_EQ(San(u"a\r\nb", kSanitizeMultiLine), u"a\nb");
  EXPECT_EQ(San(u"ab\ncd\nef\ngh", kSanitizeMultiLine), u"ab\ncd\nef\ngh");  // 3 breaks for 8 characters: kept
  // 10 characters besides 5 line feeds: one line, and a tab stop undone.
  EXPECT_EQ(San(u"a\tb\ncd\nef\ngh\nij\nk", kSanitizeMultiLine), u"a   b cd ef gh ij k");
  // 0x14: everything outside printable ASCII becomes U+FFFD.
  EXPECT_EQ(San(u"a\t\u00e9\r\n\u0001", 0x14), u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(TextSanitizer, UntrustedTextIsBounded) {
  // The dots count towards the limit: 4 leaves room for one character and three dots. Text of
  // exactly the maximum length stays whole, as the 79-character case shows.
  EXPECT_EQ(Untrusted(u"abcdef", 4, kSanitizeSingleLine), u"a...");
  const std::u16string plain(79, u'x');
  EXPECT_EQ(Untrusted(plain, 79, kSanitizeSingleLine), plain);
  EXPECT_EQ(Untrusted(plain + u"y", 79, kSanitizeSingleLine), std::u16string(76, u'x') + u"...");
}

TEST(TextSanitizer, TrimWhiteSpace) {
  EXPECT_TRUE(TrimWhiteSpace(u" \t \t").empty());
  // The no-break space U+00A0 is not trimmed, so trimming stops in front of it.
  const SeqPtr<WCHAR> t = TrimWhiteSpace(u"\r\n \u00a0x ");
  EXPECT_EQ(std::u16string(t.data(), t.size()), u"\u00a0x");
}

TEST(StrellErrorHelper, FrameworkNodeNamesClassOne) {
  const StrellErrorHelper::Node* n = StrellErrorHelper::Find(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, &StrellErrHelper::Instance());
  const SeqPtr<WCHAR> name = n->GetCodeName(3);
  EXPECT_EQ(std::u16string(name.data(), name.size()), u"PrematureEod");
  // A known class with an unnamed code gives an empty name, while an unknown class gives a null
  // node. Callers have to tell the two apart.
  EXPECT_TRUE(n->GetCodeName(11).empty());
  EXPECT_EQ(StrellErrorHelper::Find(2), nullptr);
}
