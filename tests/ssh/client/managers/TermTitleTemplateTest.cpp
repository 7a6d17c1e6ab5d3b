// Title templates: the reference forms and modifiers against a fixed clock,
// and variables that refer to themselves or to each other.
#include <gtest/gtest.h>

#include "ssh/client/managers/term/TitleTemplate.h"

namespace {

void FixedClock(LPSYSTEMTIME t) { *t = SYSTEMTIME{2024, 4, 5, 12, 9, 5, 7, 423}; }

std::string U8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

TEST(TermTitleTemplate, ReferencesAndModifiers) {
  TitleVariableMap map;
  SetTitleVariable(map, u"protocol", u"xterm");
  const struct {
    const char16_t* tmpl;
    const char16_t* want;
  } cases[] = {
      {u"%Protocol% session", u"xterm session"},
      {u"%PROTOCOL%", u"xterm"},
      {u"%=UPPER:protocol%", u"XTERM"},
      {u"%=upper:protocol%", u"XTERM"},
      {u"%=LOWER:PROTOCOL:XT=VT%", u"VTerm"},
      {u"%=UPPER:%", u"%=UPPER:%"},
      {u"%protocol:~1,3%", u"ter"},
      {u"%protocol:~-2%", u"rm"},
      {u"%protocol:~1,-1%", u"ter"},
      {u"%protocol:~-9,+2%", u"xt"},
      {u"%protocol:~9%", u""},
      {u"%protocol:~-0%", u"%protocol:~-0%"},
      {u"%protocol:~1,-0%", u"%protocol:~1,-0%"},
      {u"%protocol:~1000000001%", u"%protocol:~1000000001%"},
      {u"%protocol:~1,2x%", u"%protocol:~1,2x%"},
      {u"%protocol:x=y%", u"yterm"},
      {u"%protocol:XT=vt%", u"vterm"},
      {u"%protocol:*te=%", u"rm"},
      {u"%protocol:*=a%", u"xterm"},
      {u"%protocol:r=%rr%", u"xtemrr%"},
      {u"%protocol:=a%", u"%protocol:=a%"},
      {u"%protocol:~%", u"%protocol:~%"},
      {u"%protocol:%", u"%protocol:%"},
      {u"%nosuch%x", u"%nosuch%x"},
      {u"%nosuch%protocol%", u"%nosuchxterm"},
      {u"100%%", u"100%%"},
      {u"a%b", u"a%b"},
      {u"%%protocol%", u"%xterm"},
      {u"%date%", u"2024-04-12"},
      {u"%DATE:-=/%", u"2024/04/12"},
      {u"%time%", u"09:05:07.42"},
      {u"%time:~0,5%", u"09:05"},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(ExpandTitleTemplate(map, c.tmpl, &FixedClock)), U8(c.want)) << U8(c.tmpl);
}

TEST(TermTitleTemplate, NestedVariablesEndAndSkipTheClock) {
  TitleVariableMap map;
  SetTitleVariable(map, u"self", u"<%self%>");
  SetTitleVariable(map, u"a", u"A%b%");
  SetTitleVariable(map, u"b", u"B%a%");
  SetTitleVariable(map, u"clock", u"%date%/%Time%");
  SetTitleVariable(map, u"date", u"D");
  SetTitleVariable(map, u"twice", u"%x%%x%");
  SetTitleVariable(map, u"x", u"%y%");
  SetTitleVariable(map, u"y", u"Y");
  // The first value stays when a name is entered again, in any case.
  SetTitleVariable(map, u"SELF", u"other");
  const struct {
    const char16_t* tmpl;
    const char16_t* want;
  } cases[] = {
      {u"%self%", u"<%self%>"},
      // Each expands the other once; the name itself is never expanded.
      {u"%a%", u"AB%a%"},
      {u"%b%", u"BA%b%"},
      // Inside a value, date and time are map lookups only.
      {u"%clock%", u"D/%Time%"},
      // At the top, the built-in wins over a map entry of the same name.
      {u"%date%", u"2024-04-12"},
      {u"%twice%", u"YY"},
      {u"%=upper:a:~1%", u"B%A%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(ExpandTitleTemplate(map, c.tmpl, &FixedClock)), U8(c.want)) << U8(c.tmpl);
}

TEST(TermTitleTemplate, CaseFoldingBeyondAscii) {
  TitleVariableMap map;
  SetTitleVariable(map, u"\u00c9T\u00c9", u"\u00e9t\u00e9");
  EXPECT_EQ(ExpandTitleTemplate(map, u"%\u00e9t\u00e9%|%=UPPER:\u00c9t\u00e9%", &FixedClock),
            std::u16string(u"\u00e9t\u00e9|\u00c9T\u00c9"));
  std::u16string v = u"\u00c9t\u00e9 \u00c9T\u00c9";
  SubstituteText(v, u"\u00e9t\u00e9", u"x");
  EXPECT_EQ(v, std::u16string(u"x x"));
}

}  // namespace
