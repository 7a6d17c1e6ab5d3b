// Moving the file pointer of a disk file and cutting the file there.
//
// Overlapped transfers on disk files carry their own offsets, so the file
// pointer only matters to SetEndOfFile, which makes the file end at it.
#pragma once

#include "platform/WinTypes.h"

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))

// Returns the low 32 bits of the new position (the high ones in *distanceHigh
// when given), or INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
// Makes the file end at its file pointer.
BOOL SetEndOfFile(HANDLE file);
