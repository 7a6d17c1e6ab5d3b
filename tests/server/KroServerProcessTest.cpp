// KroServer64 as a process: the start-up checks, the final error record and
// the trace file, driven through real pipes.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <regex>

#include "framework/ServiceLog.h"
#include "link/QtSubsysLog.h"
#include "server/KroServer.h"
#include "server/SubsystemProcess.h"
#include "tests/framework/CodecTestUtil.h"
#include "tests/server/ProcessHarness.h"

using namespace proctest;

namespace {

// The final record's items as "name=value" lines (groups as "[name]").
std::vector<std::string> FinalRecordItems(const std::string& err, uint32_t* code) {
  std::vector<RawFrame> frames;
  EXPECT_TRUE(SplitFrames(err, frames));
  EXPECT_EQ(frames.size(), 1u);
  // EXPECT_EQ records a failure and carries on, so this return keeps frames[0] from being read
  // when there is no frame. *code then stays as the caller set it, so callers give it a value
  // first.
  if (frames.size() != 1) return {};
  EXPECT_EQ(frames[0].type, "QtSubsysLog");
  QtSubsysLog log;
  StaticDecodeContext ctx(frames[0].body.data(), frames[0].body.size());
  EXPECT_TRUE(log.Decode(ctx).ok);
  // A successful decode alone would let trailing bytes pass; the position must have reached the
  // end of the frame body.
  EXPECT_EQ(ctx.Position(), frames[0].body.size());
  *code = log.m_code;
  EXPECT_EQ(log.m_suppressTo, 0u);
  ServiceLog record;
  record.AddLogs(log.m_data->GetData());
  std::vector<std::string> items;
  for (uint64_t i = 0; i < record.Count(); ++i) {
    const ServiceLog::Item& it = record.At(i);
    // Items of any other type are dropped without a failure. A text item named "type" with the
    // text "WinApi" comes out as "type=WinApi".
    if (it.type == ServiceLog::GrpType)
      items.push_back("[" + Narrow(it.Name()) + "]");
    else if (it.type == ServiceLog::StrType)
      items.push_back(Narrow(it.Name()) + "=" + Narrow(it.Text()));
    else if (it.type == ServiceLog::NumType)
      items.push_back(Narrow(it.Name()) + "=" + std::to_string(it.value));
  }
  return items;
}

// Compares whole lines, so both name and value must match exactly; a group needs its brackets.
bool Has(const std::vector<std::string>& items, const std::string& item) {
  for (const std::string& s : items)
    if (s == item) return true;
  return false;
}

TEST(KroServerProcess, RefusesCommandLinesNotFromTheServer) {
  const std::vector<std::vector<std::string>> lines = {
      {"KroServer64"},
      {"TssSubsys"},
      {"tssSubsys", kControlHandleHex},
      {"TssSubsys", "10x"},
      {"TssSubsys", kControlHandleHex, ""},
      {"TssSubsys", kControlHandleHex, "-strellDebug=1", "x"},
  };
  for (const auto& args : lines) {
    // The size check keeps args[1] from being read for the command lines of one word.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Options o;
    o.args = args;
    Spawned s = Spawn(o);
    const Ended e = Collect(s);
    EXPECT_EQ(e.exitCode, 100);
    // The refusal is plain text, not a framed record, so it is compared directly instead of going
    // through FinalRecordItems.
    EXPECT_EQ(e.err, kNotStartedByServerText);
    EXPECT_EQ(e.out, "");
  }
}

TEST(KroServerProcess, RefusesHandlesThatAreNoPipes) {
  // Both this descriptor and the one from mkstemp are open for reading and writing, so the access
  // mode cannot be what gets them refused.
  const int devNull = open("/dev/null", O_RDWR);
  char tmpl[] = "/tmp/kro-proc-XXXXXX";
  const int file = mkstemp(tmpl);
  unlink(tmpl);
  ASSERT_GE(devNull, 0);
  ASSERT_GE(file, 0);
  struct Case {
    const char* what;
    Options o;
  };
  // Each case changes one option and keeps the defaults for the rest. The cases are assigned by
  // index, so adding one means raising this size.
  std::vector<Case> cases(5);
  cases[0] = {"control is a file", Options{}};
  cases[0].o.ctrlFd = file;
  cases[1] = {"input is a device", Options{}};
  cases[1].o.inFd = devNull;
  cases[2] = {"output is a file", Options{}};
  cases[2].o.outFd = file;
  cases[3] = {"handle names no descriptor", Options{}};
  // Well-formed hexadecimal, unlike "10x" in the test above, so this gets past a check of the
  // digits alone.
  cases[3].o.args = {"TssSubsys", "ffffffff"};
  cases[4] = {"handle 0", Options{}};
  cases[4].o.args = {"TssSubsys", ""};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spawned s = Spawn(c.o);
    const Ended e = Collect(s);
    EXPECT_EQ(e.exitCode, 100);
    EXPECT_EQ(e.err, kNotStartedByServerText);
  }
  close(devNull);
  close(file);
}

