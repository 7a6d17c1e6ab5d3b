// EnsureThrow and EnsureAbort.
#include "base/Ensure.h"

#include <unistd.h>

#include <cstring>

#include "base/CallStackText.h"
#include "base/CrashDumpRequest.h"
#include "base/NoCrtAbortMessage.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "platform/Debugger.h"
#include "platform/Module.h"
#include "platform/Process.h"

#ifndef KRO_VERSION_TEXT
#error "the build defines KRO_VERSION_TEXT (major.minor)"
#endif

// Builds the report as narrow text, converts it to wide text and throws that; null texts count as
// empty.
void EnsureThrow(const char* condition, const char* function, unsigned line) {
  if (IsDebuggerPresent()) DebugBreak();

  basic_ncstring<char> stack = CaptureCallStackText();

  char path[300];
  // Zeroing 300 bytes and offering only 299 keeps the last byte zero, so path is terminated even
  // when the name is cut, and empty when the call fails.
  std::memset(path, 0, sizeof path);
  GetModuleFileNameA(nullptr, path, 299);

  if (!condition) condition = "";
  if (!function) function = "";
  basic_ncstring<char> pid = basic_ncstring<char>::FromNumber(GetCurrentProcessId());
  basic_ncstring<char> tid = basic_ncstring<char>::FromNumber(GetCurrentThreadId());
  basic_ncstring<char> ln = basic_ncstring<char>::FromNumber(line);
  static const char kVersion[] = KRO_VERSION_TEXT;

  basic_ncstring<char> report;
  // The 200 covers the fixed wording, which is under 100 characters, so the appends below fit in
  // one allocation.
  report.reserve(std::strlen(path) + std::strlen(condition) + std::strlen(function) + pid.size() +
                 tid.size() + ln.size() + stack.size() + (sizeof kVersion - 1) + 200);
  report.append("Ensure check failed in module '");
  report.append(path);
  report.append("', version ");
  report.append(kVersion);
  report.append(", PID ");
  report.append(pid);
  report.append(", TID ");
  report.append(tid);
  report.append(", function '");
  report.append(function);
  report.append("', line ");
  report.append(ln);
  report.append(":\n");
  report.append(condition);
  // Without a captured stack the report simply ends with the condition.
  if (!stack.alloc_fail() && stack.size()) {
    report.append("\n");
    report.append("Call stack:\n");
    report.append(stack);
  }

  basic_ncstring<WCHAR> wide;
  // The exception needs some text even when memory or the conversion failed, so a fixed sentence
  // replaces the report.
  if (report.alloc_fail() || !NarrowToWideCp(report.AsSeq(), CP_ACP, wide)) {
    wide.reset();
    wide.assign(
        u"Ensure check failed. Additionally, converting ensure check description to wide string "
        u"also failed.");
  }
  throw StrEnsureFailed(static_cast<basic_ncstring<WCHAR>&&>(wide));
}

void EnsureAbort(const char* condition, const char* function, unsigned line) {
  if (IsDebuggerPresent()) DebugBreak();

  // Asked for before the report is written, so trouble while reporting does not cost the request.
  RequestCrashDump(kDumpEnsureAbort, nullptr, nullptr, 0);

  // The fatal report of EnsureAbortMessage: to the debugger
  // output and syslog, never to the standard handles (framed messages).
  ReportEnsureAbort(condition ? condition : "", function ? function : "", line);

  StopCrashDumpWatcher(FALSE);
  // _exit runs no atexit handlers or static destructors, which could otherwise work on damaged
  // state.
  _exit(0x8805);
}
