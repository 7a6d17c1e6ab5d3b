// Process and thread identities under their Windows names.
#pragma once

#include "platform/WinTypes.h"

// The process id (getpid).
DWORD GetCurrentProcessId();

// The kernel's id of the calling thread (gettid): unique in the system while
// the thread lives, and the id that tools such as ps and gdb show.
DWORD GetCurrentThreadId();
