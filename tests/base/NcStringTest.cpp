// basic_ncstring.
#include "base/basic_ncstring.h"

#include <gtest/gtest.h>

#include "NcTestUtil.h"
#include "base/NoCrtAllocFail.h"

// An empty string has two forms: count 0, with nothing stored, and count 1, with only the
// terminator. size() is 0 for both, and the accessors must refuse both.
TEST(NcString, EmptyForms) {
  ncwstring a;  // s_ = 0
  ncwstring b(u"");
  b.append(u"x");
  b.erase(0, 1);  // s_ = 1
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), 0u);
  // With nothing stored, the view points to the shared empty text, so a reader still finds a
  // terminator there.
  EXPECT_EQ(a.AsSeq().data(), SeqPtr<WCHAR>::EmptyText());
  EXPECT_EQ(a.AsSeq().size(), 0u);
  EXPECT_EQ(a.c_str()[0], 0);
  EXPECT_ENSURE(a.back(), "!af_ && length()", "basic_ncstring<wchar_t>::back");
  EXPECT_ENSURE(b.back(), "!af_ && length()", "basic_ncstring<wchar_t>::back");
  EXPECT_ENSURE(b.front(), "!af_ && length()", "basic_ncstring<wchar_t>::front");
  ncstring n;
  EXPECT_ENSURE(n.back(), "!af_ && length()", "basic_ncstring<char>::back");
}

TEST(NcString, GrowthWide) {
  ncwstring s;
  // Five characters and the terminator need 12 bytes, less than the minimum block, so the capacity
  // is 16 / 2 = 8 elements.
  s.append(u"abcde", 5);
  EXPECT_EQ(s.capacity(), 8u);  // the 16-byte minimum
  s.append(u"fghij", 5);
  EXPECT_EQ(s.capacity(), 15u);  // max(2 * 7, 10) + 1
  EXPECT_EQ(W(s), u"abcdefghij");
  EXPECT_EQ(s.count(), 11u);
}

TEST(NcString, GrowthNarrowAndExact) {
  ncstring s;
  s.append("a");
  EXPECT_EQ(s.capacity(), 16u);
  s.append(15, 'b');  // L + n = 16 > 15: max(30, 16) + 1
  EXPECT_EQ(s.capacity(), 31u);
  // insert grows to exactly the new length + 1
  ncstring t("0123456789abcde");  // 15 characters, capacity 16
  EXPECT_EQ(t.capacity(), 16u);
  // 15 + 2 characters and the terminator make 18, with no doubling as in append. The replace
  // below, which removes nothing, grows the same way: 17 + 1 + 1 = 19.
  t.insert(0, "XY", 2);
  EXPECT_EQ(t.capacity(), 18u);
  EXPECT_EQ(S(t), "XY0123456789abcde");
  t.replace(0, 0, "Z", 1);
  EXPECT_EQ(t.capacity(), 19u);
}

TEST(NcString, AppendTerminatorAsCharacter) {
  ncwstring src(u"abc");
  ncwstring d(u"x");
  // From offset 1, three elements are b, c and the source's terminator, which becomes an ordinary
  // last character: size 1 + 3 = 4.
  d.append(src, 1, src.size() - 1 + 1);  // count = length - off + 1 passes
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d[1], u'b');
  EXPECT_EQ(d[2], u'c');
  EXPECT_EQ(d[3], 0);
  // An offset may be at most the size, here 3. In the next check 1 + 4 = 5 exceeds the 4 elements
  // that exist with the terminator.
  EXPECT_ENSURE(d.append(src, 4, 0), "off <= str.size()", "basic_ncstring<wchar_t>::append");
  EXPECT_ENSURE(d.append(src, 1, 4), "off + count <= str.size() + 1", "basic_ncstring<wchar_t>::append");
}

