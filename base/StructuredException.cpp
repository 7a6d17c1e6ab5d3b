/*
 * Turns a structured exception code into a thrown C++ object or a crash-dump request, and writes a
 * text report of the fault. The installed translator is either the plain one, which goes straight
 * to the switch on the code, or the reporting one, which has SeAbortMessage write its report and
 * then runs the same switch. The report is a header followed by the captured call stack, from
 * which the lines of the fault dispatch are cut as the last step.
 */
#include "base/StructuredException.h"

#include "base/CallStackEntry.h"
#include "base/CrashDumpRequest.h"
#include "platform/Output.h"
#include "platform/Process.h"

#include <execinfo.h>

#include <cstring>

namespace {
// The highest address of the null page: accesses up to here are taken for
// null-pointer dereferences (a null pointer plus a small offset).
constexpr ULONG_PTR kNullPageEnd = 0x3FFF;

// Frames of the report machinery and the fault dispatch above the faulting
// code, and the most frames a report shows.
constexpr int kReportSkippedFrames = 7;
// The capture array holds both parts, 7 + 21 = 28 addresses, so skipping the first 7 still leaves
// room for 21 shown frames.
constexpr int kReportFrames = 21;

// The dispatch lines that may follow the program's own frames; the last one
// stays in the report.
constexpr const char* kDispatchModules[] = {"ntdll.dll", "USER32.dll"};

bool BeginsWith(const char* line, const char* prefix, size_t n) { return std::strncmp(line, prefix, n) == 0; }

bool BeginsWithDispatchModule(const char* line) {
  for (const char* m : kDispatchModules)
    if (BeginsWith(line, m, std::strlen(m))) return true;
  return false;
}

// The start of the line after the one at p; a CR LF or LF CR pair ends a
// line as one unit.
const char* NextLine(const char* p) {
  while (*p && *p != '\r' && *p != '\n') ++p;
  // At the end of the text the result points at the terminator, which is how the loops in
  // TrimDispatchFrames notice that no line is left.
  if (!*p) return p;
  const char first = *p++;
  // Two equal characters are two line ends: "\n\n" leaves p on the second one, so the blank line
  // counts as a line.
  if ((first == '\r' && *p == '\n') || (first == '\n' && *p == '\r')) ++p;
  return p;
}

void RequestDump(DWORD reason, EXCEPTION_POINTERS* info) { RequestCrashDump(reason, info, nullptr, 0); }
}  // namespace

// Returns string literals, so the text needs no allocation and outlives the exception object.
const char* StructuredException::what() const noexcept {
  switch (m_code) {
    case EXCEPTION_GUARD_PAGE: return "EXCEPTION_GUARD_PAGE";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_INVALID_HANDLE: return "EXCEPTION_INVALID_HANDLE";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    default: return "unrecognized structured exception";
  }
}

void TranslateStructuredException(unsigned code, EXCEPTION_POINTERS* info) {
  switch (code) {
    case EXCEPTION_GUARD_PAGE:
      RequestDump(kDumpGuardPage, info);
      return;
    case EXCEPTION_DATATYPE_MISALIGNMENT: throw SE_DatatypeMisalignment();
    case EXCEPTION_BREAKPOINT: throw SE_Breakpoint();
    case EXCEPTION_SINGLE_STEP: throw SE_SingleStep();
    case EXCEPTION_ACCESS_VIOLATION: {
      const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
      // For an access violation, parameter 0 is the kind of access (0 read, 1 write) and parameter
      // 1 the address. Reading a field at offset 0x10 through a null pointer gives 0 and 0x10,
      // within 0x3FFF, and throws SE_NullPointerRead; address 0x4000 is already past the limit and
      // gets a dump instead.
      if (rec && rec->NumberParameters >= 2 && rec->ExceptionInformation[1] <= kNullPageEnd) {
        if (rec->ExceptionInformation[0] == 0) {
          RequestDump(kDumpNullPointerRead, info);
          throw SE_NullPointerRead();
        }
        if (rec->ExceptionInformation[0] == 1) {
          RequestDump(kDumpNullPointerWrite, info);
          throw SE_NullPointerWrite();
        }
      }
      // Also reached when info or its record is null, when there are fewer than two parameters,
      // and for an access near null that is neither a read nor a write.
      RequestDump(kDumpAccessViolation, info);
      return;
    }
    case EXCEPTION_IN_PAGE_ERROR: throw SE_InPageError();
    case EXCEPTION_INVALID_HANDLE: throw SE_InvalidHandle();
    case EXCEPTION_ILLEGAL_INSTRUCTION: throw SE_IllegalInstruction();
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: throw SE_NoncontinuableException();
    case EXCEPTION_INVALID_DISPOSITION: throw SE_InvalidDisposition();
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: throw SE_ArrayBoundsExceeded();
    case EXCEPTION_FLT_DENORMAL_OPERAND: throw SE_FltDenormalOperand();
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: throw SE_FltDivideByZero();
    case EXCEPTION_FLT_INEXACT_RESULT: throw SE_FltInexactResult();
    case EXCEPTION_FLT_INVALID_OPERATION: throw SE_FltInvalidOperation();
    case EXCEPTION_FLT_OVERFLOW: throw SE_FltOverflow();
    case EXCEPTION_FLT_STACK_CHECK: throw SE_FltStackCheck();
    case EXCEPTION_FLT_UNDERFLOW: throw SE_FltUnderflow();
    case EXCEPTION_INT_DIVIDE_BY_ZERO: throw SE_IntDivideByZero();
    case EXCEPTION_INT_OVERFLOW: throw SE_IntOverflow();
    case EXCEPTION_PRIV_INSTRUCTION: throw SE_PrivInstruction();
    case EXCEPTION_STACK_OVERFLOW:
      RequestDump(kDumpStackOverflow, info);
      return;
    default:
      // The base class keeps the unknown number, so a handler can still get it from Code()
      // although what() has only the general text.
      throw StructuredException(code);
  }
}

