// A path on a remote SFTP server as the mount's checks read it, with no
// request sent: one rule for the names of a path, one for composing a
// link's text onto its folder and one for comparing, used alike for the
// path a request names, the server's REALPATH answer, the root path and
// a link's text.
//
// Names: a path's names are what lies between "/"; "\" and every other
// unit are bytes of a name (the server's file system serves every name
// Linux allows as itself). Empty names ("//", a trailing "/") and "."
// name nothing; ".." is kept as a name (only Compose walks it).
// Comparing: name by name, unit by unit. Letter case and trailing dots or
// spaces are parts of a name: a server that answers "A" for "a" (in any
// script), or "a" for "a.", has answered another name, and a check that
// needs the two to be one refuses. Text that is no UTF-8 (half a
// surrogate pair: the client keeps bytes that were no UTF-8 escaped so,
// never replaced; U+0000) is refused by every comparison: a doubt refuses.
// U+FFFD is a character of a name like any other (no decoder on the way
// puts it in place of bytes).
#pragma once

#include <vector>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

namespace KroSftpPath {

using Names = std::vector<SeqPtr<WCHAR>>;

// Whether every unit is UTF-16 text that came from UTF-8: no half of a
// surrogate pair, no U+0000.
bool IsText(SeqPtr<WCHAR> path);

// A path from the top of the server: "/..." (or a drive's "X:/..." on a
// server that answers so; "X:\..." is the name "X:\..." and no drive).
bool IsAbsolute(SeqPtr<WCHAR> path);

// Whether a link's text starts from the top: "/" alone, as the server's
// file system reads it ("C:/x" is the name "C:" and below it, as the
// mount's READLINK and SYMLINK read it too).
bool FromTop(SeqPtr<WCHAR> text);

// The names of the path ("/" alone separates; empty names and "." left
// out; ".." kept). False where the path is no text.
bool Split(SeqPtr<WCHAR> path, Names& names);

// Whether one of the names is "..".
bool Climbs(const Names& names);

// The folder of a path as written: the text before its last "/" ("" for
// a path without one).
SeqPtr<WCHAR> FolderOf(SeqPtr<WCHAR> path);

// `text` read from `folder` (an absolute path): text itself where it
// starts from the top (FromTop), else the folder's names followed by
// text's; ".." takes back
// the name before it (above the top it stays at the top). The names
// only, as a server without links would resolve them. False where either
// is no text or folder is not absolute.
bool Compose(SeqPtr<WCHAR> folder, SeqPtr<WCHAR> text, Names& out);

// Whether two absolute paths name the same: beginning alike ("/" or a
// drive), the same names in the same order, equal unit by unit. False
// where either is no text or climbs.
bool Same(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b);
bool Same(const Names& a, const Names& b);

// Whether `path` (a server's resolution, absolute) is `root` itself or
// below it: root's names are the first ones of path's. False where either
// is no text, is not absolute, or climbs (a resolution with ".." is none).
bool Within(SeqPtr<WCHAR> root, SeqPtr<WCHAR> path);

// The names of `path` below `root` (path split, root's names cut off the
// front): false where path is not Within root.
bool Below(SeqPtr<WCHAR> root, SeqPtr<WCHAR> path, Names& below);

}  // namespace KroSftpPath
