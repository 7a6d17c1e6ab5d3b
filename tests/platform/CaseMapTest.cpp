#include "platform/CaseMap.h"

#include <gtest/gtest.h>

#include <string>

TEST(CaseMap, SimpleLowerCaseOfEachUnitOnItsOwn) {
  struct Case {
    char16_t in, lower, upper;
  };
  const Case cases[] = {
      {u'A', u'a', u'A'},        {u'z', u'z', u'Z'},        {u'@', u'@', u'@'},
      {u'\u00C9', u'\u00E9', u'\u00C9'},  // Latin-1
      {u'\u0178', u'\u00FF', u'\u0178'},  // its lower case lies in Latin-1
      {u'\u03A3', u'\u03C3', u'\u03A3'},  // Greek
      {u'\u0416', u'\u0436', u'\u0416'},  // Cyrillic
      {u'\u212A', u'k', u'\u212A'},       // Kelvin sign: one unit to one unit
      {u'\u0130', u'i', u'\u0130'},       // dotted capital I: simple mapping only
      {u'\u00DF', u'\u00DF', u'\u00DF'},  // no multi-character folding
      {char16_t{0xD801}, char16_t{0xD801}, char16_t{0xD801}},  // a surrogate stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::SimpleLowerCase(c.in), c.lower) << std::hex << static_cast<int>(c.in);
    EXPECT_EQ(plat::SimpleUpperCase(c.in), c.upper) << std::hex << static_cast<int>(c.in);
  }
  // The other way, also out of Latin-1.
  const Case back[] = {
      {u'\u00E9', u'\u00E9', u'\u00C9'},
      {u'\u00FF', u'\u00FF', u'\u0178'},
      {u'\u00B5', u'\u00B5', u'\u039C'},  // micro sign: Greek capital mu
      {u'\u03C3', u'\u03C3', u'\u03A3'},
  };
  for (const Case& c : back) {
    EXPECT_EQ(plat::SimpleUpperCase(c.in), c.upper) << std::hex << static_cast<int>(c.in);
    EXPECT_EQ(plat::SimpleLowerCase(c.in), c.lower) << std::hex << static_cast<int>(c.in);
  }
}

TEST(CaseMap, CharLowerBuffWChangesExactlyTheGivenUnits) {
  std::u16string s = u"ABC\u00C9\u03A3\U00010400XYZ";  // with a supplementary character (two units)
  EXPECT_EQ(CharLowerBuffW(s.data(), 7), 7u);
  // The surrogate pair is left alone, the units after the given length too.
  EXPECT_EQ(s, u"abc\u00E9\u03C3\U00010400XYZ");
  EXPECT_EQ(CharLowerBuffW(nullptr, 3), 0u);
  EXPECT_EQ(CharLowerBuffW(s.data(), 0), 0u);
}
