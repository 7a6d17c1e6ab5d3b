/*
 * Checks the conversions between UTF-8 and UTF-16 by returned size, written content and last
 * error. A call without an output buffer only counts; a failing call returns 0 and leaves its
 * reason in GetLastError. The closing table drives the UTF-8 encoder directly, once to count and
 * once to write.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/LastError.h"

TEST(CodePage, MultiByteToWideCharUtf8) {
  WCHAR out[16];
  // C3 A9 is one character, so three bytes become two units.
  int n = MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9", 3, nullptr, 0);
  EXPECT_EQ(n, 2);
  n = MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9", 3, out, 16);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], 0x00E9);
  // -1 counts the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 16), 4);
  EXPECT_EQ(out[3], 0);
  // Too small.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Invalid input: replaced, or an error when asked for.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC0\x80", 2, out, 16), 2);
  // C0 can never start a valid sequence and 80 cannot stand alone, so each byte gets its own
  // replacement character, hence two units.
  EXPECT_EQ(out[0], 0xFFFD);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\x80", 2, out, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // CP_UTF8 takes no MB_PRECOMPOSED; the ANSI code page does.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, out, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "a", 1, out, 16), 1);
  // Zero length and unknown code pages.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, out, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, out, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePage, WideCharToMultiByteUtf8) {
  char out[16];
  // D83D DE00 is a surrogate pair for one character of four UTF-8 bytes: 1 + 4 = 5, or 6 when -1
  // includes the terminator.
  const WCHAR in[] = {u'a', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, in, 3, nullptr, 0, nullptr, nullptr), 5);
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, in, -1, out, 16, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(out), "a\xF0\x9F\x98\x80");
  const WCHAR lone[] = {0xD800, u'A'};
  // The unpaired surrogate turns into the three bytes of U+FFFD and the A behind it survives,
  // giving 4.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, out, 16, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(out, 4), "\xEF\xBF\xBD" "A");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Starts as TRUE so that the FALSE expected below must have been written by a call. CP_UTF8
  // refuses this argument, while CP_ACP accepts it and reports FALSE even though the surrogate was
  // replaced.
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, out, 16, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 2, out, 16, nullptr, &used), 4);
  EXPECT_EQ(used, FALSE);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, in, 3, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Runs of ASCII before, between and after longer sequences, counted and
  // written alike.
  const struct {
    std::u16string in;
    // Literals are split where a hex digit follows an escape: "\xA9b" would read the b as part of
    // the number.
    std::string out;
  } cases[] = {{u"", ""},
               {u"plain ascii", "plain ascii"},
               {u"a\u00e9b", "a\xC3\xA9" "b"},
               {u"\u20acxy\u00e9", "\xE2\x82\xAC" "xy\xC3\xA9"},
               {u"\x7f\x80", "\x7F\xC2\x80"}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat::Utf16ToUtf8Bytes(c.in.data(), c.in.size(), nullptr), c.out.size()) << c.out;
    // Sized from the expected text, with no room for a terminator, because the encoder is given no
    // capacity.
    std::string got(c.out.size(), '\0');
    plat::Utf16ToUtf8Bytes(c.in.data(), c.in.size(), got.data());
    EXPECT_EQ(got, c.out);
  }
}
