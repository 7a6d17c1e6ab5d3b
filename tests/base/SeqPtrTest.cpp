// SeqPtr and CompareSeq.
#include "base/SeqPtr.h"

#include <gtest/gtest.h>

#include "NcTestUtil.h"

TEST(SeqPtr, LiteralsAndTerminatedText) {
  SeqPtr<WCHAR> a(u"abc");
  EXPECT_EQ(a.size(), 3u);
  const char* t = "hello";
  SeqPtr<char> b(t);
  EXPECT_EQ(b.size(), 5u);
  const char* null = nullptr;
  SeqPtr<char> c(null);
  EXPECT_EQ(c.size(), 0u);
  // A null pointer gives length 0, yet data() is the address of EmptyText() and not null.
  EXPECT_EQ(c.data(), SeqPtr<char>::EmptyText());
  EXPECT_EQ(WideStrLen(u"abcd"), 4u);
  EXPECT_EQ(WideStrLen(nullptr), 0u);
  EXPECT_TRUE(IsAsciiAlnum('z'));
  EXPECT_FALSE(IsAsciiAlnum('-'));
  EXPECT_EQ(SeqPtr<char>::Whitespace().size(), 4u);
}

TEST(SeqPtr, CompareSeqModes) {
  SeqPtr<WCHAR> abc(u"abc"), ABD(u"ABD"), abcd(u"abcd");
  // Modes 1 and 2 ignore case, so the third letters decide: c comes before D. Mode 0 compares raw
  // values, and a (0x61) already comes after A (0x41) at the first letter.
  EXPECT_LT(CompareSeq(abc, ABD, 1), 0);
  EXPECT_LT(CompareSeq(abc, ABD, 2), 0);
  EXPECT_GT(CompareSeq(abc, ABD, 0), 0);
  for (int mode = 0; mode <= 2; ++mode) {
    // When one text is a prefix of the other, the result is exactly -1 or 1. The differing texts
    // above are tested for their sign only.
    EXPECT_EQ(CompareSeq(abc, abcd, mode), -1) << mode;
    EXPECT_EQ(CompareSeq(abcd, abc, mode), 1) << mode;
    EXPECT_EQ(CompareSeq(abc, abc, mode), 0) << mode;
  }
  EXPECT_EQ(CompareSeq(SeqPtr<WCHAR>(u"ABC"), abc, 1), 0);
  // Mode 0 on wide text compares little-endian bytes: U+0100 before U+00FF.
  EXPECT_LT(CompareSeq(SeqPtr<WCHAR>(u"\u0100"), SeqPtr<WCHAR>(u"\u00FF"), 0), 0);
  // Mode 1 folds only A-Z; mode 2 folds beyond ASCII.
  SeqPtr<WCHAR> lowerE(u"\u00E9"), upperE(u"\u00C9");
  EXPECT_NE(CompareSeq(lowerE, upperE, 1), 0);
  EXPECT_EQ(CompareSeq(lowerE, upperE, 2), 0);
  EXPECT_EQ(CompareSeq(SeqPtr<WCHAR>(u"\u0436"), SeqPtr<WCHAR>(u"\u0416"), 2), 0);  // Cyrillic zhe
  EXPECT_NE(CompareSeq(SeqPtr<WCHAR>(u"\u00DF"), SeqPtr<WCHAR>(u"SS"), 2), 0);   // no multi-unit folding
  // Mode 2 orders by the upper-cased units: "a" (A, 0x41) before "_" (0x5F).
  EXPECT_LT(CompareSeq(SeqPtr<WCHAR>(u"a"), SeqPtr<WCHAR>(u"_"), 2), 0);
  // Mode 1 leaves a at 0x61, which is above 0x5F, so the same pair sorts the other way round than
  // in mode 2.
  EXPECT_GT(CompareSeq(SeqPtr<WCHAR>(u"a"), SeqPtr<WCHAR>(u"_"), 1), 0);
  // Narrow: signed 8-bit in mode 1; mode 2 is mode 1.
  SeqPtr<char> hi("\x80"), lo("a");
  // As a signed 8-bit value 0x80 is -128, which is below a (97).
  EXPECT_LT(CompareSeq(hi, lo, 1), 0);
  EXPECT_LT(CompareSeq(hi, lo, 2), 0);
  EXPECT_GT(CompareSeq(hi, lo, 0), 0);  // memcmp: unsigned
  // Bytes: unsigned 8-bit.
  unsigned char b1[] = {0x80}, b2[] = {'a'};
  EXPECT_GT(CompareSeq(SeqPtr<unsigned char>(b1, 1), SeqPtr<unsigned char>(b2, 1), 1), 0);
}

