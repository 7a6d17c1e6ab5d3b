// Debugger queries under their Windows names.
#pragma once

#include "platform/WinTypes.h"

// TRUE while a tracer (debugger) is attached: TracerPid in
// /proc/self/status is not 0.
BOOL IsDebuggerPresent();

// Breaks into an attached debugger (SIGTRAP). Without a debugger it does
// nothing: on Linux an unhandled SIGTRAP would end the process, which a
// Windows DebugBreak without a debugger would hand to the crash handling
// instead; the callers only break when a debugger is present anyway.
void DebugBreak();