TEST(NcString, AccessorChecks) {
  ncwstring s(u"ab");
  EXPECT_EQ(s[1], u'b');
  EXPECT_ENSURE(s[2], "!af_ && i<length()", "basic_ncstring<wchar_t>::operator []");
  EXPECT_ENSURE(s.at(2), "!af_ && i<length()", "basic_ncstring<wchar_t>::at");
  s.pop_back();
  EXPECT_EQ(W(s), u"a");
  s.pop_back();
  EXPECT_EQ(s.count(), 1u);
  // The string is empty but still counts its terminator, which must not be popped.
  EXPECT_ENSURE(s.pop_back(), "!af_ && s_>1", "basic_ncstring<wchar_t>::pop_back");
  EXPECT_ENSURE(s.erase(2, 0), "pos <= len", "basic_ncstring<wchar_t>::erase");
  ncwstring t(u"abc");
  // Only 3 - 1 = 2 characters follow the position. The bound is a subtraction, which cannot wrap
  // once pos <= len has been checked.
  EXPECT_ENSURE(t.erase(1, 3), "count <= len - pos", "basic_ncstring<wchar_t>::erase");
  EXPECT_ENSURE(t.replace(4, 0, u"x", 1), "p0 <= len", "basic_ncstring<wchar_t>::replace");
  EXPECT_ENSURE(t.replace(1, 3, u"x", 1), "n0 <= len - p0", "basic_ncstring<wchar_t>::replace");
  EXPECT_ENSURE(t.find(u'a', 4), "off <= len", "basic_ncstring<wchar_t>::find");
}

TEST(NcString, FailedStringIgnoresMutations) {
  ncwstring s(u"hello");
  {
    NcAllocFailScope fail;
    s.append(100, u'x');  // needs a new block, which yields nothing
  }
  ASSERT_TRUE(s.alloc_fail());
  // The marker is the size in bytes of the block that could not be had, so it is nonzero exactly
  // when an allocation failed here.
  uint64_t marker = s.af_;
  EXPECT_EQ(marker, 2u * 106u);  // max(2 * 7, 105) + 1 wide characters
  // Memory is available again, yet the string stays failed: each of these calls is ignored, and
  // marker and count keep their values until resize(0) clears the state.
  s.append(u"abc");
  s.insert(0, u"abc", 3);
  s.replace(0, 1, u"abc", 3);
  s.erase(0, 1);
  s.push_back(u'z');
  EXPECT_EQ(s.af_, marker);
  EXPECT_EQ(s.count(), 6u);
  EXPECT_ENSURE(s[0], "!af_ && i<length()", "basic_ncstring<wchar_t>::operator []");
  s.resize(0);
  EXPECT_FALSE(s.alloc_fail());
  s.append(u"ok");
  EXPECT_EQ(W(s), u"ok");
}

TEST(NcString, FailedSourcePropagates) {
  ncwstring bad;
  {
    NcAllocFailScope fail;
    bad.append(u"x");
  }
  ASSERT_TRUE(bad.alloc_fail());
  ncwstring good(u"fine");
  // The failure passes to the target along with the source's marker, while the target's own
  // characters stay as they were.
  good.append(bad);
  EXPECT_EQ(good.af_, bad.af_);
  EXPECT_EQ(good.count(), 5u);  // untouched
  ncwstring copy(bad);
  EXPECT_EQ(copy.af_, bad.af_);
  // Even an empty part of a failed string is failed, although it needs no characters.
  ncwstring sub = bad.substr(0, 0);
  EXPECT_EQ(sub.af_, bad.af_);
  ncwstring cat = ncwstring(u"a") + bad;
  EXPECT_EQ(cat.af_, bad.af_);
}

// The source lies inside the string being changed, so moving the tail or growing the block could
// destroy it before it is copied. std::u16string, fed from a separate copy, gives the expected
// result. The loops cover 11 * 66 = 726 inserts and 66 * 66 = 4,356 replaces, among them ones that
// shrink, keep and grow the length.
TEST(NcString, SelfInsertAndReplace) {
  const std::u16string base = u"0123456789";
  for (uint64_t pos = 0; pos <= 10; ++pos) {
    for (uint64_t off = 0; off <= 10; ++off) {
      for (uint64_t n = 0; off + n <= 10; ++n) {
        // A new string for each case, so that capacity gained in one does not hide the growth in
        // the next.
        ncwstring s(base.c_str());
        s.insert(pos, s.c_str() + off, n);
        std::u16string expect = base;
        expect.insert(pos, base.substr(off, n));
        ASSERT_EQ(W(s), expect) << pos << " " << off << " " << n;
      }
    }
  }
  for (uint64_t p0 = 0; p0 <= 10; ++p0) {
    for (uint64_t n0 = 0; p0 + n0 <= 10; ++n0) {
      for (uint64_t off = 0; off <= 10; ++off) {
        for (uint64_t n = 0; off + n <= 10; ++n) {
          ncwstring s(base.c_str());
          s.replace(p0, n0, s.c_str() + off, n);
          std::u16string expect = base;
          expect.replace(p0, n0, base.substr(off, n));
          ASSERT_EQ(W(s), expect) << p0 << " " << n0 << " " << off << " " << n;
        }
      }
    }
  }
  ncwstring s(u"abc");
  s.append(s);
  EXPECT_EQ(W(s), u"abcabc");
  // npos as the count means the rest of the source, here all six characters, which go in after the
  // first three.
  s.insert(3, s, 0, ncwstring::npos);
  EXPECT_EQ(W(s), u"abcabcabcabc");
}

