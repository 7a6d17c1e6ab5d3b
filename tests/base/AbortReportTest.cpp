/*
 * Checks the layout of fatal reports and of call stack texts, including the cut of an overlong
 * report and delivery through the report sink. Expected texts are put together at run time,
 * because the executable's path and the process and thread ids differ between runs. The layout
 * tests feed addresses inside this executable to the formatter and reduce its output to a pattern
 * of entries and separators; the last test captures a real stack.
 */
#include "base/CallStackEntry.h"
#include "base/CallStackText.h"
#include "base/NoCrtAbortMessage.h"
#include "base/basic_ncstring.h"
#include "platform/Module.h"
#include "platform/Output.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ExePath() {
  char path[4096];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

std::string ExeName() {
  const std::string p = ExePath();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
  return p.substr(p.rfind('/') + 1);
}

// Collects fatal reports in memory while alive.
std::vector<std::string>* g_reports;
// Needs a living CollectReports, whose vector the pointer refers to. The text is copied into a
// string, so it may be gone after the call.
void CollectReport(LPCSTR text) { g_reports->push_back(text); }

class CollectReports {
 public:
  CollectReports() {
    // The pointer is set before the sink is installed, so no report can arrive while it is still
    // null.
    g_reports = &reports;
    m_previous = SetFatalReportSink(&CollectReport);
  }
  ~CollectReports() { SetFatalReportSink(m_previous); }
  std::vector<std::string> reports;

 private:
  FatalReportSink m_previous;
};

TEST(AbortReport, EnsureReportText) {
  EnsureAbortMessage message("c_ >= s_", "datavect<unsigned char>::append", 123);
  EXPECT_STREQ(message.Caption(), "Ensure check failed");
  char out[kAbortTextSize] = {};
  message.Format("/opt/kro/KroServer64", out, sizeof out);
  const std::string expected = "\r\nEnsure check failed in module '/opt/kro/KroServer64', version " KRO_VERSION_TEXT
                               ", PID " + std::to_string(GetCurrentProcessId()) + ", TID " +
                               std::to_string(GetCurrentThreadId()) +
                               ", function 'datavect<unsigned char>::append', line 123:\r\nc_ >= s_\r\n";
  EXPECT_EQ(out, expected);
}

TEST(AbortReport, ReportGoesToTheSinkWithTheExecutablePath) {
  CollectReports sink;
  ReportEnsureAbort("m_ptr != nullptr", "Some::Function", 7);
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_NE(sink.reports[0].find("in module '" + ExePath() + "'"), std::string::npos) << sink.reports[0];
  EXPECT_NE(sink.reports[0].find("function 'Some::Function', line 7:\r\nm_ptr != nullptr\r\n"), std::string::npos);
}

