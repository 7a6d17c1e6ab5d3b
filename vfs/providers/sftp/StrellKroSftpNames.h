// Paths that a remote SFTP server hands back (the target of a symbolic
// link) seen from the mount: a path inside the mount's root path becomes
// the mount-relative path, anything else is refused; a relative link text
// is kept as it is when, read from the link's folder, it stays inside.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

namespace KroSftpNames {

// rootPath empty: every path is the mount's own (an empty one is "/").
// Otherwise the path must be the root path itself or continue it with "/"
// (exact characters, case counts); the root path is cut off the front.
// False for a path outside; kroPath is then left empty.
bool ToKroPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> remotePath, basic_ncstring<WCHAR>& kroPath);

// Whether a link's text, read from a folder depth folders below the
// mount's root, stays beneath it by its shape (platform/LinkText.h): ".."
// only as leading steps, no more than depth, then names without "..".
bool WalkStaysBeneath(SeqPtr<WCHAR> text, int64_t depth);

// How many folders lie between the mount's root and the folder of the
// mount path kroPath ("/a/link": 1, "/link": 0).
int64_t FolderDepth(SeqPtr<WCHAR> kroPath);

// Links that stand at the top of most Unix servers (the process's own
// entry in /proc, and the folders a merged /usr leaves as links). A
// session asks for their READLINK and REALPATH once, beside its root
// path's REALPATH: where the text, composed onto the link's folder, is
// exactly the REALPATH answer, the server has proven that it resolves
// links before any client's path needed it (StrellKroSftpServerWays).
inline constexpr const char16_t* kKnownLinks[] = {u"/proc/self", u"/bin", u"/lib"};

}  // namespace KroSftpNames
