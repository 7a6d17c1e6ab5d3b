// Error codes as text.
#include "base/ErrorText.h"

#include <gtest/gtest.h>

#include "NcTestUtil.h"
#include "platform/LastError.h"

namespace {
std::string Label(uint32_t kind, uint64_t code, bool period) {
  ncwstring s;
  FormatErrorCodeLabel(kind, code, period, s);
  return U8(s);
}
}  // namespace

// The kind picks the wording: 2 is a Windows error, 15 a Windows status, and both 16 and the
// unlisted 7 read as a COM error.
TEST(ErrorText, Labels) {
  EXPECT_EQ(Label(2, 5, false), "Windows error 5");
  EXPECT_EQ(Label(2, 5, true), "Windows error 5.");
  EXPECT_EQ(Label(2, 99999, false), "Windows error 99999");
  // 99999 is the last Windows error written in decimal. From 100000 on it is hexadecimal, padded
  // to 8 digits.
  EXPECT_EQ(Label(2, 100000, false), "Windows error 0x000186A0");
  // A negative 32-bit code arrives sign-extended to 64 bits. The upper half only repeats the sign,
  // so it is dropped and 8 digits remain.
  EXPECT_EQ(Label(15, 0xFFFFFFFFC0000022ull, false), "Windows status 0xC0000022");
  EXPECT_EQ(Label(16, 0xFFFFFFFF80004005ull, false), "COM error 0x80004005");
  EXPECT_EQ(Label(16, 0x80004005ull, false), "COM error 0x80004005");
  // This value does not fit 32 bits, so it takes 16 digits.
  EXPECT_EQ(Label(7, 0x123456789ull, true), "COM error 0x0000000123456789.");
  EXPECT_EQ(Label(2, 0xFFFFFFFFu, false), "Windows error 0xFFFFFFFF");
  // The upper half is all ones but bit 31 is clear, so this is no sign-extended 32-bit code, and
  // shortening it would lose information.
  EXPECT_EQ(Label(15, 0xFFFFFFFF7FFFFFFFull, false), "Windows status 0xFFFFFFFF7FFFFFFF");
}

