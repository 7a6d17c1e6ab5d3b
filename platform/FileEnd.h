// Moving the file pointer of a disk file and cutting the file there.
//
// ReadFile and WriteFile without an OVERLAPPED go from the file pointer and
// move it; overlapped transfers carry their own offsets and leave it.
// SetEndOfFile makes the file end at it.
#pragma once

#include "platform/WinTypes.h"

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))

// The distance is the signed 32-bit distance, or with distanceHigh the
// 64-bit one made of both halves. Returns the low 32 bits of the new
// position (the high ones in *distanceHigh when given) and clears the last
// error, or INVALID_SET_FILE_POINTER with the last error set: a position
// before the start gives ERROR_NEGATIVE_SEEK and leaves the pointer; pipes
// and devices have no pointer (ERROR_INVALID_FUNCTION).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
// The same with a 64-bit distance; the new position goes to *newPosition
// when given.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
// Makes the file end at its file pointer.
BOOL SetEndOfFile(HANDLE file);
