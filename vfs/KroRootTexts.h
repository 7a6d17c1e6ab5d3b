// Texts of the file-system root's refusals: the reason a failure record
// gives (the client's status carries only the general text of its code),
// and the root's own exit errors.
#pragma once

#include "platform/WinTypes.h"

namespace KroRootTexts {

// FindMount yields kNoMount when no mount path covers the path: with only "/data" mounted,
// "/database" has no handler, because a match must end just before a "/". A mount at "/" covers
// every canonical path.
inline constexpr const WCHAR* kNoHandler = u"Unable to find a handler for the provided path.";
inline constexpr const WCHAR* kLacksList = u"The handler lacks list permission.";
inline constexpr const WCHAR* kLacksStat =
    u"The handler lacks list, read or write existing, or read/write/delete new permission.";
inline constexpr const WCHAR* kLacksReadExist = u"The handler lacks read existing permission.";
inline constexpr const WCHAR* kLacksWriteExist = u"The handler lacks write existing permission.";
inline constexpr const WCHAR* kLacksDeleteExist = u"The handler lacks delete existing permission.";
inline constexpr const WCHAR* kLacksCreateDir = u"The handler lacks create directory permission.";
inline constexpr const WCHAR* kFileBlocked = u"The specified file is blocked on this handler.";
inline constexpr const WCHAR* kDirBlocked = u"The specified directory is blocked on this handler.";
inline constexpr const WCHAR* kBothBlocked = u"The specified file/directory is blocked on this handler.";
// A path names a mount point when its provider part is just "/": with a mount at "/data", the path
// "/data" splits to "/", while "/data/x" splits to "/x" and is an ordinary entry.
inline constexpr const WCHAR* kMountPointRemoval = u"Mount points cannot be removed.";
inline constexpr const WCHAR* kMountPointChange = u"Mount points cannot be changed.";
inline constexpr const WCHAR* kMountPointRename = u"Mount points cannot be renamed or replaced.";
inline constexpr const WCHAR* kMountPointLink = u"Mount points cannot be linked.";
inline constexpr const WCHAR* kNeedDirHandle = u"The handle is invalid; a directory handle is required.";
inline constexpr const WCHAR* kNulInPath = u"The path contains a null character.";

// Sanitize fails only if the joined text does not start with "/". A home path of "home" turns the
// relative path "a" into "home/a" and fails, while the absolute "/a" ignores the home path and
// succeeds.
inline constexpr const WCHAR* kSanitizeFailed = u"StrellKroRoot: Path sanitization failed due to invalid HomePath value";
inline constexpr const WCHAR* kBadReadDirParam =
    u"StrellKroRoot: Invalid parameter supplied with ReadDirHandle instruction";

}  // namespace KroRootTexts
