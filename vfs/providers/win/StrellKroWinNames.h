// Helpers shared by the local provider's handler files for listing,
// create/remove, rename, links, stat, setstat and ACLs: the name calls of
// the platform on the provider's long paths, bounded by the mount's root
// handle in root directory mode and by the drive table in the drive view.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "fsproto/KroEnums.h"
#include "platform/WinTypes.h"

class QtKroAttrs;
class StrellKroWin;

namespace krowin {

using W = SeqPtr<WCHAR>;

constexpr uint32_t St(KroStatusCode c) { return static_cast<uint32_t>(c); }

// The attribute bits a client may set on a file (read-only, hidden, system,
// archive and the other plain bits).
constexpr uint32_t kSettableAttributes = 0x31A7;

// The attribute word a request's bits make of `word`: read-only, system,
// hidden and archive set or cleared where marked valid.
uint32_t ApplyBits(uint32_t word, uint32_t bits, uint32_t valid);

// The settable part of an attribute word, FILE_ATTRIBUTE_NORMAL when empty.
uint32_t SettablePart(uint32_t word);

// The permission bits of a file or folder created for a client: those it
// sent (file type and set-id bits dropped), else `unasked` (0666 for files,
// 0777 for folders); the umask applies on top, so nothing is made wider
// than the client asked.
uint32_t ClientCreateMode(const QtKroAttrs* attrs, uint32_t unasked);

// Each returns as its Windows namesake does (FALSE, or
// INVALID_FILE_ATTRIBUTES, with the last error); a long path outside the
// mount's root fails with ERROR_ACCESS_DENIED.
// A new folder gets `mode` (less the umask).
BOOL CreateDirectory(const StrellKroWin& w, W longPath, mode_t mode = 0777);
BOOL RemoveDirectory(const StrellKroWin& w, W longPath);
BOOL DeleteFile(const StrellKroWin& w, W longPath);
BOOL MoveFile(const StrellKroWin& w, W oldLong, W newLong, DWORD moveFlags);
// With `text` not empty (a relative text that stays inside the mount) the
// link holds that text as the client wrote it.
BOOL CreateSymbolicLink(const StrellKroWin& w, W linkLong, W targetLong, bool directory, W text = W());
BOOL CreateHardLink(const StrellKroWin& w, W newLong, W existingLong);
DWORD GetFileAttributes(const StrellKroWin& w, W longPath);
// Renames the object open on h to newLong (SetFileInformationByHandle,
// FileRenameInfo, beneath the root where there is one).
BOOL RenameByHandle(const StrellKroWin& w, HANDLE h, W newLong, bool replace);

}  // namespace krowin
