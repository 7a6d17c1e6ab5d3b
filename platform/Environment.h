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