// The report has to come first: the translation leaves by a throw for most codes, and nothing
// after it would run.
void ReportAndTranslateStructuredException(unsigned code, EXCEPTION_POINTERS* info) {
  SeAbortMessage message(code);
  message.Write();
  TranslateStructuredException(code, info);
}

_se_translator_function InstallSeTranslator(int mode) {
  // The call-stack capture loads its unwinder on first use; doing that now
  // keeps it out of a fault handler.
  if (mode == 1) {
    void* frame;
    backtrace(&frame, 1);
  }
  return _set_se_translator(mode == 1 ? &ReportAndTranslateStructuredException : &TranslateStructuredException);
}

void SeAbortMessage::Format(const char* exePath, char* out, size_t capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  char header[1024];
  const int n = wsprintfA(header,
                          "\r\nStructured exception in module '%s', version %s,\r\nexception code: 0x%08X, PID %u, "
                          "TID %u, call stack:\r\n",
                          exePath, KRO_VERSION_TEXT, m_code, GetCurrentProcessId(), GetCurrentThreadId());
  // n leaves out the terminator. If the header does not fit, out stays the empty string set above
  // rather than a cut header; with a capacity of 200, a header of 198 characters is accepted and
  // one of 199 is not.
  if (n < 0 || static_cast<size_t>(n) + 1 >= capacity) return;
  std::memcpy(out, header, static_cast<size_t>(n) + 1);

  // The frames, one per line, as many as fit before the terminator.
  char* stack = out + n;
  // One byte is held back for the terminator. The loop keeps used at or below room, so the final
  // write to stack[used] stays inside the buffer.
  const size_t room = capacity - static_cast<size_t>(n) - 1;
  void* frames[kReportSkippedFrames + kReportFrames];
  const int count = backtrace(frames, kReportSkippedFrames + kReportFrames);
  CallStackModuleCache cache;
  char entry[sizeof cache.name + 1 + 18];
  size_t used = 0;
  for (int i = kReportSkippedFrames; i < count; ++i) {
    // The separator goes before every entry but the first, so the list has no blank line at its
    // start and no line end after its last frame.
    const size_t sep = i > kReportSkippedFrames ? 2 : 0;
    const size_t len = FormatCallStackEntry(frames[i], cache, entry, sizeof entry);
    // Stops at the first entry that fails or does not fit whole, so the list has no gap in the
    // middle. With room 50 and used 30, an entry of 20 needs 52 with its separator and ends the
    // list.
    if (len == 0 || used + sep + len > room) break;
    std::memcpy(stack + used, "\r\n", sep);
    std::memcpy(stack + used + sep, entry, len);
    used += sep + len;
  }
  stack[used] = '\0';

  const char* slash = std::strrchr(exePath, '/');
  TrimDispatchFrames(stack, slash ? slash + 1 : "");
}

void SeAbortMessage::TrimDispatchFrames(char* stack, const char* moduleName) {
  const size_t nameLen = std::strlen(moduleName);
  const char* p = stack;
  // Returning from this loop or from the check after it leaves the text unchanged: the cut is made
  // only for exactly eight leading lines of the module.
  for (int line = 0; line < 8; ++line) {
    if (!*p || !BeginsWith(p, moduleName, nameLen)) return;
    p = NextLine(p);
  }
  if (*p && BeginsWith(p, moduleName, nameLen)) return;
  const char* keep = p;
  // Keep trails one line behind p. If the eight lines are followed by an ntdll.dll line, a
  // USER32.dll line and a program line, keep ends on the USER32.dll line and the report starts
  // there; without dispatch lines it starts at the ninth line.
  while (*p && BeginsWithDispatchModule(p)) {
    keep = p;
    p = NextLine(p);
  }
  // Source and target overlap in the same buffer, which rules out memcpy; the extra byte moves the
  // terminator along.
  std::memmove(stack, keep, std::strlen(keep) + 1);
}