TEST(NcString, AssignCopyAndCharacter) {
  ncwstring a(u"abc");
  ncwstring b;
  b = a;
  EXPECT_EQ(W(b), u"abc");
  b = u'z';
  EXPECT_EQ(W(b), u"z");
  b = a;
  const ncwstring& self = b;
  b = self;  // self-assignment
  EXPECT_EQ(W(b), u"abc");
  ncwstring m(std::move(b));
  EXPECT_EQ(W(m), u"abc");
  // The moved-from string is in the empty form without a terminator.
  EXPECT_EQ(b.count(), 0u);
  ncstring n("text");
  n.assign("xy", 2);
  EXPECT_EQ(S(n), "xy");
}

TEST(NcString, EraseZeroesTail) {
  ncwstring s(u"abcdef");
  s.erase(1, 2);
  EXPECT_EQ(W(s), u"adef");
  EXPECT_EQ(s.count(), 5u);
  // The vacated elements past the terminator are zero.
  const WCHAR* p = s.c_str();
  EXPECT_EQ(p[4], 0);
  // Index 5 held the f before the tail moved down by two, and index 6 the old terminator. Without
  // the zeroing the f would still be there.
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[6], 0);
}

TEST(NcString, Searching) {
  ncwstring s(u"abcabc");
  EXPECT_EQ(s.find(u"bc", 0, 2), 1u);
  EXPECT_EQ(s.find(u"bc", 2, 2), 4u);
  EXPECT_EQ(s.find(u"bd", 0, 2), ncwstring::npos);
  EXPECT_EQ(s.find(u'c'), 2u);
  EXPECT_EQ(s.find(u'c', 3), 5u);
  EXPECT_EQ(s.rfind(u'a'), 3u);
  // The offset limits where a match may start, so the a at 3 is out of reach.
  EXPECT_EQ(s.rfind(u'a', 2), 0u);
  EXPECT_EQ(s.rfind(u'z'), ncwstring::npos);
  EXPECT_EQ(s.find_first_of(u"cb", 0, 2), 1u);
  // No character is in an empty set, so this search finds nothing, while its opposite below stops
  // at once at its start offset.
  EXPECT_EQ(s.find_first_of(u"", 0, 0), ncwstring::npos);
  EXPECT_EQ(s.find_first_not_of(u"", 2, 0), 2u);
  EXPECT_EQ(s.find_first_not_of(u"ab", 0, 2), 2u);
  // The 2 is the length of the set, not a position: the last a or b of the whole string is at 4.
  EXPECT_EQ(s.find_last_of(u"ab", 2), 4u);
  ncstring line("one\r\ntwo");
  EXPECT_EQ(line.find_first_of("\r\n", 0, 2), 3u);
  ncstring none("one");
  EXPECT_EQ(none.find_first_of("\r\n", 0, 2), ncstring::npos);
}

TEST(NcString, CompareModes) {
  ncwstring abc(u"abc");
  ncwstring ab(u"ab");
  // The number says how many characters of the left string take part; the right one takes part
  // whole. So "abc" cut to 2 equals "ab", while at 3 it is the greater.
  EXPECT_EQ(abc.compare(3, abc), 0);
  EXPECT_EQ(abc.compare(3, ab), 1);
  EXPECT_EQ(abc.compare(2, ab), 0);
  EXPECT_LT(ab.compare(2, abc), 0);
  EXPECT_ENSURE(ab.compare(3, abc), "num1 <= len1 - pos1", "basic_ncstring<wchar_t>::compare");
  // compare(view): an equality test.
  EXPECT_EQ(abc.compare(SeqPtr<WCHAR>(u"abc")), 0);
  EXPECT_NE(abc.compare(SeqPtr<WCHAR>(u"ab")), 0);
  EXPECT_NE(abc.compare(SeqPtr<WCHAR>(u"abd")), 0);
}

