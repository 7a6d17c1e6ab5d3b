// Console services under their Windows names.
//
// The process never has a console here: its standard handles are pipes,
// files or terminals reached as plain files. So the console code pages are
// 0 ("no console"), and the console read and write calls fail with
// ERROR_INVALID_HANDLE for every handle, as Windows answers for a handle
// that is not a console.
#pragma once

#include "platform/WinTypes.h"

UINT GetConsoleCP();
UINT GetConsoleOutputCP();

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD charsToWrite, LPDWORD charsWritten, LPVOID reserved);
BOOL ReadConsoleW(HANDLE console, LPVOID buffer, DWORD charsToRead, LPDWORD charsRead, LPVOID inputControl);
