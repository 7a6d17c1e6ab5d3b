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

namespace plat {
// Lets the process `processId` and its descendants trace this one (where
// the kernel allows tracing only by ancestors, as Yama's ptrace scope 1
// does): a dump writer started by this process attaches to it. FALSE where
// the kernel has no such rule (nothing to allow) or refuses.
BOOL AllowTracingBy(DWORD processId);
}  // namespace plat
