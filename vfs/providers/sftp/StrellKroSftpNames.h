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

// Whether a name from the server's listing may stand in the mount's
// listing: the rule of a local listing (a name a path can address: not
// empty, no control character, no separator or wildcard, not dots alone),
// and whole UTF-16. Any other name could name another file ("..", "a/b",
// "/abs") or break a record the name is written into (a newline).
bool IsListableName(SeqPtr<WCHAR> name);

// A name from the server's listing as a log shows it: the bytes that were
// no UTF-8 (kept by the client as the units U+DC80 to U+DCFF) as "\xHH",
// everything else as it is.
basic_ncstring<WCHAR> ShownName(SeqPtr<WCHAR> name);

}  // namespace KroSftpNames
