// Built with -fnon-call-exceptions, as every file of the project is: a
// faulting instruction here unwinds like a call that throws.
#include "base/StructuredException.h"

#include "platform/Module.h"
#include "platform/Output.h"
#include "platform/Process.h"
#include "tests/base/DumpProbe.h"
#include "tests/base/FaultUnwind.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <mutex>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

// The faults are made with single instructions, so that neither the
// optimiser nor a sanitizer's checks stand in between.
int ReadAt(uintptr_t address) {
  int v;
  asm volatile("movl (%1), %0" : "=r"(v) : "r"(address) : "memory");
  return v;
}

void WriteAt(uintptr_t address) { asm volatile("movl $1, (%0)" : : "r"(address) : "memory"); }

// cltd extends the sign of eax into edx, and idivl then divides the pair by the divisor, so 7 by 7
// gives 1 and a divisor of 0 traps. dividend_high tells the compiler that edx is overwritten; the
// early-clobber mark keeps the divisor out of that register, which cltd changes before the
// division reads it.
int DivideBy(int divisor) {
  int quotient = 7, dividend_high = 0;
  asm volatile("cltd\n\tidivl %2" : "+a"(quotient), "=&d"(dividend_high) : "r"(divisor) : "cc");
  return quotient;
}

// ud2 is defined by the processor to raise the invalid-opcode fault.
void IllegalInstruction() { asm volatile("ud2"); }

// Shared by the tests that count destructor runs, so it is set to zero before each use.
int g_destructed = 0;
struct CountsDestruction {
  ~CountsDestruction() { ++g_destructed; }
};

TEST(StructuredException, NullReadIsThrownAfterADump) {
  probe::RecordDumps dumps;
  ScopedSeTranslator translator;
  // The first address, one inside and the last one that counts as null: 0x3FFF is the end of a 16
  // KiB range, and 0x4000 is already treated as an ordinary access violation.
  for (uintptr_t address : {uintptr_t{0}, uintptr_t{0x10}, uintptr_t{0x3FFF}}) {
    try {
      (void)ReadAt(address);
      ADD_FAILURE() << "no fault";
    } catch (const SE_NullPointerRead& e) {
      EXPECT_STREQ(e.what(), "Null pointer read");
      EXPECT_EQ(e.Code(), EXCEPTION_ACCESS_VIOLATION);
    }
  }
  // Counted before the four further faults below, which would add their own dumps.
  ASSERT_EQ(dumps.Count(), 3);
  EXPECT_EQ(dumps.At(0).reason, kDumpNullPointerRead);
  EXPECT_TRUE(dumps.At(0).hadInfo);
  // The families catch it as well.
  EXPECT_THROW((void)ReadAt(8), SE_NullPointerAccess);
  // Each line names a wider base class, up to std::exception, so a handler for any of them catches
  // the null read.
  EXPECT_THROW((void)ReadAt(8), SE_AccessViolation);
  EXPECT_THROW((void)ReadAt(8), StructuredException);
  EXPECT_THROW((void)ReadAt(8), std::exception);
}

TEST(StructuredException, NullWriteIsThrownAfterADump) {
  probe::RecordDumps dumps;
  ScopedSeTranslator translator;
  try {
    WriteAt(0x20);
    ADD_FAILURE() << "no fault";
  } catch (const SE_NullPointerWrite& e) {
    EXPECT_STREQ(e.what(), "Null pointer write");
  }
  ASSERT_EQ(dumps.Count(), 1);
  EXPECT_EQ(dumps.At(0).reason, kDumpNullPointerWrite);
}

TEST(StructuredException, DivisionByZeroAndIllegalInstruction) {
  ScopedSeTranslator translator;
  try {
    (void)DivideBy(0);
    ADD_FAILURE() << "no fault";
  } catch (const SE_IntDivideByZero& e) {
    EXPECT_STREQ(e.what(), "EXCEPTION_INT_DIVIDE_BY_ZERO");
  }
  EXPECT_EQ(DivideBy(7), 1);  // the thread goes on normally afterwards
  try {
    IllegalInstruction();
    ADD_FAILURE() << "no fault";
  } catch (const SE_IllegalInstruction& e) {
    EXPECT_STREQ(e.what(), "EXCEPTION_ILLEGAL_INSTRUCTION");
  }
}