TEST(SeqPtr, ReadNrWord64) {
  SeqPtr<WCHAR> a(u"1fz");
  // 1f in base 16 is 1 * 16 + 15 = 31. Reading stops at z, which is no digit in that base, and
  // leaves it in the sequence.
  EXPECT_EQ(a.ReadNrWord64(16, ~0ull), 31u);
  EXPECT_EQ(U8(a), "z");
  SeqPtr<WCHAR> b(u"0x10");
  // No 0x prefix is recognised: the 0 is read as a number and the x ends it.
  EXPECT_EQ(b.ReadNrWord64(10, ~0ull), 0u);
  EXPECT_EQ(U8(b), "x10");
  SeqPtr<char> c("12345");
  // 123 is within the limit and 1234 passes it, so the result is clamped to 1000. The digit that
  // passed the limit is consumed too, which leaves only the 5.
  EXPECT_EQ(c.ReadNrWord64(10, 1000), 1000u);
  EXPECT_EQ(std::string(c.data(), c.size()), "5");
  SeqPtr<char> d("");
  EXPECT_EQ(d.ReadNrWord64(10, 5), 0u);
  // The base is checked even when there is no text to read.
  EXPECT_ENSURE(d.ReadNrWord64(1, 5), "base >= 2 && base <= 36", "SeqPtr<char>::ReadNrWord64");
  EXPECT_ENSURE(a.ReadNrWord64(37, 5), "base >= 2 && base <= 36", "SeqPtr<wchar_t>::ReadNrWord64");
  SeqPtr<char> e("99999999999999999999x");
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the result stays at
  // that maximum instead of wrapping.
  EXPECT_EQ(e.ReadNrWord64(10, ~0ull), ~0ull);
  SeqPtr<char> f("4294967296");
  // 4294967296 is 2^32, one more than fits, and gives the 32-bit maximum, not 0.
  EXPECT_EQ(f.ReadNrWord32(), 0xFFFFFFFFu);
}

TEST(SeqPtr, ReadDecimalWord32) {
  SeqPtr<char> a("4294967295");
  EXPECT_EQ(a.ReadDecimalWord32(), 0xFFFFFFFFu);
  EXPECT_TRUE(a.empty());
  SeqPtr<char> b("4294967294");
  // One below the maximum must come back as it is, which shows that clamping does not start too
  // early.
  EXPECT_EQ(b.ReadDecimalWord32(), 4294967294u);
  SeqPtr<WCHAR> c(u"42abc");
  EXPECT_EQ(c.ReadDecimalWord32(), 42u);
  EXPECT_EQ(U8(c), "abc");
}

TEST(SeqPtr, TakeOperations) {
  SeqPtr<char> v("key=value");
  // The delimiter stays at the front of v, so it has to be taken separately before the value can
  // be read.
  SeqPtr<char> k = v.TakeUntil('=');
  EXPECT_EQ(std::string(k.data(), k.size()), "key");
  EXPECT_EQ(std::string(v.data(), v.size()), "=value");
  SeqPtr<char> eq = v.TakeWhile('=');
  EXPECT_EQ(eq.size(), 1u);
  SeqPtr<char> t = v.Take(3);
  EXPECT_EQ(std::string(t.data(), t.size()), "val");
  // Asking for more than is left is no error: only the remaining two characters, "ue", are
  // returned.
  SeqPtr<char> all = v.Take(100);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(v.empty());

  SeqPtr<char> w("  \tword  \r\n");
  // The leading blanks must go first, or TakeUntilAnyOf would stop at once and return nothing.
  w.TakeWhileAnyOf(SeqPtr<char>::Whitespace());
  SeqPtr<char> word = w.TakeUntilAnyOf(SeqPtr<char>::Whitespace());
  EXPECT_EQ(std::string(word.data(), word.size()), "word");

  SeqPtr<char> x("abc  \r\n");
  SeqPtr<char> body = x.TakeBeforeTrailing(SeqPtr<char>::Whitespace());
  EXPECT_EQ(std::string(body.data(), body.size()), "abc");
  // The two spaces, the CR and the LF stay behind in x.
  EXPECT_EQ(x.size(), 4u);

  SeqPtr<WCHAR> p(u"one--two");
  SeqPtr<WCHAR> first = p.TakeUntilSeq(u"--", 0);
  EXPECT_EQ(U8(first), "one");
  EXPECT_EQ(U8(p), "--two");
  SeqPtr<WCHAR> q(u"ab");
  // If the separator is not found, the whole text is taken, even when the separator is longer than
  // the text.
  SeqPtr<WCHAR> whole = q.TakeUntilSeq(u"abc", 0);
  EXPECT_EQ(U8(whole), "ab");
  EXPECT_TRUE(q.empty());
  SeqPtr<WCHAR> r(u"xAbCy");
  EXPECT_EQ(U8(r.TakeUntilSeq(u"abc", 1)), "x");
}

TEST(SeqPtr, StartsEndsEquals) {
  SeqPtr<WCHAR> s(u"Hello.TXT");
  EXPECT_TRUE(s.StartsWith(u"hello", 1));
  EXPECT_FALSE(s.StartsWith(u"hello", 0));
  EXPECT_TRUE(s.EndsWith(u".txt", 2));
  EXPECT_FALSE(s.EndsWith(u"longer than the text", 2));
  EXPECT_TRUE(s.Equals(u"HELLO.txt", 1));
  SeqPtr<WCHAR> t(u"abc");
  SeqPtr<WCHAR> u2(t.data(), 2);
  // Both start at the same address and differ in length only, which is enough to make them
  // unequal.
  EXPECT_TRUE(t != u2);
  EXPECT_FALSE(t != SeqPtr<WCHAR>(t.data(), 3));
}
