// File-system controls of an open file: its sparse and compressed state.
//
// A volume keeps holes in files where its file system does (ext4, XFS,
// Btrfs, F2FS, tmpfs, ZFS, bcachefs): every regular file there may hold
// holes, so making a file sparse changes nothing stored and is accepted;
// its attribute word shows SPARSE_FILE while it holds holes (fewer blocks
// than its size). Compression is the kernel's per-file compression flag
// (FS_COMPR_FL), offered where the file system compresses (Btrfs); the
// attribute word shows COMPRESSED while the flag is set. Elsewhere both
// controls fail with ERROR_INVALID_FUNCTION, as on a volume without the
// feature (see the volume flags, VolumeSpace.h).
#pragma once

#include "platform/Overlapped.h"
#include "platform/WinTypes.h"

#define FSCTL_SET_COMPRESSION 0x0009C040
#define FSCTL_SET_SPARSE 0x000900C4

#define COMPRESSION_FORMAT_NONE 0
#define COMPRESSION_FORMAT_DEFAULT 1

struct FILE_SET_SPARSE_BUFFER {
  BOOLEAN SetSparse;
};

// FSCTL_SET_SPARSE (no input, or a FILE_SET_SPARSE_BUFFER; clearing the
// state is refused with ERROR_NOT_SUPPORTED) on a regular file, and
// FSCTL_SET_COMPRESSION (a 16-bit format: NONE clears, any other sets) on a
// regular file or a folder. Both finish at once: `overlapped` must be null
// (ERROR_INVALID_PARAMETER). Other codes: ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);
