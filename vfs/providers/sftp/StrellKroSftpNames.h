// Paths that a remote SFTP server hands back (the target of a symbolic
// link) seen from the mount: a path inside the mount's root path becomes
// the mount-relative path, anything else is refused.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

namespace KroSftpNames {

// rootPath empty: every path is the mount's own (an empty one is "/").
// Otherwise the path must be the root path itself or continue it with "/"
// (exact characters, case counts); the root path is cut off the front.
// False for a path outside; kroPath is then left empty.
bool ToKroPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> remotePath, basic_ncstring<WCHAR>& kroPath);

}  // namespace KroSftpNames