TEST(NcString, SubstrAndConcat) {
  ncwstring s(u"hello world");
  EXPECT_EQ(W(s.substr(6)), u"world");
  EXPECT_EQ(W(s.substr(0, 5)), u"hello");
  ncwstring a(u"ab");
  EXPECT_EQ(W(a + u"cd"), u"abcd");
  EXPECT_EQ(W(u"cd" + a), u"cdab");
  EXPECT_EQ(W(a + a), u"abab");
  EXPECT_EQ(W(a + SeqPtr<WCHAR>(u"x")), u"abx");
  EXPECT_EQ(W(SeqPtr<WCHAR>(u"x") + a), u"xab");
  ncwstring vv = SeqPtr<WCHAR>(u"12345") + SeqPtr<WCHAR>(u"678");
  EXPECT_EQ(W(vv), u"12345678");
  // The result is copied exactly: length + 1 (at least the minimum).
  EXPECT_EQ(vv.capacity(), 9u);
  ncstring n("x");
  EXPECT_EQ(S(n + "yz"), "xyz");
}

TEST(NcString, ResizeAndSetCount) {
  ncwstring s(u"abcdef");
  s.resize(3);
  EXPECT_EQ(W(s), u"abc");
  s.resize(5);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s[3], 0);
  // An impossible length throws, unlike a block that was refused, which only marks the string as
  // failed.
  EXPECT_THROW(s.resize(ncwstring::npos), std::bad_alloc);
  EXPECT_THROW(s.reserve(ncwstring::npos), std::bad_alloc);
  // The count includes the terminator, so 0 leads back to the form with nothing stored.
  s.SetCount(0);
  EXPECT_EQ(s.count(), 0u);
}

TEST(NcString, WStrLessOrder) {
  // As numbers 0x0100 is greater than 0x00FF; the byte order in memory reverses that. Code that
  // relies on this order must not switch to comparing whole characters.
  ncwstring a(u"\u0100");
  ncwstring b(u"\u00FF");
  EXPECT_TRUE(WStrLess(a, b));  // low byte first: 00 01 < FF 00
  EXPECT_FALSE(WStrLess(b, a));
  EXPECT_TRUE(WStrLess(ncwstring(u"ab"), ncwstring(u"abc")));
  EXPECT_FALSE(WStrLess(ncwstring(u"abc"), ncwstring(u"ab")));
  // Equal strings are not less in either direction, as sorted containers require.
  EXPECT_FALSE(WStrLess(ncwstring(u"ab"), ncwstring(u"ab")));
  EXPECT_TRUE(WStrLess(ncwstring(u"B"), ncwstring(u"a")));  // no case folding
}

TEST(NcString, Numbers) {
  EXPECT_EQ(S(ncstring::FromNumber(0)), "0");
  EXPECT_EQ(S(ncstring::FromNumber(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(S(ncstring::FromSigned(-42)), "-42");
  // The magnitude of this value does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(S(ncstring::FromSigned(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(W(ncwstring::FromNumber(255, 16)), u"FF");
  // The arguments after the radix are the least width, filled with zeros, and lower case.
  EXPECT_EQ(W(ncwstring::FromNumber(255, 16, 4, true)), u"00ff");
  EXPECT_EQ(W(ncwstring::FromNumber(5, 2)), u"101");
  EXPECT_EQ(W(ncwstring::FromNumber(35, 99)), u"Z");  // radix above 36 counts as 36
  EXPECT_EQ(W(ncwstring::FromNumber(3, 1)), u"11");   // below 2 counts as 2
  EXPECT_EQ(W(ncwstring::FromSigned(-7)), u"-7");
  EXPECT_EQ(W(ncwstring::FromSigned(INT64_MIN)), u"-9223372036854775808");
}
