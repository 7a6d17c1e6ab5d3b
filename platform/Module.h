// Loaded modules (the executable and the shared objects it uses) under their
// Windows names. As on Windows, a module handle is the module's base address:
// the start of its lowest mapping.
#pragma once

#include "platform/WinTypes.h"

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `name` is an address inside a
// module and *module becomes that module's handle. Modules are never unloaded
// through these handles, so no reference is counted and none needs dropping.
// Looking a module up by name is not supported (ERROR_NOT_SUPPORTED). FALSE
// with ERROR_MOD_NOT_FOUND when the address lies in no module.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// The module's file path (the executable's for a null module), cut to
// size - 1 characters and always terminated. Returns the number of
// characters stored without the terminator; when the path was cut, returns
// size and sets ERROR_INSUFFICIENT_BUFFER. 0 on failure (last error set).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