TEST(StructuredException, FloatingPointFaultWhenUnmasked) {
  KRO_SKIP_WITHOUT_FAULT_UNWIND();
  ScopedSeTranslator translator;
  // volatile keeps the compiler from working out the division at build time, which would leave no
  // instruction to trap.
  volatile double zero = 0.0;
  feclearexcept(FE_ALL_EXCEPT);
  // By default a floating-point division by zero gives infinity and sets a flag. Only with this
  // exception unmasked does it trap.
  feenableexcept(FE_DIVBYZERO);
  try {
    volatile double r = 1.0 / zero;
    (void)r;
    ADD_FAILURE() << "no fault";
  } catch (const SE_FltDivideByZero& e) {
    EXPECT_STREQ(e.what(), "EXCEPTION_FLT_DIVIDE_BY_ZERO");
  }
  // The mask belongs to the thread and outlives the test, so it is put back, or later tests on
  // this thread could trap. The flag raised by the division is cleared after it.
  fedisableexcept(FE_ALL_EXCEPT);
  feclearexcept(FE_ALL_EXCEPT);
}

// noinline gives local a frame of its own. The return is not reached on a fault, so only unwinding
// can run the destructor.
__attribute__((noinline)) int FaultWithALocal(uintptr_t address) {
  CountsDestruction local;
  return ReadAt(address) + 1;
}

TEST(StructuredException, UnwindingRunsTheDestructorsOfTheFaultingFrame) {
  KRO_SKIP_WITHOUT_FAULT_UNWIND();
  ScopedSeTranslator translator;
  g_destructed = 0;
  EXPECT_THROW((void)FaultWithALocal(0), SE_NullPointerRead);
  EXPECT_EQ(g_destructed, 1);
}

TEST(StructuredException, EveryThreadInstallsItsOwn) {
  KRO_SKIP_WITHOUT_FAULT_UNWIND();
  ScopedSeTranslator translator;
  bool caught = false;
  // A translator applies only to the thread that installed it, so the one outside does not help
  // here. The exception must also be caught inside the thread, since one that leaves a thread
  // function ends in std::terminate. caught needs no lock because it is read only after join.
  std::thread([&caught] {
    ScopedSeTranslator own;
    try {
      (void)DivideBy(0);
    } catch (const SE_IntDivideByZero&) {
      caught = true;
    }
  }).join();
  EXPECT_TRUE(caught);
}

TEST(StructuredException, ScopedTranslatorPutsThePreviousBack) {
  // Starts from a known state, with no translator, and keeps the earlier one for the last line.
  const _se_translator_function before = _set_se_translator(nullptr);
  {
    ScopedSeTranslator outer;
    // The return value is the function that was installed until now, the one from outer.
    // Afterwards the reporting translator is in place.
    EXPECT_EQ(InstallSeTranslator(1), &TranslateStructuredException);
    {
      ScopedSeTranslator inner;
    }
    // Setting a translator returns the one before it, so setting the same function again reads the
    // current one without changing it. It shows that inner put the reporting translator back.
    EXPECT_EQ(_set_se_translator(&ReportAndTranslateStructuredException), &ReportAndTranslateStructuredException);
  }
  // outer has put back the null it found, and this call restores what was there before the test.
  EXPECT_EQ(_set_se_translator(before), nullptr);
}

