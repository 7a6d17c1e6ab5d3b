// Named data streams of a file, whole-file advisory locks between
// processes, file copies and the temporary folder.
//
// A named stream ("C:\dir\file:Zone.Identifier") lives in the file's
// extended attribute "user.DosStream.<name>:$DATA"; it can be read whole
// and deleted. A file without the attribute, or a file system without user
// attributes, has no such stream (ERROR_FILE_NOT_FOUND).
//
// Share modes bind this process only; code that must keep other processes
// out of a file while it reads or rewrites it takes an advisory lock of
// its own on the open handle: shared for readers that keep writers out,
// exclusive for a writer. The lock is never waited for: a conflict answers
// ERROR_SHARING_VIOLATION at once, like a sharing conflict between opens.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

// The stream part of "path:name" when the last name of the path holds a
// ':' (after a drive's "C:"); false otherwise.
bool SplitStreamPath(LPCWSTR path, std::u16string* file, std::u16string* stream);

// The whole content of the stream "path:name". ERROR_FILE_NOT_FOUND when
// the file has no such stream, the file's own errors otherwise.
BOOL ReadFileStream(LPCWSTR streamPath, std::vector<unsigned char>* content);
// Removes the stream "path:name" (ERROR_FILE_NOT_FOUND when it is not
// there).
BOOL DeleteFileStream(LPCWSTR streamPath);

// An advisory lock over the whole file of an open disk handle, shared or
// exclusive, without waiting (ERROR_SHARING_VIOLATION on conflict). It goes
// with the handle's last close.
BOOL LockWholeFile(HANDLE file, bool exclusive);
// Whether the path still names the file the handle has open (false when it
// was replaced or removed meanwhile).
bool PathNamesOpenFile(HANDLE file, LPCWSTR path);
// Gives `to` the permission bits and the user extended attributes of
// `from` (both open disk handles).
BOOL CopyFileMetadata(HANDLE from, HANDLE to);

}  // namespace plat

// Copies a regular file with its permission bits and user extended
// attributes; with failIfExists an existing target fails with
// ERROR_FILE_EXISTS. The copy is made under a temporary name and renamed
// into place, so a reader never sees part of it.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);

// The folder for temporary files, with a trailing separator: TMP, else
// TEMP, else the system's (/tmp), in Windows form. Returns the length
// without the terminator, or the size needed when the buffer is too small;
// 0 with the error when the folder has no Windows form.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
