// Debugger output, report formatting and the channel of fatal reports.
//
// The process's standard output and standard error carry framed messages to
// the SSH server, so nothing here ever writes to them. Debugger output and
// fatal reports go to syslog (ident "KroServer64"); fatal reports also go to
// a sink that the trace file installs once it exists.
#pragma once

#include "platform/WinTypes.h"

#include <cstdarg>

// Sends the text to syslog at debug level.
void OutputDebugStringA(LPCSTR text);

// Formats into a buffer of at most 1024 bytes, as the Windows function does:
// conversions %c %d %i %u %x %X %s and %%, with the flags '-' and '0', a
// width and a precision; an 'l' size prefix is accepted (these integers are
// 32 bits either way). The output is cut at 1023 characters and always ends
// with a terminating zero. Returns the number of characters stored, without
// the terminator. Needs no heap and no locks, so it may run in a fault
// handler.
int wsprintfA(LPSTR buffer, LPCSTR format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);

// Where fatal reports go besides syslog. The sink gets the report text (zero
// terminated) and must not allocate more than it has to: it runs on the way
// out of a failing process, possibly out of memory.
typedef void (*FatalReportSink)(LPCSTR text);

// Installs the sink (null removes it) and returns the previous one; safe to
// call on any thread at any time.
FatalReportSink SetFatalReportSink(FatalReportSink sink);

// Emits a fatal report: syslog at critical level, then the installed sink.
// Never writes to the standard handles.
void WriteFatalReport(LPCSTR text);