TEST(StructuredException, TranslationTable) {
  struct Case {
    unsigned code;
    const char* what;
    // Holding a reference is fine: type_info objects live until the program ends.
    const std::type_info& type;
  } cases[] = {
      {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT", typeid(SE_DatatypeMisalignment)},
      {0x80000003, "EXCEPTION_BREAKPOINT", typeid(SE_Breakpoint)},
      {0x80000004, "EXCEPTION_SINGLE_STEP", typeid(SE_SingleStep)},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR", typeid(SE_InPageError)},
      {0xC0000008, "EXCEPTION_INVALID_HANDLE", typeid(SE_InvalidHandle)},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", typeid(SE_IllegalInstruction)},
      {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION", typeid(SE_NoncontinuableException)},
      {0xC0000026, "EXCEPTION_INVALID_DISPOSITION", typeid(SE_InvalidDisposition)},
      {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", typeid(SE_ArrayBoundsExceeded)},
      {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND", typeid(SE_FltDenormalOperand)},
      {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO", typeid(SE_FltDivideByZero)},
      {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT", typeid(SE_FltInexactResult)},
      {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION", typeid(SE_FltInvalidOperation)},
      {0xC0000091, "EXCEPTION_FLT_OVERFLOW", typeid(SE_FltOverflow)},
      {0xC0000092, "EXCEPTION_FLT_STACK_CHECK", typeid(SE_FltStackCheck)},
      {0xC0000093, "EXCEPTION_FLT_UNDERFLOW", typeid(SE_FltUnderflow)},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", typeid(SE_IntDivideByZero)},
      {0xC0000095, "EXCEPTION_INT_OVERFLOW", typeid(SE_IntOverflow)},
      {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION", typeid(SE_PrivInstruction)},
      {0xC0000007, "unrecognized structured exception", typeid(StructuredException)},
      {0xE06D7363, "unrecognized structured exception", typeid(StructuredException)},
  };
  probe::RecordDumps dumps;
  for (const auto& c : cases) {
    try {
      // Called directly with no exception information, so no real fault is needed to reach these
      // codes.
      TranslateStructuredException(c.code, nullptr);
      ADD_FAILURE() << std::hex << c.code << " not thrown";
    } catch (const StructuredException& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_STREQ(e.what(), c.what);
      // e is a reference to a polymorphic base, so typeid gives the class that was really thrown.
      // The last two rows have no class of their own and arrive as the base.
      EXPECT_EQ(typeid(e), c.type) << std::hex << c.code;
      // The copy is of the base class only, but the code is stored there and survives.
      const StructuredException copy(e);
      EXPECT_EQ(copy.Code(), c.code);
    }
  }
  // None of the codes in the table asks for a dump; it is the memory faults, tested elsewhere,
  // that do.
  EXPECT_EQ(dumps.Count(), 0);
  // Codes that are never thrown still have their names.
  EXPECT_STREQ(StructuredException(0x80000001).what(), "EXCEPTION_GUARD_PAGE");
  EXPECT_STREQ(StructuredException(0xC0000005).what(), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(StructuredException(0xC00000FD).what(), "EXCEPTION_STACK_OVERFLOW");
}

TEST(StructuredException, UntranslatedCodesOnlyAskForADump) {
  EXCEPTION_RECORD rec{};
  EXCEPTION_POINTERS info{&rec, nullptr};
  // Fills the one shared record and returns the one shared pointer, so a result holds only until
  // the next call. The first parameter of an access violation is its kind (0 read, 1 write, 8
  // execute), the second the address.
  auto av = [&](DWORD params, ULONG_PTR kind, ULONG_PTR address) {
    rec = EXCEPTION_RECORD{};
    rec.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    rec.NumberParameters = params;
    rec.ExceptionInformation[0] = kind;
    rec.ExceptionInformation[1] = address;
    return &info;
  };
  struct Case {
    const char* what;
    unsigned code;
    EXCEPTION_POINTERS* info;
    DWORD reason;
  };
  probe::RecordDumps dumps;
  const Case cases[] = {
      {"guard page", EXCEPTION_GUARD_PAGE, nullptr, kDumpGuardPage},
      {"stack overflow", EXCEPTION_STACK_OVERFLOW, nullptr, kDumpStackOverflow},
      {"no information", EXCEPTION_ACCESS_VIOLATION, nullptr, kDumpAccessViolation},
  };
  for (const auto& c : cases) {
    const int before = dumps.Count();
    // The translator returns normally for these codes, which leaves the fault unhandled. Exactly
    // one dump request has to come before that.
    EXPECT_NO_THROW(TranslateStructuredException(c.code, c.info)) << c.what;
    ASSERT_EQ(dumps.Count(), before + 1) << c.what;
    EXPECT_EQ(dumps.At(before).reason, c.reason) << c.what;
  }
  // Each row misses one condition for a null-pointer access: an address outside 0 to 0x3FFF, a
  // kind that is neither read nor write, or too few parameters to tell. They all fall back to the
  // general access violation.
  struct AvCase {
    const char* what;
    DWORD params;
    ULONG_PTR kind;
    ULONG_PTR address;
  } avCases[] = {
      {"read at 0x4000", 2, 0, 0x4000},
      {"write far away", 2, 1, 0x7FFF12345678},
      {"execution on the null page", 2, 8, 0},
      {"one parameter only", 1, 0, 0},
      {"unknown address", 2, 0, ~ULONG_PTR{0}},
  };
  for (const auto& c : avCases) {
    // The count before the call is also the index of the dump that the call adds.
    const int before = dumps.Count();
    EXPECT_NO_THROW(TranslateStructuredException(EXCEPTION_ACCESS_VIOLATION, av(c.params, c.kind, c.address)))
        << c.what;
    ASSERT_EQ(dumps.Count(), before + 1) << c.what;
    EXPECT_EQ(dumps.At(before).reason, kDumpAccessViolation) << c.what;
  }
  // The edge of the null page is still a null-pointer access.
  EXPECT_THROW(TranslateStructuredException(EXCEPTION_ACCESS_VIOLATION, av(2, 1, 0x3FFF)), SE_NullPointerWrite);
}

// An untranslated fault goes to the handler that was installed before the
// translator's: normally the system's default action, which ends the process
// with the signal. In sanitizer builds that is the sanitizer's handler, which
// writes its own report and exits with 1.
std::function<bool(int)> EndedByUnhandledFault(int sig) {
#ifdef KRO_SANITIZER_BUILD
  (void)sig;
  return testing::ExitedWithCode(1);
#else
  return testing::KilledBySignal(sig);
#endif
}

// What the child writes to stderr, as a whole (in sanitizer builds, followed
// by the sanitizer's report).
std::string OnlyOutput(const std::string& regex) {
#ifdef KRO_SANITIZER_BUILD
  return regex;
#else
  // The pattern is otherwise searched for inside the output, so the end anchor is what makes extra
  // text a failure. With "^" it accepts only empty output.
  return regex + "$";
#endif
}

TEST(StructuredExceptionDeathTest, FarAccessViolationEndsProcessWithTheSignal) {
  // The block runs in a child process. If the fault were thrown, "caught" would spoil the output,
  // and reaching _exit(0) would give the wrong way to end. Passing therefore means one dump
  // request, no exception and death by the signal.
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        InstallSeTranslator(0);
        try {
          (void)ReadAt(0x4000);
        } catch (...) {
          probe::WriteErr("caught\n");
        }
        _exit(0);
      },
      EndedByUnhandledFault(SIGSEGV), OnlyOutput("^\\[dump request reason=102 number=0\\]\n"));
}

// Recurses until the stack runs out (the limit only keeps the compiler from
// calling the recursion infinite).
__attribute__((noinline)) int Recurse(long depth, long limit) {
  // Makes each level use at least 512 bytes of stack; volatile keeps the array from being dropped.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == limit) return frame[0];
  // frame[0] is read after the inner call, so the call is not the last action and cannot be turned
  // into a loop that uses no stack.
  return Recurse(depth + 1, limit) + frame[0];
}

TEST(StructuredExceptionDeathTest, StackOverflowAsksForADumpAndEnds) {
  // 2^40 levels of 512 bytes would need 2^49 bytes, so the stack ends long before the limit is
  // reached. A stack overflow is not thrown: it asks for a dump, and then the signal ends the
  // process.
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        InstallSeTranslator(0);
        (void)Recurse(0, 1L << 40);
        _exit(0);
      },
      EndedByUnhandledFault(SIGSEGV), OnlyOutput("^\\[dump request reason=103 number=0\\]\n"));
}

TEST(StructuredExceptionDeathTest, ThreadWithoutTranslatorIsNotTranslated) {
  // The new thread has no translator, so its division gives neither a dump request nor an
  // exception, only SIGFPE and empty output.
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        InstallSeTranslator(0);  // this thread only
        std::thread([] {
          try {
            (void)DivideBy(0);
          } catch (...) {
            probe::WriteErr("caught\n");
          }
        }).join();
        _exit(0);
      },
      EndedByUnhandledFault(SIGFPE), OnlyOutput("^"));
}

TEST(StructuredExceptionDeathTest, SentSignalIsNotTranslated) {
  EXPECT_EXIT(
      {
        InstallSeTranslator(0);
        try {
          // The signal is sent by a call, not caused by a faulting instruction, so there is no
          // fault to translate and the default action follows.
          raise(SIGSEGV);
        } catch (...) {
          probe::WriteErr("caught\n");
        }
        _exit(0);
      },
      EndedByUnhandledFault(SIGSEGV), OnlyOutput("^"));
}

}  // namespace

namespace {

std::string ExeName() {
  char path[4096];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string p(path, n);
  // If the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
  // returned.
  return p.substr(p.rfind('/') + 1);
}

TEST(SeAbortMessage, HeaderAndFramesOfThisThread) {
  SeAbortMessage message(0xC0000094);
  EXPECT_STREQ(message.Caption(), "Structured exception");
  char out[kAbortTextSize] = {};
  message.Format("/opt/kro/KroServer64", out, sizeof out);
  // The expected header uses the ids of this process and thread, because the message is formatted
  // on the thread that made it.
  const std::string header = "\r\nStructured exception in module '/opt/kro/KroServer64', version " KRO_VERSION_TEXT
                             ",\r\nexception code: 0xC0000094, PID " +
                             std::to_string(GetCurrentProcessId()) + ", TID " + std::to_string(GetCurrentThreadId()) +
                             ", call stack:\r\n";
  const std::string text = out;
  ASSERT_EQ(text.substr(0, header.size()), header);
  // The frames follow, one per line, each "module!0x...".
  const std::string frames = text.substr(header.size());
  EXPECT_NE(frames.find("!0x"), std::string::npos) << frames;
  // Frames are separated by line ends only; a comma and space would mean they had been joined into
  // a list.
  EXPECT_EQ(frames.find(", "), std::string::npos) << frames;
  // A header that does not fit leaves the text empty.
  char tiny[64];
  // Filled with x first, so that an empty result shows Format wrote the terminator itself even
  // though the header did not fit.
  std::memset(tiny, 'x', sizeof tiny);
  message.Format("/opt/kro/KroServer64", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "");
}

// Trimming applies only if the first eight lines all belong to the named module and the ninth does
// not. Those eight go; of a run of ntdll.dll and USER32.dll lines that follows, only the last
// stays. In the first case ntdll.dll!0x1 is dropped and the text starts at ntdll.dll!0x2. If
// another module follows at once, the text starts at the ninth line.
TEST(SeAbortMessage, TrimmingTheDispatchFrames) {
  const std::string m = "KroServer64!0x00001000";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += m + "\r\n";
  struct Case {
    const char* what;
    std::string stack, expected;
  } cases[] = {
      {"dispatch frames: the last ntdll line stays", eight + "ntdll.dll!0x1\r\nntdll.dll!0x2\r\nlibx.so!0x3\r\nKroServer64!0x4",
       "ntdll.dll!0x2\r\nlibx.so!0x3\r\nKroServer64!0x4"},
      {"USER32 counts too, after ntdll", eight + "ntdll.dll!0x1\r\nUSER32.dll!0x2\r\nother!0x3",
       "USER32.dll!0x2\r\nother!0x3"},
      {"no dispatch frames: from the ninth line", eight + "libx.so!0x3\r\nKroServer64!0x4",
       "libx.so!0x3\r\nKroServer64!0x4"},
      {"the ninth line is the program's too: unchanged", eight + m + "\r\nntdll.dll!0x1",
       eight + m + "\r\nntdll.dll!0x1"},
      {"one of the first eight is another module: unchanged",
       m + "\r\nlibc.so.6!0x9\r\n" + eight + "ntdll.dll!0x1", m + "\r\nlibc.so.6!0x9\r\n" + eight + "ntdll.dll!0x1"},
      {"exactly eight lines: nothing stays", eight.substr(0, eight.size() - 2), ""},
      {"seven lines: unchanged", eight.substr(0, 7 * (m.size() + 2)), eight.substr(0, 7 * (m.size() + 2))},
      {"letter case counts", eight + "NTDLL.DLL!0x1\r\nntdll.dll!0x2", "NTDLL.DLL!0x1\r\nntdll.dll!0x2"},
      {"LF CR and lone LF end lines too",
       m + "\n\r" + m + "\n" + m + "\r" + m + "\r\n" + m + "\r\n" + m + "\r\n" + m + "\r\n" + m + "\r\nntdll.dll!0x5",
       "ntdll.dll!0x5"},
  };
  for (const auto& c : cases) {
    // The text is trimmed in place, so it needs a writable copy with its terminator.
    std::vector<char> buf(c.stack.begin(), c.stack.end());
    buf.push_back('\0');
    SeAbortMessage::TrimDispatchFrames(buf.data(), "KroServer64");
    EXPECT_EQ(std::string(buf.data()), c.expected) << c.what;
  }
}

std::mutex g_reportsLock;
std::vector<std::string> g_reports;
// Called on whichever thread reports, hence the lock. The text is copied into a string, so the
// list does not depend on the buffer of the report.
void CollectReport(LPCSTR text) {
  std::lock_guard<std::mutex> lock(g_reportsLock);
  g_reports.push_back(text);
}

TEST(SeAbortMessage, ReportsOfManyThreadsComeWhole) {
  g_reports.clear();
  // The sink is shared by all threads, so it is replaced before they start and put back after they
  // have been joined.
  const FatalReportSink previous = SetFatalReportSink(&CollectReport);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // The codes run from 0xC0000090 to 0xC0000097, one per thread, which is why the check below
      // looks for their common beginning.
      for (int i = 0; i < 100; ++i) SeAbortMessage(0xC0000090 + t).Write();
    });
  // After the joins nothing adds to g_reports any more, so it can be read without the lock.
  for (auto& th : threads) th.join();
  SetFatalReportSink(previous);
  ASSERT_EQ(g_reports.size(), 800u);
  for (const std::string& r : g_reports) {
    // One whole report each: a buffer written by two threads at once would
    // show a cut or doubled header.
    ASSERT_EQ(r.find("\r\nStructured exception in module"), 0u) << r;
    // The header text starts at offset 2, after the CR LF. Searching from 3 skips it and would
    // find only a second header.
    ASSERT_EQ(r.find("Structured exception in module", 3), std::string::npos) << r;
    ASSERT_NE(r.find("exception code: 0xC000009"), std::string::npos) << r;
    ASSERT_NE(r.find(", call stack:\r\n"), std::string::npos) << r;
  }
}

TEST(SeAbortMessage, ReportingTranslatorReportsThenThrows) {
  KRO_SKIP_WITHOUT_FAULT_UNWIND();
  g_reports.clear();
  const FatalReportSink previous = SetFatalReportSink(&CollectReport);
  // Installs the reporting translator and keeps the earlier one, which is put back by hand below
  // because no scoped object is used here.
  const _se_translator_function before = InstallSeTranslator(1);
  try {
    (void)DivideBy(0);
    ADD_FAILURE() << "no fault";
  } catch (const SE_IntDivideByZero&) {
  }
  _set_se_translator(before);
  SetFatalReportSink(previous);
  // The report was written before the exception arrived, and there is exactly one.
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_NE(g_reports[0].find("exception code: 0xC0000094"), std::string::npos) << g_reports[0];
  // The call stack must contain a frame of the test program itself, which is named by its file
  // name without the directory.
  EXPECT_NE(g_reports[0].find(ExeName() + "!0x"), std::string::npos) << g_reports[0];
}

}  // namespace