TEST(ErrorText, SystemMessages) {
  // A marker value: fetching a message, found or not, must leave the caller's last error as it
  // was. It is checked after a success and again at the end, after the failures.
  SetLastError(1234);
  ncwstring m;
  ASSERT_TRUE(GetSystemErrorMessage(2, 2, m));
  EXPECT_EQ(U8(m), "The system cannot find the file specified.");  // CR LF removed
  EXPECT_EQ(GetLastError(), 1234u);
  // An NT status through its Win32 equivalent.
  ASSERT_TRUE(GetSystemErrorMessage(15, 0xFFFFFFFFC0000022ull, m));
  EXPECT_EQ(U8(m), "Access is denied.");
  // A status without a Win32 equivalent: no message.
  EXPECT_FALSE(GetSystemErrorMessage(15, 0xFFFFFFFFC0DE0001ull, m));
  // A wrapped Win32 error, whatever its kind.
  ASSERT_TRUE(GetSystemErrorMessage(16, 0xFFFFFFFF80070005ull, m));
  // 0x80070005 is an HRESULT that carries Win32 error 5 in its low 16 bits, hence the same text as
  // for error 5.
  EXPECT_EQ(U8(m), "Access is denied.");
  // A plain HRESULT: no system message.
  EXPECT_FALSE(GetSystemErrorMessage(16, 0xFFFFFFFF80004005ull, m));
  // A code wider than 32 bits has no message; it must not be cut down to 0x23456789 and looked up.
  EXPECT_FALSE(GetSystemErrorMessage(2, 0x123456789ull, m));
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(ErrorText, BuiltInTable) {
  ncwstring m;
  ASSERT_TRUE(ComErrorMessageTable(16, 0xFFFFFFFF80004005ull, m));
  EXPECT_EQ(U8(m), "Unspecified failure.");
  // Success is in the table as well, so a code of 0 gets a text.
  ASSERT_TRUE(ComErrorMessageTable(16, 0, m));
  EXPECT_EQ(U8(m), "Success.");
  ASSERT_TRUE(ComErrorMessageTable(2, 10054, m));
  EXPECT_EQ(U8(m), "An existing connection was forcibly closed by the remote host.");
  ASSERT_TRUE(ComErrorMessageTable(2, 12163, m));
  EXPECT_EQ(U8(m), "The Internet connection has been lost.");
  ASSERT_TRUE(ComErrorMessageTable(2, 12164, m));
  EXPECT_EQ(U8(m), "The designated proxy server cannot be reached.");
  ASSERT_TRUE(ComErrorMessageTable(16, 0xFFFFFFFF80070005ull, m));
  EXPECT_EQ(U8(m), "Access is denied.");
  // The kind is part of the key: 5 is listed under kind 2 but not under kind 15.
  EXPECT_FALSE(ComErrorMessageTable(15, 5, m));
  // 12035 lies in the gap between the first two ranges listed below.
  EXPECT_FALSE(ComErrorMessageTable(2, 12035, m));
  EXPECT_FALSE(ComErrorMessageTable(16, 0x80004005ull, m));  // not sign-extended
  // Every listed WinINet range has a text ending with a period.
  const std::pair<int, int> ranges[] = {{12001, 12034}, {12036, 12050}, {12052, 12057},
                                        {12150, 12172}, {12175, 12175}};
  for (auto [lo, hi] : ranges) {
    for (int c = lo; c <= hi; ++c) {
      // Must be an ASSERT: without a message the next line would index from a size that may be 0.
      ASSERT_TRUE(ComErrorMessageTable(2, c, m)) << c;
      EXPECT_EQ(m.c_str()[m.size() - 1], u'.') << c;
    }
  }
  for (int c : {10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10048, 10049, 10050,
                10052, 10053, 10054, 10057, 10058, 10060, 10061, 11001, 1, 2, 3, 4, 5, 6, 8, 14, 86,
                2221, 2226, 2245, 2351})
    EXPECT_TRUE(ComErrorMessageTable(2, c, m)) << c;
}

TEST(ErrorText, FormatErrorText) {
  EXPECT_EQ(U8(FormatErrorText(2, 5)), "Windows error 5: Access is denied.");
  EXPECT_EQ(U8(FormatErrorText(16, 0xFFFFFFFF80070005ull)), "COM error 0x80070005: Access is denied.");
  // The system has no message for this code, so the text comes from the built-in table.
  EXPECT_EQ(U8(FormatErrorText(16, 0xFFFFFFFF80004005ull)), "COM error 0x80004005: Unspecified failure.");
  // With no text from either source the label stands alone and ends with a period instead of a
  // colon.
  EXPECT_EQ(U8(FormatErrorText(15, 0xFFFFFFFFC0DE0001ull)), "Windows status 0xC0DE0001.");
  EXPECT_EQ(U8(FormatErrorText(2, 12002)), "Windows error 12002: The request has timed out.");
  EXPECT_EQ(U8(FormatErrorText(2, 77777)), "Windows error 77777.");
  // GetErrorMessage leaves the label out when there is a message and falls back to it when there
  // is none.
  EXPECT_EQ(U8(GetErrorMessage(2, 2)), "The system cannot find the file specified.");
  EXPECT_EQ(U8(GetErrorMessage(2, 77777)), "Windows error 77777.");
  EXPECT_EQ(U8(FormatOperationFailed(2, u"CreateFile()", 5)),
            "CreateFile() failed: Windows error 5: Access is denied.");
  // Without an operation the "failed:" part goes too, leaving what FormatErrorText gives.
  EXPECT_EQ(U8(FormatOperationFailed(2, SeqPtr<WCHAR>(), 5)), "Windows error 5: Access is denied.");
}
