// Free space, flags and mount points of volumes, from statvfs.
//
// Every mount of the file system is a volume; a path names the volume that
// holds it. Paths are Windows paths mapped through the drive table
// (PathMap.h), long forms ("\\?\C:\...") included; the path must exist.
#pragma once

#include "platform/WinTypes.h"

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_FILE_COMPRESSION 0x00000010
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_ENCRYPTION 0x00020000
#define FILE_READ_ONLY_VOLUME 0x00080000
#define FILE_SUPPORTS_HARD_LINKS 0x00400000

// The volume mount point that holds the path: the topmost folder above it
// (not above its drive's root) on the same file system, in the path's own
// form (long or not), ending with "\". Sizes as the other path queries: the
// characters stored, FALSE with ERROR_FILENAME_EXCED_RANGE when it does not
// fit.
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD size);

// DRIVE_REMOTE for network file systems (NFS, SMB), DRIVE_FIXED for others,
// DRIVE_NO_ROOT_DIR when the path does not exist.
UINT GetDriveTypeW(LPCWSTR rootPathName);

namespace plat {
// The same for the volume that holds an open file or folder (no mount point
// is looked for: the file's own file system answers).
UINT DriveTypeOfHandle(HANDLE file);
UINT DriveTypeOfFd(int fd);
// The file-system flags of the volume that holds an open descriptor; 0 when
// they cannot be read.
DWORD VolumeFlagsOfFd(int fd);
}  // namespace plat

// Sectors of 512 bytes in clusters of the file system's fragment size; the
// counts saturate at 0xFFFFFFFF.
BOOL GetDiskFreeSpaceW(LPCWSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters);
namespace plat {
// What statvfs says of the volume that holds a path besides its space
// (GetDiskFreeSpaceW and GetDiskFreeSpaceExW): its file (inode) counts in
// all, free, and free for this process's user; its id; whether it is
// mounted read-only or ignores set-user-ID and set-group-ID bits; the
// longest name it takes. A file system that keeps no file counts reports
// 0 for them, as statvfs does.
struct VolumeStatus {
  uint64_t files = 0;
  uint64_t freeFiles = 0;
  uint64_t availableFiles = 0;
  uint64_t id = 0;
  bool readOnly = false;
  bool noSetId = false;
  uint64_t nameMax = 0;
};
// GetDiskFreeSpaceW's and GetDiskFreeSpaceExW's figures in one.
struct DiskFree {
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  uint64_t availableToCaller = 0;
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
// The space (and, when status is given, the rest of what statvfs says) of
// the volume that holds an open file or folder: asked of the handle itself,
// so the answer is that of the file the handle holds, whatever a path to it
// leads to by now. A handle opened with no access (O_PATH) answers too.
BOOL GetVolumeSpaceByHandle(HANDLE file, DiskFree* space, VolumeStatus* status);
}  // namespace plat

// Free bytes for this process's user (what statvfs leaves to unprivileged
// users), total bytes, free bytes.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes);

// The file-system flags only (every other output must be null or of size
// 0): case-sensitive search, case-preserved and Unicode names, hard links,
// read-only for a volume mounted so, sparse files where the file system
// keeps holes and file compression where it compresses files on request
// (DeviceControl.h). No encryption is offered here.
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
BOOL GetVolumeInformationByHandleW(HANDLE file, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                                   LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                                   LPDWORD fileSystemFlags, LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
