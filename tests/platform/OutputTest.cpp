/*
 * Checks the text wsprintfA produces and where it cuts it, then that a fatal report reaches the
 * sink installed at that moment and no earlier one.
 */
#include "platform/Output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Wsprintf, Conversions) {
  char out[1024];
  // Each row formats into the shared buffer and copies it to `got` before the next row overwrites
  // it.
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {(wsprintfA(out, "0x%08X", 0xC0000094u), out), "0xC0000094"},
      {(wsprintfA(out, "%08X|%x|%X", 0x1Au, 0xABCDu, 0u), out), "0000001A|abcd|0"},
      {(wsprintfA(out, "%u %d %i", 4294967295u, -2147483647 - 1, 42), out), "4294967295 -2147483648 42"},
      {(wsprintfA(out, "[%5d][%-5d][%05d][%.3u]", -12, 34, -56, 7u), out), "[  -12][34   ][-0056][007]"},
      {(wsprintfA(out, "'%s' '%5s' '%-4s|' '%.2s'", "ab", "ab", "ab", "abcdef"), out), "'ab' '   ab' 'ab  |' 'ab'"},
      {(wsprintfA(out, "%s", static_cast<const char*>(nullptr)), out), "(null)"},
      {(wsprintfA(out, "%c%c 100%% %lu", 'o', 'k', 5u), out), "ok 100% 5"},
      {(wsprintfA(out, "%q and %"), out), "%q and %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Wsprintf, CutAt1023Characters) {
  const std::string big(5000, 'y');
  char out[1100];
  // The filler exposes stray writes: 1023 characters and the terminator take indexes 0 to 1023, so
  // 1024 onwards must still hold '#'.
  std::memset(out, '#', sizeof out);
  const int n = wsprintfA(out, "%s%s", big.c_str(), big.c_str());
  EXPECT_EQ(n, 1023);
  EXPECT_EQ(std::strlen(out), 1023u);
  for (size_t i = 1024; i < sizeof out; ++i) ASSERT_EQ(out[i], '#');
}

// Keeps only the pointer, which suffices as the reports here are literals.
LPCSTR g_lastReport;
void RememberReport(LPCSTR text) { g_lastReport = text; }

TEST(FatalReport, GoesToTheInstalledSink) {
  const FatalReportSink previous = SetFatalReportSink(&RememberReport);
  g_lastReport = nullptr;
  WriteFatalReport("report text");
  EXPECT_STREQ(g_lastReport, "report text");
  // Setting a sink returns the one it replaces, so this both checks ours and restores the earlier
  // one.
  EXPECT_EQ(SetFatalReportSink(previous), &RememberReport);
  g_lastReport = nullptr;
  WriteFatalReport("not seen");
  EXPECT_EQ(g_lastReport, nullptr);
}

}  // namespace
