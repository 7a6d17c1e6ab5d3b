// Directory listings under their Windows names: NtQueryDirectoryFile with
// FileBothDirectoryInformation, over getdents64 and statx, and the drive
// mask of the drive table.
#pragma once

#include "platform/FileAttrs.h"
#include "platform/NtEntry.h"
#include "platform/WinTypes.h"

#ifndef STATUS_NO_MORE_FILES
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#endif
#ifndef STATUS_NO_SUCH_FILE
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#endif

enum FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileBothDirectoryInformation = 3,
  // This layer's own: FILE_BOTH_DIR_POSIX_INFORMATION entries (below).
  FileBothDirectoryPosixInformation = 0x7001,
};

// One entry of a FileBothDirectoryInformation answer. Entries follow one
// another at 8-byte boundaries; NextEntryOffset is 0 on the last one.
struct FILE_BOTH_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
  ULONG EaSize;          // the reparse tag of a reparse point
  CHAR ShortNameLength;
  WCHAR ShortName[12];
  WCHAR FileName[1];
};
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, EaSize) == 64);
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);

// One entry of a FileBothDirectoryPosixInformation answer: the fields of a
// FILE_BOTH_DIR_INFORMATION entry up to its name, at the same offsets (read
// them through that record), then the entry's mode, owner and group
// (plat::PosixStatus), its number of links and its size as the system
// gives them (a folder's too, where EndOfFile says 0), then the name. For
// callers that show files as the system keeps them. This class also marks
// each name no Windows path can address by an entry with no name and Mode
// 0 (no kind), so that the caller can count what it leaves out.
struct FILE_BOTH_DIR_POSIX_INFORMATION {
  unsigned char Both[offsetof(FILE_BOTH_DIR_INFORMATION, FileName)];
  ULONG Mode;  // S_IFMT and 07777
  ULONG Uid;
  ULONG Gid;
  ULONG NumberOfLinks;
  ULONGLONG Size;
  WCHAR FileName[1];
};
static_assert(offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode) == 96);
static_assert(offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, NumberOfLinks) == 108);
static_assert(offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Size) == 112);
static_assert(offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, FileName) == 120);

typedef void (*PIO_APC_ROUTINE)(PVOID context, PIO_STATUS_BLOCK status, ULONG reserved);

// Lists the directory open on `file` (opened for listing: with read or
// list-directory access) from where the previous call stopped, or from the
// start with restartScan. Fills the buffer with as many whole entries as
// fit and reports their bytes in status->Information, in the order the file
// system keeps them ("." and ".." among them). Each name is given in its
// Windows form (NameMap.h: "a?b" as "a<U+F03F>b"); names that have none
// (plat::CanCarryName: bytes that are no UTF-8, an image already in
// the name) are left out (FileBothDirectoryPosixInformation marks them
// instead, see there). Attributes and times as
// FileAttrs.h says; entries have no short name and no file index.
// FileBothDirectoryPosixInformation gives the same entries with their mode,
// owner, group, number of links and size.
// Results: STATUS_SUCCESS; STATUS_NO_MORE_FILES when nothing is left;
// STATUS_BUFFER_OVERFLOW when not even the next entry fits (nothing is
// consumed); STATUS_INFO_LENGTH_MISMATCH for a buffer below the fixed part
// of one entry; STATUS_INVALID_INFO_CLASS for other classes;
// STATUS_NOT_SUPPORTED for an event, an APC or a file-name filter (the
// call completes synchronously and filters nothing); STATUS_INVALID_HANDLE;
// STATUS_ACCESS_DENIED for a descriptor that cannot be read as a
// directory; other failures as the system reports them.
NTSTATUS NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                              PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                              FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                              UNICODE_STRING* fileName, BOOLEAN restartScan);

// Bit n set for each drive letter of the drive table ('A' + n); 0 with
// ERROR_INVALID_DRIVE for a malformed table.
DWORD GetLogicalDrives();
