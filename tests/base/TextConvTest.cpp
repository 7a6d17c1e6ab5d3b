// Text and number conversion.
#include "base/TextConv.h"

#include <gtest/gtest.h>

#include <vector>

#include "NcTestUtil.h"
#include "platform/LastError.h"

namespace {
// Bytes go in with an explicit length, so the input needs no terminator and a zero byte would
// count as data. The conversion has to return true even for malformed input, which shows up only
// as U+FFFD in the result. Copying by size() leaves the terminator out.
std::vector<uint16_t> Decode(std::vector<uint8_t> bytes) {
  ncwstring out;
  EXPECT_TRUE(Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out));
  return std::vector<uint16_t>(out.c_str(), out.c_str() + out.size());
}
// The cast relies on WCHAR being as wide as uint16_t. As in Decode, bad input is no failure: a
// lone surrogate still has to give true.
std::vector<uint8_t> Encode(std::vector<uint16_t> units) {
  ncstring out;
  EXPECT_TRUE(Utf16ToUtf8(SeqPtr<WCHAR>(reinterpret_cast<const WCHAR*>(units.data()), units.size()), out));
  return std::vector<uint8_t>(out.c_str(), out.c_str() + out.size());
}
}  // namespace

// The UTF-8 decoder's table of malformed inputs, row by row, as hex cases.
TEST(TextConv, Utf8DecoderTable) {
  // A U+FFFD stands for the bytes consumed up to the error, and decoding resumes at the next byte.
  // So E2 82 41 gives one U+FFFD and keeps the 41, while F4 90 80 80 gives three: one for F4 90,
  // then one for each stray 80. A valid F0 9F 98 80 is 0x1F600; less 0x10000 that leaves 0xF600,
  // whose upper ten bits 0x3D give D83D and lower ten 0x200 give DE00.
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint16_t> out;
  } cases[] = {
      // 0x00..0x7F
      {{0x41, 0x7F}, {0x0041, 0x007F}},
      // two-byte lead: missing / not a continuation
      {{0xC3}, {0xFFFD}},
      {{0xC3, 0x41}, {0xFFFD, 0x0041}},
      // overlong (leads C0 and C1): U+FFFD for the lead, then for the continuation
      {{0xC0, 0x80}, {0xFFFD, 0xFFFD}},
      {{0xC1, 0xBF}, {0xFFFD, 0xFFFD}},
      {{0xC3, 0xA9}, {0x00E9}},
      {{0xDF, 0xBF}, {0x07FF}},
      // three-byte lead
      {{0xE2}, {0xFFFD}},
      {{0xE2, 0x41}, {0xFFFD, 0x0041}},
      {{0xE2, 0x82, 0x41}, {0xFFFD, 0x0041}},
      {{0xE2, 0x82}, {0xFFFD}},
      {{0xE0, 0x80, 0x80}, {0xFFFD, 0xFFFD}},  // overlong: 2 consumed, third byte alone
      {{0xED, 0xA0, 0x80}, {0xFFFD, 0xFFFD}},  // encoded surrogate
      {{0xE2, 0x82, 0xAC}, {0x20AC}},
      {{0xEF, 0xBF, 0xBF}, {0xFFFF}},
      // four-byte lead
      {{0xF0}, {0xFFFD}},
      {{0xF0, 0x41}, {0xFFFD, 0x0041}},
      {{0xF0, 0x9F, 0x41}, {0xFFFD, 0x0041}},
      {{0xF0, 0x9F, 0x98}, {0xFFFD}},                  // 3 bytes give 0x1F600 range: 3 consumed
      {{0xF0, 0x9F, 0x98, 0x41}, {0xFFFD, 0x0041}},
      {{0xF0, 0x80, 0x80, 0x41}, {0xFFFD, 0xFFFD, 0x0041}},  // below 0x10000 when cut: 2 consumed
      {{0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
      {{0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
      {{0xF4, 0x90, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD}},  // above 0x10FFFF
      {{0xF0, 0x80, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD}},  // overlong four-byte
      // stray continuation bytes and leads F5..FF
      {{0x80}, {0xFFFD}},
      {{0xBF, 0x41}, {0xFFFD, 0x0041}},
      {{0xF5, 0x80, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {{0xFF}, {0xFFFD}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string hex;
    // std::to_string writes decimal, so a failing 0xC3 is shown as 195.
    for (uint8_t b : c.in) hex += " " + std::to_string(b);
    EXPECT_EQ(Decode(c.in), c.out) << "input:" << hex;
  }
}

// The rows sit on the length limits: 07FF is the last value with two bytes, 0800 the first with
// three. EF BF BD is U+FFFD in UTF-8. A lone high surrogate must not swallow the unit after it,
// and a pair in the wrong order counts as two lone halves.
TEST(TextConv, Utf8EncoderTable) {
  struct Case {
    std::vector<uint16_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {{0x0041}, {0x41}},
      {{0x00E9}, {0xC3, 0xA9}},
      {{0x07FF}, {0xDF, 0xBF}},
      {{0x0800}, {0xE0, 0xA0, 0x80}},
      {{0x20AC}, {0xE2, 0x82, 0xAC}},
      {{0xFFFF}, {0xEF, 0xBF, 0xBF}},
      {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
      {{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {{0xD800, 0x0041}, {0xEF, 0xBF, 0xBD, 0x41}},  // lone high surrogate
      {{0xDC00}, {0xEF, 0xBF, 0xBD}},                // lone low surrogate
      {{0xD800}, {0xEF, 0xBF, 0xBD}},
      {{0xDE00, 0xD83D}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out);
}

TEST(TextConv, EmptyAndFailedResults) {
  // Starts with text, so that an empty input has to replace the old contents and not merely leave
  // them.
  ncwstring w(u"old");
  ASSERT_TRUE(Utf8ToUtf16(SeqPtr<char>(), w));
  EXPECT_EQ(w.count(), 1u);  // only the terminator
  ncwstring bad;
  {
    // The failing append happens in its own scope. Memory is available again by the time of the
    // conversion, so its failure comes from the state the string was left in.
    NcAllocFailScope fail;
    bad.append(u"x");
  }
  SetLastError(0);
  EXPECT_FALSE(Utf8ToUtf16(SeqPtr<char>("abc"), bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  ncstring nbad;
  {
    // Here the allocation fails inside the conversion itself.
    NcAllocFailScope fail;
    EXPECT_FALSE(Utf16ToUtf8(SeqPtr<WCHAR>(u"abc"), nbad));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST(TextConv, CodePages) {
  ncwstring w;
  ASSERT_TRUE(NarrowToWideCp(SeqPtr<char>(), CP_ACP, w));
  EXPECT_EQ(w.size(), 0u);
  // CP_ACP decodes as UTF-8 here: C3 BC is 3 * 64 + 0x3C = 0xFC.
  ASSERT_TRUE(NarrowToWideCp(SeqPtr<char>("gr\xC3\xBC\xC3\x9F"), CP_ACP, w));
  EXPECT_EQ(W(w), u"gr\u00FC\u00DF");
  ASSERT_TRUE(NarrowToWideCp(SeqPtr<char>("x\xC3\xBC"), CP_UTF8, w));
  EXPECT_EQ(W(w), u"x\u00FC");
  ncstring n;
  ASSERT_TRUE(WideToNarrowCp(SeqPtr<WCHAR>(u"\u20AC1"), CP_ACP, n));
  // The literal is split because "\xAC1" would be read as one hex escape that includes the digit.
  EXPECT_EQ(S(n), "\xE2\x82\xAC" "1");
  // A lone surrogate is replaced (no error requested).
  ASSERT_TRUE(WideToNarrowCp(SeqPtr<WCHAR>(u"a\xD800"), CP_ACP, n));
  EXPECT_EQ(S(n), "a\xEF\xBF\xBD");
  // 0x80000000 bytes in a non-UTF-8 code page: ERROR_MORE_DATA (never read).
  static const char one = 'x';
  SetLastError(0);
  // The pointer covers a single byte, so the length has to be refused before any access.
  // 0x80000000 is one more than a signed 32-bit int can hold.
  EXPECT_FALSE(NarrowToWideCp(SeqPtr<char>(&one, 0x80000000ull), CP_ACP, w));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // A code page that does not exist here.
  EXPECT_FALSE(NarrowToWideCp(SeqPtr<char>("abc"), 1252, w));
}

TEST(TextConv, ThrowingForms) {
  EXPECT_EQ(W(NarrowToWide(SeqPtr<char>("abc"))), u"abc");
  EXPECT_EQ(S(WideToNarrow(SeqPtr<WCHAR>(u"abc"))), "abc");
  try {
    // FAIL() is reached only if nothing was thrown. An exception of another type passes the
    // handler and fails the test as well.
    NarrowToWide(SeqPtr<char>("abc"), 1252);
    FAIL();
  } catch (const N2WException& e) {
    EXPECT_STREQ(e.what(), "Narrow-to-wide conversion failed");
  }
  try {
    WideToNarrow(SeqPtr<WCHAR>(u"abc"), 1252);
    FAIL();
  } catch (const W2NException& e) {
    EXPECT_STREQ(e.what(), "Wide-to-narrow conversion failed");
  }
}

TEST(TextConv, NumberDigits) {
  // Room for the longest result, 64 binary digits, and its terminator.
  char buf[70];
  EXPECT_EQ(NumToText(0, buf, 10, 0), 1u);
  EXPECT_STREQ(buf, "0");
  // The last argument is a minimum width filled with zeros: FF becomes 00FF. The return value
  // counts the digits without the terminator.
  EXPECT_EQ(NumToText(255, buf, 16, 4), 4u);
  EXPECT_STREQ(buf, "00FF");
  // Digits from 10 on are letters, so 35 is the 26th letter even in a base above 36.
  NumToText(35, buf, 40, 0);
  EXPECT_STREQ(buf, "Z");
  NumToText(~0ull, buf, 2, 0);
  EXPECT_EQ(std::string(buf), std::string(64, '1'));
  WCHAR wbuf[70];
  EXPECT_EQ(NumToWideText(0xABC, wbuf, 16, 0, true), 3u);
  EXPECT_EQ(std::u16string(wbuf), u"abc");
  NumToWideText(0xABC, wbuf, 16, 6, false);
  EXPECT_EQ(std::u16string(wbuf), u"000ABC");
}
