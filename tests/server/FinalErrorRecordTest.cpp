// The final error record: the items for each way a run can end in error,
// written as one frame on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/DecodeContext.h"
#include "framework/ServiceLog.h"
#include "server/KroServer.h"
#include "tests/framework/CodecTestUtil.h"
#include "tests/server/ProcessHarness.h"

using namespace proctest;

namespace {

// Runs the report with standard error on a pipe; the record's items as
// "name=value" ("[name]" for groups) and the exit code.
template <class Report>
std::vector<std::string> Capture(Report report, unsigned* code) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Keeps the real standard error under another descriptor, since the dup2 below closes descriptor
  // 2 before pointing it at the pipe.
  const int saved = dup(2);
  dup2(p[1], 2);
  *code = report();
  // Putting descriptor 2 back also drops its copy of the pipe's write end. That copy and p[1] must
  // both be closed before the loop below, or read() would wait for more bytes instead of returning
  // 0 at the end.
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  // Reading starts only after the report has returned, so a record must fit in the pipe's buffer;
  // a larger one would block the report's write for good.
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(p[0]);
  std::vector<RawFrame> frames;
  EXPECT_TRUE(SplitFrames(bytes, frames));
  EXPECT_EQ(frames.size(), 1u);
  // ASSERT_ macros need a void function, and EXPECT_ lets the code run on, so this return is what
  // keeps frames[0] from being read when there is no frame.
  if (frames.size() != 1) return {};
  EXPECT_EQ(frames[0].type, "QtSubsysLog");
  QtSubsysLog log;
  StaticDecodeContext ctx(frames[0].body.data(), frames[0].body.size());
  EXPECT_TRUE(log.Decode(ctx).ok);
  EXPECT_EQ(log.m_code, kFinalErrorEvent);
  EXPECT_EQ(log.m_suppressTo, 0u);
  ServiceLog record;
  record.AddLogs(log.m_data->GetData());
  std::vector<std::string> items;
  // Items of types other than group and string are left out of the result, so a test cannot look
  // for them through Has.
  for (uint64_t i = 0; i < record.Count(); ++i) {
    const ServiceLog::Item& it = record.At(i);
    if (it.type == ServiceLog::GrpType) items.push_back("[" + Narrow(it.Name()) + "]");
    if (it.type == ServiceLog::StrType) items.push_back(Narrow(it.Name()) + "=" + Narrow(it.Text()));
  }
  return items;
}

// Compares whole items: "type=WinApi" matches only that name with exactly that value, not a longer
// text containing it.
bool Has(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& s : items)
    if (s == item) return true;
  return false;
}

TEST(FinalErrorRecord, EachEndingGivesOneRecordWithItsItems) {
  // Starts at a value other than the expected 0, so the first check shows that Capture stored the
  // report's result.
  unsigned code = 99;
  const RefPtr<QtError> error(new QtError(RefPtr<QtStr>(new QtStr(u"kroServer")), ErrCls::Strell, 0,
                                          RefPtr<QtStr>(new QtStr(u"the pipe broke")), RefPtr<QuantumS>()));
  std::vector<std::string> items = Capture([&] { return ReportFinalError(error); }, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(Has(items, "[result]"));
  EXPECT_TRUE(Has(items, "type=Strell"));
  EXPECT_TRUE(Has(items, "component=kroServer"));
  EXPECT_TRUE(Has(items, "description=the pipe broke"));

  items = Capture([] { return ReportFinalException(WinApiError(u"CreateFile()", 5)); }, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(Has(items, "type=WinApi"));
  EXPECT_TRUE(Has(items, "operation=CreateFile()"));

  items = Capture([] { return ReportFinalException(WStrException(ncwstring(u"it went wrong"))); }, &code);
  EXPECT_TRUE(Has(items, "type=Exception"));
  EXPECT_TRUE(Has(items, "message=it went wrong"));

  items = Capture([] { return ReportFinalException(std::runtime_error("out of luck")); }, &code);
  EXPECT_TRUE(Has(items, "type=Exception"));
  EXPECT_TRUE(Has(items, "message=out of luck"));
}

TEST(FinalErrorRecord, UnwritableStandardErrorGives104) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With no reader left, a write to the pipe fails with EPIPE. It also raises SIGPIPE, whose
  // default action would end the test program, so the test relies on that signal not being left at
  // its default.
  close(p[0]);
  const int saved = dup(2);
  dup2(p[1], 2);
  const unsigned code = ReportFinalException(std::runtime_error("lost"));
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  EXPECT_EQ(code, kExitFinalRecordWrite);
}

}  // namespace
