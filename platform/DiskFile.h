// Opening files and directories by path: the part of CreateFileW (File.h)
// that is not a named pipe, and the same beneath an open directory.
#pragma once

#include "platform/File.h"
#include "platform/FileQuery.h"

#include <sys/types.h>

#include <string_view>

// Access rights beyond GENERIC_READ / GENERIC_WRITE (winnt.h values).
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001  // the same bit, for directories
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#ifndef DELETE
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define WRITE_DAC 0x00040000
#define WRITE_OWNER 0x00080000
#define SYNCHRONIZE 0x00100000
#endif
#define ACCESS_SYSTEM_SECURITY 0x01000000
#define MAXIMUM_ALLOWED 0x02000000
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000

namespace plat {

// What CreateFileW leaves to its defaults.
struct DiskOpenOptions {
  // The permissions of a file the call creates (FILE_ATTRIBUTE_READONLY
  // takes the write bits away; the umask applies). The process's own files
  // (logs, keys, stores) are its user's alone; a caller that creates files
  // for somebody else passes the permissions meant for them.
  mode_t createMode = 0600;
  // Open FIFOs, sockets and device nodes as well (PathMap.h, kOpenAnyType);
  // by default only regular files and directories open.
  bool anyType = false;
};

// CreateFileW's contract for paths (File.h); the template file has been
// checked already.
HANDLE OpenDiskFile(LPCWSTR name, DWORD access, DWORD shareMode, const SECURITY_ATTRIBUTES* attributes,
                    DWORD disposition, DWORD flagsAndAttributes, const DiskOpenOptions& options = {});

// The same contract for a path relative to an open directory ("a\b", "/"
// or "\" separated; "" or "." is the directory itself): resolved beneath
// that directory whatever the drive table says, so neither "..", nor a
// symbolic link, nor an absolute path leads out of it (ERROR_ACCESS_DENIED
// for a link that would; ".." is taken by name and stops at the
// directory). The handle must name a directory.
HANDLE OpenDiskFileBeneath(HANDLE directory, LPCWSTR relative, DWORD access, DWORD shareMode,
                           const SECURITY_ATTRIBUTES* attributes, DWORD disposition, DWORD flagsAndAttributes,
                           const DiskOpenOptions& options = {});
// The same with the relative path as a view (no terminator needed).
HANDLE OpenDiskFileBeneath(HANDLE directory, std::u16string_view relative, DWORD access, DWORD shareMode,
                           const SECURITY_ATTRIBUTES* attributes, DWORD disposition, DWORD flagsAndAttributes,
                           const DiskOpenOptions& options = {});

// Information about a file named beneath an open directory (as
// OpenDiskFileBeneath resolves the path), read by its name without opening
// it: what GetFileInformationByHandle, FileBasicInfo and
// FileAttributeTagInfo of a handle opened for its attributes alone would
// give. Done when answered; Failed when the name or its folder does not
// exist (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND as the open reports
// them); OpenIt, reporting nothing, where only an open of the path gives
// the answer: a final symbolic link to follow (openLink false: the target
// is wanted), a file neither regular nor a directory (nor a link opened as
// itself), the directory itself, any other failure.
enum class ByName { Done, Failed, OpenIt };
// posix, where not null, receives the file's mode, owner and group.
ByName QueryInformationBeneath(HANDLE directory, LPCWSTR relative, bool openLink, BY_HANDLE_FILE_INFORMATION* info,
                               FILE_BASIC_INFO* basic, FILE_ATTRIBUTE_TAG_INFO* tag, PosixStatus* posix = nullptr);

// The drive type (DRIVE_*, VolumeSpace.h) of a folder beneath an open
// directory ("" for the directory itself), the folder found as
// OpenDiskFileBeneath finds it; DRIVE_UNKNOWN when it cannot be opened.
UINT DriveTypeBeneath(HANDLE directory, LPCWSTR relativeFolder);

// A new handle to the very file an open handle names (by its descriptor,
// not its name, so a rename meanwhile does not matter), with its own
// access, share mode and flags: FILE_FLAG_OVERLAPPED, NO_BUFFERING,
// WRITE_THROUGH, DELETE_ON_CLOSE, BACKUP_SEMANTICS (needed for a
// directory) and OPEN_REPARSE_POINT. Share modes are checked against the
// file's other handles, this one included. INVALID_HANDLE_VALUE on failure.
HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD shareMode, DWORD flags);

// The size of a regular file when the open that made this handle looked at
// it (after any cut the open made), without asking the system again: what
// GetFileSizeEx gave at that moment. FALSE (ERROR_INVALID_PARAMETER) where
// the open did not look, or for a handle of another kind.
BOOL GetFileSizeAtOpen(HANDLE file, LONGLONG* size);

// Makes one folder (mode 0700 less the umask) beneath its drive's root,
// its parent resolved as opens are; FALSE with ERROR_ALREADY_EXISTS when
// the name exists, ERROR_PATH_NOT_FOUND when the parent does not.
BOOL CreateFolder(LPCWSTR path);

// Share modes. Linux enforces none, so the layer keeps its own table of the
// files its handles have open for data or delete, keyed by device and
// inode, and refuses (ERROR_SHARING_VIOLATION) an open whose access the
// other handles do not share, or whose share mode excludes what they hold.
// Opens for attributes only take part in nothing. Processes other than this
// one are not seen.
// Registers an open; 0 when none was needed, else an id for ReleaseShare.
// False with the id untouched on a violation.
bool RegisterShare(dev_t dev, ino_t ino, DWORD access, DWORD shareMode, uint64_t* id);
void ReleaseShare(uint64_t id);

}  // namespace plat