TEST(KroServerProcess, ControlPipeEndingBeforeAnySelectionEndsQuietly) {
  Spawned s = Spawn(Options{});
  // Ends the control pipe with no selection sent. The expectations below treat that as a normal
  // end: exit code 0 and no error record.
  CloseFd(s.ctrl);
  const Ended e = Collect(s);
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, "");
}

// A body that fails before the run: the trace file cannot be created when
// the drive table is malformed (no path has a Windows form).
Options FailingTraceOptions() {
  Options o;
  o.args = {"TssSubsys", kControlHandleHex, "-strellDebug=1"};
  o.env = {"KRO_DRIVES=not a drive table"};
  return o;
}

TEST(KroServerProcess, AnErrorEndsWithExactlyOneFinalRecordAndExitZero) {
  Spawned s = Spawn(FailingTraceOptions());
  const Ended e = Collect(s);
  // The failure is told by the record on standard error, not by the exit code; the next test
  // covers the case where that record cannot be delivered.
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.out, "");
  uint32_t code = 0;
  const std::vector<std::string> items = FinalRecordItems(e.err, &code);
  EXPECT_EQ(code, kFinalErrorEvent);
  EXPECT_TRUE(Has(items, "[result]"));
  EXPECT_TRUE(Has(items, "type=WinApi"));
  // The failure names the file.
  const std::regex named("operation=CreateFile\\(.*-[0-9]{8}-[0-9]{6}-[0-9]{3}\\.txt\\)");
  // regex_match must cover the whole item, so the name has to end in groups of eight, six and
  // three digits before ".txt)". The folder and program name are left open.
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const std::string& i) { return std::regex_match(i, named); }))
      << ::testing::PrintToString(items);
}

TEST(KroServerProcess, FinalRecordThatCannotBeWrittenGivesExit104) {
  Options o = FailingTraceOptions();
  // With no reader on standard error, writing the record fails. The options still provoke the
  // start-up error, so there is a record to write.
  o.closeErrReadEnd = true;
  Spawned s = Spawn(o);
  const Ended e = Collect(s);
  EXPECT_EQ(e.exitCode, 104);
}

TEST(KroServerProcess, TraceFileIsNamedAfterTheExecutableAndOnlyForItsUser) {
  // A folder of its own holding a link to the program, so that the trace
  // lands there.
  char tmpl[] = "/tmp/kro-trace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The trace name is expected to start with this file name, although args[0] below is
  // "TssSubsys".
  const std::string exe = dir + "/KroServer64";
  // A hard link where the build folder shares /tmp's file system, else a
  // copy.
  if (link(ServerExe().c_str(), exe.c_str()) != 0) {
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(ServerExe(), exe, ec)) << ec.message();
    chmod(exe.c_str(), 0700);
  }
  Options o;
  o.exe = exe;
  o.args = {"TssSubsys", kControlHandleHex, "-strellDebug=ffffffff"};
  const time_t before = time(nullptr);
  Spawned s = Spawn(o);
  CloseFd(s.ctrl);
  const Ended e = Collect(s);
  const time_t after = time(nullptr);
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.err, "");

  std::vector<std::string> traces;
  // The prefix includes the hyphen, so the program itself, "KroServer64", is not counted as a
  // trace.
  DIR* d = opendir(dir.c_str());
  while (dirent* de = readdir(d))
    if (std::string(de->d_name).rfind("KroServer64-", 0) == 0) traces.push_back(de->d_name);
  closedir(d);
  ASSERT_EQ(traces.size(), 1u);
  const std::regex name("KroServer64-(\\d{8})-(\\d{6})-\\d{3}\\.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(traces[0], m, name)) << traces[0];
  char stamp[32];
  bool inWindow = false;
  // The stamp is in UTC and may fall in any second of the run, so each one is tried: if before is
  // 100 and after is 102, three stamps are compared. The last three digits of the name are checked
  // only for being digits.
  for (time_t t = before; t <= after; ++t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    if (m[1].str() + m[2].str() == stamp) inWindow = true;
  }
  EXPECT_TRUE(inWindow) << traces[0];
  struct stat st;
  const std::string trace = dir + "/" + traces[0];
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  // The watcher's state is said once.
  std::string text;
  FILE* f = fopen(trace.c_str(), "rb");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  const size_t first = text.find("Crash-dump watcher is off");
  EXPECT_NE(first, std::string::npos);
  // If the first search found nothing, first + 1 wraps from npos to 0 and this search covers the
  // whole text again, so only the check above fails.
  EXPECT_EQ(text.find("Crash-dump watcher is off", first + 1), std::string::npos);
  // rmdir removes only an empty folder, so the trace and the program have to go first.
  unlink(trace.c_str());
  unlink(exe.c_str());
  rmdir(dir.c_str());
}

}  // namespace
