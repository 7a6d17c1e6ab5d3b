// Path and folder queries under their Windows names.
//
// Paths are given and returned in Windows form ("C:\dir\file"), mapped to
// the file system by the drive table (PathMap.h); by default drive C: is
// its root. Every query that fills a buffer returns
// the number of characters stored without the terminator, or, when the
// buffer is too small, the size needed including the terminator (nothing
// is stored then); 0 with the last error on failure.
#pragma once

#include "platform/FileAttrs.h"
#include "platform/WinTypes.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

// The system's folder is the executable's: the modules the process may load
// lie there (ModuleLoader.h), and the names of the system's own modules
// ("kernel32.dll") resolve to the built-in ones in it as anywhere. In
// Windows form through the drive table; ERROR_PATH_NOT_FOUND when no drive
// holds it.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
// The same folder: there is no separate system tree here.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

// ERROR_PATH_NOT_FOUND when no drive of the drive table holds the current
// directory.
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);

// The absolute form of a path: relative to the current directory, with "."
// and ".." resolved, "/" turned into "\". The file need not exist.
// filePart, when given, points at the last element in the buffer (null when
// the path ends in a separator).
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart);

// There are no short names here: the long form of an existing path is the
// path itself; ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) when it does
// not exist.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR buffer, DWORD size);

// --- information about an open file -------------------------------------------

#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#endif

#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24L
#endif

enum FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
  FileEndOfFileInfo = 6,
  FileAttributeTagInfo = 9,
  FileIdInfo = 18,
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};
struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
};
// Rename by handle: the new name is a whole Windows path (RootDirectory
// must be null), FileNameLength its bytes.
struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
static_assert(offsetof(FILE_RENAME_INFO, FileName) == 20);
struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};
struct FILE_END_OF_FILE_INFO {
  LARGE_INTEGER EndOfFile;
};
struct FILE_ID_128 {
  BYTE Identifier[16];
};
struct FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40 && sizeof(FILE_STANDARD_INFO) == 24 && sizeof(FILE_ID_INFO) == 24);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

// Attributes and the creation time as FileAttrs.h builds them (DIRECTORY,
// READONLY from the owner's write bit, HIDDEN for a name with a leading
// dot, REPARSE_POINT with IO_REPARSE_TAG_SYMLINK for a symbolic link opened
// as itself, the stored DOS bits); the volume serial number is the file system's device
// number and the file index its inode number. The size a class needs
// exactly; a smaller buffer fails with ERROR_BAD_LENGTH, a class not listed
// with ERROR_INVALID_PARAMETER.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

namespace plat {
// GetFileInformationByHandle and, where basic is not null, the
// FileBasicInfo class of GetFileInformationByHandleEx from one look at the
// file (a status, its name, its stored record); where posix is not null,
// also the file's mode, owner and group (FileAttrs.h).
BOOL QueryFileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION* info, FILE_BASIC_INFO* basic,
                          PosixStatus* posix = nullptr);
// The same from what was read of a file: its status, its name (the last
// element of its path) and its stored record.
void InformationOf(const struct statx& st, std::string_view name, const DosRecord& dos,
                   BY_HANDLE_FILE_INFORMATION* info, FILE_BASIC_INFO* basic);
// The text a symbolic link holds, as it holds it ("/"-separated, relative
// or absolute), for a handle that FILE_FLAG_OPEN_REPARSE_POINT opened as
// the link itself; FALSE with ERROR_NOT_A_REPARSE_POINT for a handle that
// names no link. Bytes of the text that are not UTF-8 are kept as units
// 0xDC00 + byte (never replaced, which would name another file): such a
// text is no IsSystemText.
BOOL GetSymbolicLinkText(HANDLE link, std::u16string* text);
}  // namespace plat

namespace plat {
// Sets the permission bits of the open file to mode & 07777 (chmod), the
// set-user-ID, set-group-ID and sticky bits included; any handle of the
// file serves, one for its information only too. A symbolic link opened as
// itself has no bits of its own here: ERROR_NOT_SUPPORTED. Other failures
// as the system reports them (ERROR_ACCESS_DENIED for a file of another
// user).
BOOL SetFileMode(HANDLE file, DWORD mode);
}  // namespace plat

// FileBasicInfo: the access and write times (0 leaves a time unchanged),
// the creation time (kept with the DOS bits, FileAttrs.h), READONLY (the
// write permissions) and the stored DOS bits (an attribute word that is
// not 0 replaces them; DIRECTORY and REPARSE_POINT may be passed for what
// the file is; HIDDEN of a name with a leading dot stays). The change time
// cannot be set here, nor can -1 ("stop updating") or other attributes: a
// request for any of them fails with ERROR_NOT_SUPPORTED and changes
// nothing; so does a creation time or DOS bit where the file system keeps
// no user extended attributes. FileRenameInfo: the rename by handle of
// plat::RenameOpenFile (NameOps.h). FileEndOfFileInfo: the file's size. FileDispositionInfo: TRUE
// marks the file for deletion when its last handle closes (a directory must
// be empty, else ERROR_DIR_NOT_EMPTY), FALSE takes the mark back. The file
// goes under the name it has then, and only if that name still leads to it.
// Other opens of a marked file are not refused here.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);

#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4

// The path of the open file, "\\?\C:\dir\file" (VOLUME_NAME_DOS; the other
// volume forms fail with ERROR_NOT_SUPPORTED). Sizes as above.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags);
