// Environment variables under their Windows name. Values are the process's
// environment (UTF-8) read as UTF-16.
#pragma once

#include "platform/WinTypes.h"

// The variable's value: its length without the terminator when it fits in
// size characters (terminator included), else the size it needs (terminator
// included) and the buffer untouched. 0 with ERROR_ENVVAR_NOT_FOUND when the
// variable does not exist; an existing empty variable gives 0 with
// ERROR_SUCCESS once the buffer holds its terminator.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// Sets the variable to value, or removes it when value is null; children
// started afterwards inherit the new environment. The old value's bytes are
// wiped where they lie (the process's own copy of a secret setting must not
// stay readable in its environment block). Nonzero on success; a name that
// is empty or holds "=" fails with ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
