#include "base/WrapText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/FoldString.h"

namespace {

std::u16string Wrap(const std::u16string& text, uint32_t width) {
  basic_ncstring<WCHAR> out(u"> ");
  WrapText(out, SeqPtr<WCHAR>(text.data(), text.size()), width, u"|");
  return std::u16string(out.c_str(), out.size());
}

}  // namespace

TEST(WrapText, BreaksAtSpacesWithinTheLookBackAndCutsLongWords) {
  // Width 10 wraps at 63 columns.
  const std::u16string word10 = u"abcdefghi ";  // 10 columns with its space
  std::u16string text;
  for (int i = 0; i < 8; ++i) text += word10;
  EXPECT_EQ(Wrap(text, 10),
            u"> abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi|abcdefghi abcdefghi ");
  // A word longer than the look-back (20) is cut at the width.
  const std::u16string longWord(100, u'x');
  EXPECT_EQ(Wrap(u"ab " + longWord, 63),
            u"> ab " + std::u16string(60, u'x') + u"|" + std::u16string(40, u'x'));
}

TEST(WrapText, LineEndsAreHardBreaks) {
  EXPECT_EQ(Wrap(u"a\r\nb", 70), u"> a|b");
  EXPECT_EQ(Wrap(u"a\nb\rc", 70), u"> a|b|c");
  EXPECT_EQ(Wrap(u"a\n\nb", 70), u"> a||b");
  // Width 0: line feeds become the separator, carriage returns go.
  EXPECT_EQ(Wrap(u"a\r\nb\nc", 0), u"> a|b|c");
}

TEST(WrapText, FoldsBeforeWrapping) {
  // Full-width letters, Arabic-Indic digits, e + combining acute.
  EXPECT_EQ(Wrap(u"\uFF21\uFF22 \u0661\u0662 e\u0301", 0), u"> AB 12 \u00E9");
  EXPECT_EQ(Wrap(u"", 70), u"> ");
}

TEST(FoldString, FoldsAndReportsSizes) {
  WCHAR out[16];
  EXPECT_EQ(FoldStringW(MAP_FOLDDIGITS, u"\u0966\u096F", -1, out, 16), 3);
  EXPECT_EQ(std::u16string(out), u"09");
  EXPECT_EQ(FoldStringW(MAP_PRECOMPOSED, u"A\u030A", 2, nullptr, 0), 1);
  EXPECT_EQ(FoldStringW(MAP_PRECOMPOSED, u"abc", 3, out, 2), 0);
  EXPECT_EQ(FoldStringW(0x1000, u"abc", 3, out, 16), 0);
}
