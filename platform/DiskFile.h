// Opening files and directories by path: the part of CreateFileW (File.h)
// that is not a named pipe.
#pragma once

#include "platform/File.h"

namespace plat {

// CreateFileW's contract for paths (File.h); the template file has been
// checked already.
HANDLE OpenDiskFile(LPCWSTR name, DWORD access, DWORD shareMode, const SECURITY_ATTRIBUTES* attributes,
                    DWORD disposition, DWORD flagsAndAttributes);

}  // namespace plat
