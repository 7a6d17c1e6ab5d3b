// The crash-dump watcher: a thread that stands by for fatal conditions and,
// asked for a dump, starts the crash-dump helper program of the executable's
// folder with a command line that names this process, the failing thread and
// the reason, and waits until the helper has finished.
//
// The failing thread only records its request under the watcher's mutex,
// wakes the watcher and waits (RequestCrashDump of the base library, which
// reaches the watcher once it runs). Reasons 100 to 199 are final: the
// watcher ends after serving one. Other reasons (the null-pointer accesses,
// 201 and 202) are served and the watcher waits for the next request.
//
// The helper is "TrDump64.exe" beside the module that holds this code; as
// every program start does here, the name without ".exe" serves where only
// that file exists (tools/trdump/TrDump64 is ours). Its arguments:
//   -reason=<decimal> -pid=<decimal> -tid=<decimal>
//   [-ep=0x<hex address of the exception pointers>] [-as=0x<hex size>]
//   [-msg64=<Base64 of the request's text>]
// The helper is allowed to trace this process (plat::AllowTracingBy) so
// that it can read its memory for the dump.
#pragma once

#include "base/CrashDumpRequest.h"
#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

// The helper's file name, next to the executable.
inline constexpr const WCHAR* kCrashDumpHelperName = u"TrDump64.exe";

// Starts the watcher when the helper program is there and installs it as the
// base library's crash-dump watcher; true when it runs. Otherwise *why (when
// given) says why not. A second start while it runs (or after a stop) starts
// nothing and returns false.
bool StartCrashDumpWatcher(SeqPtr<WCHAR>* why = nullptr);

// The watcher's thread procedure.
DWORD WINAPI CrashDumpWatcherThread(LPVOID parameter);

// RequestCrashDump and StopCrashDumpWatcher are those of the base library
// (base/CrashDumpRequest.h), which reach the watcher started here.
