// The crash-dump watcher: a thread that, on a fatal condition, would start
// the crash-dump helper program of the executable's folder to write a dump
// of this process.
//
// This system has no such helper program and no way to start one for a
// dump, so the watcher is never started: StartCrashDumpWatcher says why,
// the entry writes that once into the trace, and every dump request of the
// base library returns at once (base/CrashDumpRequest.h), leaving the
// process to end as it would without dumps.
#pragma once

#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

// The helper's file name, next to the executable.
inline constexpr const WCHAR* kCrashDumpHelperName = u"TrDump64.exe";

// True when the watcher runs; otherwise *why (when given) says why not.
bool StartCrashDumpWatcher(SeqPtr<WCHAR>* why = nullptr);