TEST(AbortReport, OverlongReportIsCutNotOverrun) {
  const std::string longCondition(3000, 'x');
  EnsureAbortMessage message(longCondition.c_str(), "F", 1);
  // The 16 bytes past the text area are a guard: Format is told only kAbortTextSize, so a changed
  // '#' there shows an overrun.
  char out[kAbortTextSize + 16];
  std::memset(out, '#', sizeof out);
  message.Format("/p", out, kAbortTextSize);
  const size_t len = std::strlen(out);
  // A length below the area's size proves that the terminator was written inside it as well.
  EXPECT_LT(len, kAbortTextSize);
  for (size_t i = kAbortTextSize; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "written past the text area";
}

TEST(CallStackText, HexAddresses) {
  // Room for "0x" and sixteen digits but no terminator, so the text is delimited by the returned
  // length.
  char out[18];
  // Values that fit 32 bits are padded to eight digits; 0x100000000, the first that does not, goes
  // straight to sixteen.
  struct Case {
    ULONG_PTR value;
    const char* text;
  } cases[] = {
      {0, "0x00000000"},
      {0x1A2B, "0x00001A2B"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
      {0x100000000ULL, "0x0000000100000000"},
      {0xFEDCBA9876543210ULL, "0xFEDCBA9876543210"},
  };
  for (const auto& c : cases) {
    const size_t n = FormatHexAddress(c.value, out);
    EXPECT_EQ(std::string(out, n), c.text);
  }
}

// Distinct code addresses inside this executable.
std::vector<void*> FramesInThisModule(unsigned n) {
  std::vector<void*> frames;
  // Addresses one byte apart need not be starts of instructions; they only have to lie in this
  // module and differ.
  for (unsigned i = 0; i < n; ++i)
    frames.push_back(reinterpret_cast<char*>(&FramesInThisModule) + i);
  return frames;
}

TEST(CallStackText, EntriesNameTheModuleAndOffset) {
  HMODULE module = nullptr;
  void* frame = reinterpret_cast<void*>(&FramesInThisModule);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(frame), &module));
  // The last two frames are expected to belong to no module, so they print as bare addresses, one
  // in each width.
  void* frames[] = {frame, reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x100000000ULL)};
  const basic_ncstring<char> text = CallStackTextFromFrames(frames, 3);
  char offset[18];
  const size_t n = FormatHexAddress(reinterpret_cast<ULONG_PTR>(frame) - reinterpret_cast<ULONG_PTR>(module), offset);
  EXPECT_EQ(std::string(text.c_str()),
            ExeName() + "!" + std::string(offset, n) + "\r\n0x00001000\r\n0x0000000100000000");
}

// The text with every entry of this module replaced by "E" ("?" for any
// other piece), to compare the layout of lines and separators.
std::string Shape(const std::string& text) {
  const std::string prefix = ExeName() + "!0x";
  std::string shape;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "\r\n") == 0 || text.compare(i, 2, ", ") == 0) {
      shape += text.substr(i, 2);
      i += 2;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != ',') ++end;
    const std::string entry = text.substr(i, end - i);
    // An entry counts only with exactly eight digits after the prefix, so a missing module name or
    // a sixteen-digit offset shows up as "?".
    bool ok = entry.size() == prefix.size() + 8 && entry.compare(0, prefix.size(), prefix) == 0;
    for (size_t k = prefix.size(); ok && k < entry.size(); ++k)
      ok = std::isdigit(static_cast<unsigned char>(entry[k])) || (entry[k] >= 'A' && entry[k] <= 'F');
    shape += ok ? "E" : "?";
    i = end;
  }
  return shape;
}

TEST(CallStackText, LinesJoinByFrameCount) {
  // The cases sit where the line width changes: four frames still go one to a line, five go two to
  // a line and seven go three. A last line may be short, as seven frames make 3 + 3 + 1.
  struct Case {
    unsigned frames;
    const char* shape;  // E = entry
  } cases[] = {
      {1, "E"},
      {4, "E\r\nE\r\nE\r\nE"},
      {5, "E, E\r\nE, E\r\nE"},
      {6, "E, E\r\nE, E\r\nE, E"},
      {7, "E, E, E\r\nE, E, E\r\nE"},
      {9, "E, E, E\r\nE, E, E\r\nE, E, E"},
  };
  for (const auto& c : cases) {
    const auto frames = FramesInThisModule(c.frames);
    const basic_ncstring<char> text = CallStackTextFromFrames(frames.data(), c.frames);
    EXPECT_EQ(Shape(text.c_str()), c.shape) << c.frames << " frames: " << text.c_str();
  }
  EXPECT_EQ(CallStackTextFromFrames(nullptr, 0).size(), 0u);
}

// Inlining would merge this function into the test; kept apart, it is a caller of its own for the
// capture.
__attribute__((noinline)) std::string CaptureFromHere() {
  const basic_ncstring<char> t = CaptureCallStackText();
  return std::string(t.c_str());
}

TEST(CallStackText, CapturesTheCallersFrames) {
  const std::string text = CaptureFromHere();
  EXPECT_FALSE(text.empty());
  // A search with rfind from position 0 can match only at the start, so the first entry itself
  // must lie in this executable.
  EXPECT_EQ(text.rfind(ExeName() + "!0x", 0), 0u) << text;
}

}  // namespace
