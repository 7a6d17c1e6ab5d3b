// Crash-dump requests to the watcher thread of the front end.
//
// The front end runs a watcher that writes a dump of this process on request.
// The base library asks for one before it ends the process on a fatal fault
// (reasons below) and tells the watcher to stop before the process exits.
// Until the front end installs its watcher, both calls return at once.
//
// Both calls never throw and may run on any thread, including in a fault
// handler: the installed watcher is read with one atomic load.
#pragma once

#include "platform/WinTypes.h"

struct EXCEPTION_POINTERS;

// Reasons of the requests made by the base library.
enum : DWORD {
  kDumpAccessViolation = 102,
  kDumpStackOverflow = 103,
  kDumpGuardPage = 104,
  kDumpPureCall = 105,
  kDumpTerminate = 106,
  kDumpEnsureAbort = 107,
  kDumpOutOfMemory = 108,
  kDumpNullPointerRead = 201,
  kDumpNullPointerWrite = 202,
};

// The watcher's entry points. `request` gets the reason, the exception
// information (or null), a narrow text (or null) and a number, and returns
// once the dump is written or the watcher gave up; `stop` ends the watcher
// (close flag: also close its mutex).
struct CrashDumpWatcher {
  void (*request)(DWORD reason, EXCEPTION_POINTERS* info, const char* text, ULONG_PTR number);
  void (*stop)(BOOL close);
};

// Publishes the watcher (null: none) and returns the one it replaces. The
// object must outlive every call of the two functions below that may see it.
const CrashDumpWatcher* InstallCrashDumpWatcher(const CrashDumpWatcher* watcher);

void RequestCrashDump(DWORD reason, EXCEPTION_POINTERS* info, const char* text, ULONG_PTR number);
inline void RequestCrashDump(DWORD reason, ULONG_PTR number) {
  RequestCrashDump(reason, nullptr, nullptr, number);
}

void StopCrashDumpWatcher(BOOL close = FALSE);
