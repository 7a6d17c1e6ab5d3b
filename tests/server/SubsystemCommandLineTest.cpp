// The command line the SSH server gives the process, and the trace file's
// name.
#include <gtest/gtest.h>

#include <string>

#include "server/SubsystemProcess.h"

namespace {

struct LineCase {
  const char16_t* line;
  bool accepted;
  intptr_t handle;
  uint32_t level;
};

TEST(SubsystemCommandLine, AcceptsOnlyTheServersForm) {
  const LineCase cases[] = {
      {u"TssSubsys 1a4", true, 0x1A4, 0},
      {u"TssSubsys 1A4", true, 0x1A4, 0},
      {u"tssSubsys 1a4", false, 0, 0},
      {u"TssSubsys", false, 0, 0},
      {u"TssSubsys1a4", false, 0, 0},
      {u"TssSubsys 1a4 -strellDebug=ff", true, 0x1A4, 0xFF},
      {u"TssSubsys 1a4 -STRELLDEBUG=ff", true, 0x1A4, 0xFF},
      {u"TssSubsys 1a4    -strellDebug=ff", true, 0x1A4, 0xFF},
      {u"TssSubsys 1a4 ", false, 0, 0},
      {u"TssSubsys 1a4 -strellDebug=ff ", false, 0, 0},
      {u"TssSubsys 1a4-strellDebug=ff", false, 0, 0},
      {u"TssSubsys 1a4 -strellDebug", true, 0x1A4, 0},
      {u"TssSubsys 1a4 -strellDebug=", true, 0x1A4, 0},
      {u"TssSubsys 1a4 -strellDebugX=1", false, 0, 0},
      {u"TssSubsys 1a4 -strellDebug=zz", false, 0, 0},
      {u"TssSubsys 1a4 /strellDebug=1", false, 0, 0},
      // Nothing after the blank: handle 0, which the pipe check refuses.
      {u"TssSubsys ", true, 0, 0},
      // Eight digits reach the limit; the handle's low 32 bits are
      // sign-extended.
      {u"TssSubsys ffffffff", true, -1, 0},
      {u"TssSubsys 80000000", true, static_cast<intptr_t>(INT32_MIN), 0},
      // Nine digits saturate with the ninth; a tenth is left over.
      {u"TssSubsys 123456789", true, -1, 0},
      {u"TssSubsys 123456789a", false, 0, 0},
      {u"TssSubsys 10 -strellDebug=123456789", true, 0x10, 0xFFFFFFFF},
      {u"TssSubsys 10 -strellDebug=1234567890", false, 0, 0},
      // Digits above f end the number, and the rest is not an option.
      {u"TssSubsys 1g", false, 0, 0},
  };
  for (const LineCase& c : cases) {
    SubsystemCommandLine cl;
    const std::u16string line(c.line);
    SCOPED_TRACE(std::string(line.begin(), line.end()));
    ASSERT_EQ(ParseSubsystemCommandLine(SeqPtr<WCHAR>(line.data(), line.size()), cl), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(reinterpret_cast<intptr_t>(cl.controlPipe), c.handle);
    EXPECT_EQ(cl.traceLevel, c.level);
  }
}

TEST(SubsystemCommandLine, RefusalTextIsTheServersLine) {
  EXPECT_EQ(sizeof(kNotStartedByServerText) - 1, 61u);
  EXPECT_EQ(std::string(kNotStartedByServerText).substr(59), "\r\n");
}

TEST(SubsystemCommandLine, TraceFileNameFollowsTheExecutableAndTheUtcTime) {
  const UtcStamp t{2026, 3, 7, 4, 5, 9, 42};
  const struct {
    const char16_t* exe;
    const char16_t* trace;
  } cases[] = {
      {u"C:\\srv\\bin\\KroServer64.exe", u"C:\\srv\\bin\\KroServer64-20260307-040509-042.txt"},
      {u"C:\\srv\\bin\\KroServer64", u"C:\\srv\\bin\\KroServer64-20260307-040509-042.txt"},
      {u"C:\\a.b\\Kro.Server.exe", u"C:\\a.b\\Kro-20260307-040509-042.txt"},
      {u"", u"\\-20260307-040509-042.txt"},
  };
  for (const auto& c : cases) {
    const std::u16string exe(c.exe);
    const ncwstring path = MakeTraceFilePath(SeqPtr<WCHAR>(exe.data(), exe.size()), t);
    EXPECT_EQ(std::u16string(path.c_str(), path.size()), std::u16string(c.trace));
  }
}

}  // namespace
