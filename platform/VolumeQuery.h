// Drives and volumes under their Windows names.
//
// This system has one drive, C:, the root of the file system, on one
// volume. Its device is "\Device\HarddiskVolume1" and its volume name
// "\\?\Volume{...}\" (a fixed GUID). Other drive letters name nothing.
#pragma once

#include "platform/WinTypes.h"

// "C:\" and the closing empty string: 4 characters stored (without the
// last terminator); the size needed when the buffer is too small.
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);

// The device of "C:" or of the volume name without "\\?\" and without its
// trailing backslash, as a list closed by an empty string; returns the
// characters stored. ERROR_FILE_NOT_FOUND for other names,
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max);

// Volume enumeration: the one volume, then ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size);
BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size);
BOOL FindVolumeClose(HANDLE find);

// The mount paths of a volume ("C:\" for the one volume) as a list closed
// by an empty string; ERROR_MORE_DATA with the size needed in *returned.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size, LPDWORD returned);

namespace plat {
// The device path that stands for the root ("\Device\HarddiskVolume1").
const char16_t* RootDevicePath();
}  // namespace plat
