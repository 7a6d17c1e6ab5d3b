// The thread's last error (Win32 codes) and the one table that maps errno
// values onto them.
#pragma once

#include "platform/WinError.h"

DWORD GetLastError();
void SetLastError(DWORD code);

// Win32 code for an errno value; ERROR_GEN_FAILURE for values without one.
DWORD Win32FromErrno(int err);

// SetLastError(Win32FromErrno(err)).
void SetLastErrorFromErrno(int err);
