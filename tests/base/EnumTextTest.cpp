// The enumeration texts: stored text, bare name and the text that always
// exists, for dense, sparse and unnamed tables.
#include <gtest/gtest.h>

#include <string>

#include "base/EnumText.h"

namespace {

// Cuts each unit to one byte, which suits the ASCII names in these tables.
std::string N(SeqPtr<WCHAR> s) {
  std::string out;
  for (uint64_t i = 0; i < s.size(); ++i) out += static_cast<char>(s[i]);
  return out;
}
std::string N(const ncwstring& s) { return N(s.AsSeq()); }

enum class Shade : uint32_t { Light = 1, Dark = 2, Pitch = 3 };
// A run without gaps that starts at 1, so 0 and 4 are the nearest values outside it.
KRO_ENUM_TEXT(Shade, Light, Dark, Pitch)

enum class Code : uint32_t { Open = 3, Close = 4, TextSeek = 1001, Posix = 9001 };
// Has gaps, so 5, 1000 and 9002 fall right beside listed values and must not be taken for them.
KRO_ENUM_TEXT(Code, Open, Close, TextSeek, Posix)

constexpr EnumName kStageNames[] = {{1, u"Started"}, {2, u"Done"}};
// A table without an enumeration name: its texts have no prefix and no dot, so 2 gives "Done" and
// 7 gives just "7".
constexpr EnumText kStage(u"", kStageNames);

// Lookup and Name find nothing for an unlisted value, while Text falls back to the number in
// decimal, read as unsigned: 0xFFFFFFFF becomes 4294967295.
TEST(EnumText, TextsOfNamedUnknownAndUnnamed) {
  struct Case {
    const EnumText& table;
    uint32_t v;
    const char* lookup;
    const char* name;
    const char* text;
  } cases[] = {
      {EnumTextOf(Shade{}), 1, "Shade.Light", "Light", "Shade.Light"},
      {EnumTextOf(Shade{}), 3, "Shade.Pitch", "Pitch", "Shade.Pitch"},
      {EnumTextOf(Shade{}), 0, "", "", "Shade.0"},
      {EnumTextOf(Shade{}), 4, "", "", "Shade.4"},
      {EnumTextOf(Shade{}), 0xFFFFFFFF, "", "", "Shade.4294967295"},
      {EnumTextOf(Code{}), 3, "Code.Open", "Open", "Code.Open"},
      {EnumTextOf(Code{}), 1001, "Code.TextSeek", "TextSeek", "Code.TextSeek"},
      {EnumTextOf(Code{}), 9001, "Code.Posix", "Posix", "Code.Posix"},
      {EnumTextOf(Code{}), 5, "", "", "Code.5"},
      {EnumTextOf(Code{}), 1000, "", "", "Code.1000"},
      {EnumTextOf(Code{}), 9002, "", "", "Code.9002"},
      {kStage, 2, "Done", "Done", "Done"},
      {kStage, 7, "", "", "7"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same three checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(N(c.table.Lookup(c.v)), c.lookup);
    EXPECT_EQ(N(c.table.Name(c.v)), c.name);
    EXPECT_EQ(N(c.table.Text(c.v)), c.text);
  }
  EXPECT_EQ(N(EnumToText(Code::Close)), "Code.Close");
  EXPECT_EQ(N(EnumToName(Shade::Dark)), "Dark");
  EXPECT_EQ(N(EnumTextOf(Code{}).Enumeration()), "Code");
}

}  // namespace
