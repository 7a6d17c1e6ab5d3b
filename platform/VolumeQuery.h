// Drives and volumes under their Windows names, from the drive table.
//
// Each drive of the drive table (PathMap.h) is one volume. The drive listed
// N-th (from 1) has the device "\Device\HarddiskVolumeN" and the volume
// name "\\?\Volume{6b726f00-0000-0000-0000-NNNNNNNNNNNN}\" (N in 12
// hexadecimal digits). Letters that the table lacks name nothing.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <string_view>

// "C:\", "D:\", ... in letter order, each with its terminator, and the
// closing empty string: returns the characters stored without the last
// terminator; the size needed (with it) when the buffer is too small.
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);

// The device of a drive ("C:") or of a volume name without "\\?\" and
// without its trailing backslash, as a list closed by an empty string;
// returns the characters stored. ERROR_FILE_NOT_FOUND for other names,
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max);

// Volume enumeration over the drive table as it stood at FindFirstVolumeW:
// the first volume and a handle (INVALID_HANDLE_VALUE with
// ERROR_NO_MORE_FILES when the table is empty), then one volume per call,
// then ERROR_NO_MORE_FILES. A buffer too small for a name gives
// ERROR_FILENAME_EXCED_RANGE. FindVolumeClose closes the handle.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size);
BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size);
BOOL FindVolumeClose(HANDLE find);

// The mount path of a volume ("D:\") as a list closed by an empty string;
// ERROR_MORE_DATA with the size needed in *returned; ERROR_INVALID_NAME for
// a name that is no volume's.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD size, LPDWORD returned);

namespace plat {
// The NT path of an absolute POSIX path: its drive's device followed by the
// path below the drive's root ("\Device\HarddiskVolume2\dir\file"); false
// when no drive holds it.
bool NtPathOf(std::string_view posixPath, std::u16string* ntPath);
}  // namespace plat
