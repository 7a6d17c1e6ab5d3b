/*
 * Checks the text helpers for flags, rates, numbers and percentages, the UTF-8 to wide conversion,
 * the clock and the comma list functions. Wide results pass through N, so they can be compared
 * with plain literals. The clock test compares against the system's own time within a tolerance,
 * while the other expectations are fixed.
 */
#include "base/RateText.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "base/CommaList.h"

namespace {

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}
std::string N(const basic_ncstring<WCHAR>& w) { return N(w.AsSeq()); }

// Names only bits 1 and 2. An empty answer marks a bit as unnamed, and FlagsToText collects those
// into one hex remainder.
basic_ncstring<WCHAR> TwoNames(uint32_t bit) {
  if (bit == 1) return basic_ncstring<WCHAR>(u"Read");
  if (bit == 2) return basic_ncstring<WCHAR>(u"Write");
  return basic_ncstring<WCHAR>();
}

TEST(RateText, FlagsToText) {
  EXPECT_EQ("Read,Write,0x80000000", N(FlagsToText(0x80000003, TwoNames)));
  // 0x16 is 0x2 + 0x4 + 0x10: the first is Write, and the other two join as 0x14.
  EXPECT_EQ("Write,0x14", N(FlagsToText(0x16, TwoNames)));
  EXPECT_EQ("", N(FlagsToText(0, TwoNames)));
  EXPECT_EQ("0xFFFFFFFC", N(FlagsToText(0xFFFFFFFC, TwoNames)));
}

TEST(RateText, RatesAndNumbers) {
  // Digits are cut, not rounded: 999999 gives 999 kB/s. A larger unit starts at 1.1 of it, so 1099
  // stays in bytes and 1100 becomes 1.10 kB/s. 2005000 is cut to 2.00 and shown as 2.
  struct Case {
    uint64_t rate;
    const char* text;
  } cases[] = {{0, "0 B/s"},           {999999, "999 kB/s"},       {1000000, "1,000 kB/s"},
               {1099, "1,099 B/s"},    {1100, "1.10 kB/s"},        {1234567, "1.23 MB/s"},
               {12345678, "12.3 MB/s"}, {123456789, "123 MB/s"},   {1005000, "1,005 kB/s"},
               {2005000, "2 MB/s"},     {~uint64_t(0), "18.4 EB/s"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, N(FormatRate(c.rate))) << c.rate;
  EXPECT_EQ("0", N(FormatGroupedNumber(0)));
  EXPECT_EQ("999", N(FormatGroupedNumber(999)));
  EXPECT_EQ("1,000", N(FormatGroupedNumber(1000)));
  EXPECT_EQ("18,446,744,073,709,551,615", N(FormatGroupedNumber(~uint64_t(0))));
  EXPECT_EQ("12.3%", N(FormatPercent(0.1234)));
  EXPECT_EQ("100.0%", N(FormatPercent(1.0)));
  EXPECT_EQ("0.0%", N(FormatPercent(0.0)));
}

TEST(RateText, AtSeqToWide) {
  const unsigned char good[] = {'a', 0xC3, 0xA9};
  // 0xC3 0xA9 is one character, U+00E9, so three bytes become two units.
  EXPECT_EQ(2u, AtSeqToWncString(At::Seq(good, 3)).size());
  const unsigned char bad[] = {'a', 0xC3};
  // The system's decoder replaces a broken sequence instead of failing.
  basic_ncstring<WCHAR> w = AtSeqToWncString(At::Seq(bad, 2));
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(0xFFFD, w[1]);
}

TEST(RateText, ClockSinceYearOne) {
  int64_t utc = GetLocalOrUtcTime(1);
  int64_t unixUs = static_cast<int64_t>(time(nullptr)) * 1000000;
  // 1 January 1970 is 62,135,596,800 seconds after 1 January 0001.
  int64_t expected = unixUs + 62135596800LL * 1000000;
  // The slack covers time() dropping the fraction of a second and the delay between the calls.
  EXPECT_LT(std::llabs(utc - expected), 5 * 1000000LL);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Local minus UTC must equal the zone offset in microseconds: one hour east is 3,600,000,000.
  EXPECT_LT(std::llabs(GetLocalOrUtcTime(0) - utc - local.tm_gmtoff * 1000000LL), 5 * 1000000LL);
}

TEST(CommaList, Operations) {
  // The first list sets the order: c leads the second list, yet b wins.
  EXPECT_EQ("b", N(CommaListFirstCommon(u"a,b,c", u"c,b")));
  EXPECT_TRUE(CommaListFirstCommon(u"a,b", u"c").empty());
  basic_ncstring<WCHAR> list(u"a,b,c");
  RemoveCommaListItems(list, u"c,a");
  EXPECT_EQ("b", N(list));
  basic_ncstring<WCHAR> l2(u"x,y,x,z");
  RemoveCommaListItems(l2, u"x");
  EXPECT_EQ("y,z", N(l2));
  basic_ncstring<WCHAR> l3(u"aa,a");
  // Whole items are compared, so a does not touch aa.
  RemoveCommaListItems(l3, u"a");
  EXPECT_EQ("aa", N(l3));
  // With 1 the spaces around items are ignored; with 0 they count, so b differs from " b ".
  EXPECT_TRUE(CommaListContains(u"a, b ,c", u" b", 1));
  EXPECT_FALSE(CommaListContains(u"a, b ,c", u"b", 0));
  EXPECT_FALSE(CommaListContains(u"ab,c", u"a", 0));
  basic_ncstring<WCHAR> out(u"a");
  // b is trimmed and added, a is already present, and the empty item is dropped.
  CommaListAppend(out, u" b , a,,c", 1);
  EXPECT_EQ("a, b, c", N(out));
  EXPECT_EQ("c,a", N(CommaListIntersect(u"c,x,a,c", u"a,b,c")));
  basic_ncstring<WCHAR> ex;
  // x survives twice in the first list but is stored once.
  CommaListExcept(ex, u"c,x,a,x,y", u"a,b,c");
  EXPECT_EQ("x,y", N(ex));
}

}  // namespace
