// Folders the process keeps for itself: lock files, and the registry's
// store when the user has no home folder.
//
// They are per user. The base is "$XDG_RUNTIME_DIR/kro" when that setting
// names a folder fit for it (see below), else "/tmp/kro-<uid>" (the
// effective user's number); each purpose has its own folder inside
// ("mutex", "registry"). A folder missing on the way is made with mode
// 0700. A folder that exists is used only when it is a directory itself
// (not a symbolic link to one), belongs to the effective user and is open
// to nobody else (no group or other permissions): anything else fails with
// ERROR_ACCESS_DENIED, since another user could read or plant files there.
// Files made inside are opened with O_NOFOLLOW and mode 0600.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <string_view>

namespace plat {

// Makes `path` a private folder of the effective user (mkdir 0700 when
// missing), or checks that it is one; 0 or the Win32 error.
DWORD PrivateFolder(const std::string& path);

// The runtime folder for a purpose (a plain name), made or checked as
// above; 0 or the Win32 error.
DWORD RuntimeFolder(std::string_view purpose, std::string* folder);

}  // namespace plat
