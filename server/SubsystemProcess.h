// The process entry: start-up checks, the guards around the program body and
// the way the run's end becomes the exit code.
//
// The SSH server starts this process with the command line
//
//     TssSubsys <control pipe handle, hex>[ -strellDebug=<trace level, hex>]
//
// and its three standard handles on pipes of its own. Anything else is
// refused with one line on standard error and the exit code 100; nothing
// but that line and the final error record (KroServer.h) is ever written by
// this layer.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// Exit codes decided by the entry.
enum : unsigned {
  kExitNotStartedByServer = 100,
  kExitOutOfMemory = 101,
  kExitNarrowToWide = 102,
};

// The refusal, written to standard error as it stands (61 bytes).
inline constexpr char kNotStartedByServerText[] = "This program should only be called from Tarvane SSH Server.\r\n";

// What the command line says.
struct SubsystemCommandLine {
  // The control pipe's handle: the 32 bits read, sign-extended.
  HANDLE controlPipe = nullptr;
  // 0: no trace file; otherwise the trace mask.
  uint32_t traceLevel = 0;
};

// Checks the whole command line; false when it is not the server's. The
// handle and the level are read in base 16, saturating at 0xFFFFFFFF (the
// digit that reaches the limit is the last one read, so any digit after it
// makes the line invalid).
bool ParseSubsystemCommandLine(SeqPtr<WCHAR> line, SubsystemCommandLine& out);

// The control pipe's handle as the command line gave it (null before the
// body has checked the line).
HANDLE SubsystemControlPipe();

// A UTC time broken into its fields.
struct UtcStamp {
  unsigned year, month, day, hour, minute, second, millisecond;
};
UtcStamp CurrentUtcStamp();

// The trace file's path: the executable's folder, its file name cut before
// the first ".", "-YYYYMMDD-HHMMSS-mmm.txt".
ncwstring MakeTraceFilePath(SeqPtr<WCHAR> executablePath, const UtcStamp& t);

// Writes the refusal to standard error with one write; the result is not
// looked at.
void ReportNotStartedByServer();

// Makes the calling thread's owner, group and DACL the security of every
// thread the process starts from now on. WinApiError "GetSecurityInfo()".
void SetDefaultSecurityDescriptor();

// The program body: checks, application object, run, exit code.
unsigned RunSubsystemProcess();

// The guards around a body: crash-dump watcher, structured-exception
// translator, pure-call and terminate handlers.
int RunMainGuarded(unsigned (*body)());
