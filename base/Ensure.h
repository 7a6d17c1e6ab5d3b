// Internal consistency checks.
//
// EnsureThrow reports a failed precondition by throwing StrEnsureFailed with a
// full report (module, version, PID, TID, function, line, condition, call
// stack). EnsureAbort is for checks where continuing could corrupt memory or
// counts: it asks for a crash dump, writes the fatal report (never to the
// process's standard handles, which carry framed messages) and ends the
// process with exit code 0x8805.
//
// Checks are written with the condition text and the qualified function name
// that the reports carry, e.g.
//   KRO_ENSURE(!af_ && i < s_, "datavect<struct StrellLink>::at")
// reports the condition as written; KRO_ENSURE_TEXT takes an explicit text
// where the reported wording differs from the expression.
#pragma once

[[noreturn]] void EnsureThrow(const char* condition, const char* function, unsigned line);
[[noreturn]] void EnsureAbort(const char* condition, const char* function, unsigned line);

#define KRO_ENSURE(cond, func)                                   \
  do {                                                           \
    if (!(cond)) ::EnsureThrow(#cond, (func), __LINE__);         \
  } while (0)

#define KRO_ENSURE_TEXT(cond, text, func)                        \
  do {                                                           \
    if (!(cond)) ::EnsureThrow((text), (func), __LINE__);        \
  } while (0)

#define KRO_ENSURE_ABORT(cond, func)                             \
  do {                                                           \
    if (!(cond)) ::EnsureAbort(#cond, (func), __LINE__);         \
  } while (0)

#define KRO_ENSURE_ABORT_TEXT(cond, text, func)                  \
  do {                                                           \
    if (!(cond)) ::EnsureAbort((text), (func), __LINE__);        \
  } while (0)
