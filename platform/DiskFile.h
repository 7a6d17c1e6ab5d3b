// Opening files and directories by path: the part of CreateFileW (File.h)
// that is not a named pipe.
#pragma once

#include "platform/File.h"

#include <sys/types.h>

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

}  // namespace plat
