// Loading modules at run time: LoadLibraryExW / GetProcAddress /
// FreeLibrary over dlopen / dlsym / dlclose.
//
// A module handle is the module's base address, as with GetModuleHandleExW
// (Module.h); the system's own modules ("kernel32.dll", "ntdll.dll") are
// built in (ModuleSystem.h) and never unloaded.
//
// Where a module is looked for: a name with a path is taken as it stands
// through the drive table (PathMap.h: "C:\dir\x.dll" is "/dir/x.dll" by
// default; a relative one counts from the current directory); a bare name
// lies in the executable's folder. Nothing else is searched: no current directory, no
// PATH, no system folders. A name ending in ".dll" (any case) loads the file
// ending in ".so" instead.
//
// Errors: no such file, ERROR_MOD_NOT_FOUND (126); a file that is not a
// loadable module, ERROR_BAD_EXE_FORMAT (193); no such entry point,
// ERROR_PROC_NOT_FOUND (127).
#pragma once

#include <string>

#include "platform/WinTypes.h"

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

// An entry point, to be cast to its real type. Windows declares it as
// returning INT_PTR; here it returns nothing, because GCC accepts a cast
// from void (*)() to any function type without a -Wcast-function-type
// warning, and callers only ever cast it.
typedef void(WINAPI* FARPROC)();

// The file a module's path loads: one ending in ".dll" (any case) the file
// of the same stem ending in ".so", any other itself.
std::string LoadedModuleFile(std::string path);

// hFile must be null. LOAD_WITH_ALTERED_SEARCH_PATH changes nothing here
// (there is no search). LOAD_LIBRARY_AS_DATAFILE maps the file read-only
// without running or loading anything (an ELF object only, else
// ERROR_BAD_EXE_FORMAT); its handle has the low bit set, finds no entry
// point and is released with FreeLibrary. The other flags fail with
// ERROR_NOT_SUPPORTED.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR fileName);
// A module that is loaded already, by name; null is the executable.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// By name only (ordinals fail with ERROR_PROC_NOT_FOUND); only the module's
// own exports are found, never those of the libraries it uses. A null
// module fails with ERROR_MOD_NOT_FOUND (a failed load leaves a null
// handle; it must not resolve names from the rest of the process).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Drops one load; the module is unloaded after the last.
BOOL FreeLibrary(HMODULE module);

// The module's full path in Windows form ("C:\dir\file"); a null module is
// the executable (/proc/self/exe). Cut to size - 1 characters and always
// terminated; when cut, returns size with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
