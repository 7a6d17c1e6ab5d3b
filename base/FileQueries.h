// Path, environment and file queries as plain values and wide strings, and
// conversions between FILETIME and Unix time. Failures throw WinApiError
// whose operation names the failed call ("GetFullPathName()").
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "platform/FileQuery.h"
#include "platform/WinTypes.h"

// Queries that grow their buffer until the answer fits.
basic_ncstring<WCHAR> GetFullPathNameT(LPCWSTR fileName);
basic_ncstring<WCHAR> GetLongPathNameT(LPCWSTR shortPath);
basic_ncstring<WCHAR> GetCurrentDirectoryT();
basic_ncstring<WCHAR> GetModuleFileNameT(HMODULE module);
basic_ncstring<WCHAR> GetWindowsDirectoryT();

// True and the value when the variable exists (also with an empty value),
// false when it does not; `value` must be empty on entry.
bool TryGetEnvironmentVariableT(LPCWSTR name, basic_ncstring<WCHAR>& value);

// The object's name (NtQueryObject, ObjectNameInformation); NtStatusError
// "NtQueryObject()" (STATUS_INVALID_HANDLE for a null or invalid handle
// value, STATUS_NOT_IMPLEMENTED when the system lacks the function).
basic_ncstring<WCHAR> NtQueryObjectT(HANDLE handle);
// NtQueryObjectT, then NtPathToWin32Path.
basic_ncstring<WCHAR> GetObjectNameByHandle(HANDLE handle);
// Turns an NT device path into a Win32 path: a network redirector's into
// "\\?\UNC\...", a drive's device into "\\?\X:...", a mounted volume's into
// its mount path; anything else gets the prefix "\\?\GLOBALROOT".
void NtPathToWin32Path(basic_ncstring<WCHAR>& path);

// The file's final path ("\\?\C:\dir\file"); when the system cannot tell
// it, the object's name.
basic_ncstring<WCHAR> GetFinalPathNameByHandleT(HANDLE file);

// File information by handle; WinApiError with the call and its class,
// e.g. "GetFileInformationByHandleEx(FileBasicInfo)".
void GetFileIdInfo(HANDLE file, FILE_ID_INFO& id);
void GetFileBasicInfo(HANDLE file, FILE_BASIC_INFO& info);
void SetFileBasicInfo(HANDLE file, const FILE_BASIC_INFO& info);
void GetFileStandardInfo(HANDLE file, FILE_STANDARD_INFO& info);
void GetFileAttributeTagInfo(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info);
void SetFileDispositionInfo(HANDLE file, bool deleteFile);
void SetFileEndOfFileInfo(HANDLE file, int64_t endOfFile);

// False for nanoseconds of 10^9 or more and for times beyond FILETIME.
bool UnixTimeToFileTime(uint64_t seconds, uint32_t nanoseconds, FILETIME& out);
// False for times before 1970.
bool FileTimeToUnixTime(uint64_t fileTime, int64_t& seconds, uint32_t* nanoseconds);
