// Windows attributes and times of files, from what the file system keeps.
//
// The attribute word of a file is built from its status (statx) and its
// name:
//   - DIRECTORY for a directory;
//   - READONLY when the owner may not write (the owner's write bit);
//   - HIDDEN when the name begins with a dot (".profile");
//   - REPARSE_POINT for a symbolic link, whose reparse tag is
//     IO_REPARSE_TAG_SYMLINK; the link's target is not looked at, so a link
//     to a directory carries no DIRECTORY bit (nothing is followed to find
//     out what a link names);
//   - the other DOS bits that a client may set (SYSTEM, HIDDEN, ARCHIVE,
//     TEMPORARY, OFFLINE, NOT_CONTENT_INDEXED) are kept in the extended
//     attribute "user.kro.dosattrib" of regular files and directories,
//     where the file system allows user extended attributes; elsewhere
//     setting them fails with ERROR_NOT_SUPPORTED;
//   - SPARSE_FILE for a regular file that holds holes (fewer blocks than
//     its size);
//   - COMPRESSED for a regular file the file system compresses, and for a
//     directory whose new files and folders it compresses (the kernel's
//     per-file compression flag, DeviceControl.h);
//   - NORMAL when nothing else applies.
// The creation time is the one stored with the DOS bits when a client set
// it, else the file's birth time where the file system keeps one, else its
// last change of status.
#pragma once

#include "platform/WinTypes.h"

#include <sys/stat.h>

#include <string_view>

#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#endif
#ifndef FILE_ATTRIBUTE_TEMPORARY
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#endif
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

namespace plat {

// The DOS bits that live in the extended attribute.
constexpr DWORD kStoredDosBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What the extended attribute holds: the stored DOS bits and, when a client
// set one, the creation time (FILETIME ticks; 0 = none stored).
struct DosRecord {
  DWORD bits = 0;
  ULONGLONG creation = 0;
};

// The extended attribute of the file open on fd (any kind of descriptor,
// O_PATH included), or of `name` in the directory open on dirFd (not
// following a final symbolic link; the directory itself for a null or empty
// name). Absent or unreadable gives an empty record.
// pathOnly: fd is known to be an O_PATH descriptor (one call saved).
DosRecord ReadDosRecord(int fd, bool pathOnly = false);
DosRecord ReadDosRecordAt(int dirFd, const char* name);
// Writes the record (an empty one removes the attribute); false with the
// last error set (ERROR_NOT_SUPPORTED where the file system keeps no user
// extended attributes, or for a symbolic link).
bool WriteDosRecord(int fd, const DosRecord& record);

// FILETIME ticks of a statx time.
LONGLONG FileTimeOf(const struct statx_timestamp& t);

// The attribute word (see above) of a file with this status and name (the
// last element of its path; "" for a drive's root) and stored record.
DWORD AttributesOf(const struct statx& st, std::string_view name, const DosRecord& dos);
// The reparse tag that goes with the attributes: IO_REPARSE_TAG_SYMLINK
// for a symbolic link, else 0.
DWORD ReparseTagOf(const struct statx& st);
// The creation time (see above) in FILETIME ticks.
LONGLONG CreationTimeOf(const struct statx& st, const DosRecord& dos);

// The status that the attribute queries read.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// What the system keeps of a file that no Windows record holds: its type
// and permission bits as st_mode gives them (S_IFMT and 07777), its owner's
// user id and its group id. Callers that show files as the system has them
// ask for it beside the Windows records.
struct PosixStatus {
  DWORD mode = 0;
  DWORD uid = 0;
  DWORD gid = 0;
};
PosixStatus PosixStatusOf(const struct statx& st);

}  // namespace plat
