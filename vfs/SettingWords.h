// The words the file system's settings take, each list once: the readers
// of the process and the launcher's check before the start use these.
// Words are compared ignoring ASCII case.
#pragma once

#include <cstddef>
#include <span>

#include "framework/quanta/QtNameValueTree.h"
#include "platform/WinTypes.h"

using SettingWordList = std::span<const WCHAR* const>;

namespace SettingWords {

// The words of a yes/no setting.
inline constexpr const WCHAR* kTrue[] = {u"Yes", u"True", u"Enable", u"Enabled", u"Available"};
inline constexpr const WCHAR* kFalse[] = {u"No", u"False", u"Disable", u"Disabled", u"Unavailable", u"Ignore"};

// A mount's MountMode: the first seven words are the rights of the mount's
// bits 0 to 6, the last three how far a rename may move a name (anywhere,
// within the mount, within its folder).
inline constexpr const WCHAR* kMoveExist = u"MoveExist";
inline constexpr const WCHAR* kMoveExistWithinProvider = u"MoveExistWithinProvider";
inline constexpr const WCHAR* kMoveExistWithinDirectory = u"MoveExistWithinDirectory";
inline constexpr const WCHAR* kMountMode[] = {u"List",       u"ReadExist",          u"WriteExist",
                                              u"DeleteExist", u"ReadWriteDeleteNew", u"CreateDir",
                                              u"CreateLink", kMoveExist,            kMoveExistWithinProvider,
                                              kMoveExistWithinDirectory};
inline constexpr size_t kMountModeBits = 7;

// FileShareDl and FileShareUl: what the session's other opens of a file may
// do meanwhile, bits 0 to 2.
inline constexpr const WCHAR* kFileShare[] = {u"Read", u"Write", u"Delete"};

// PathMode: the words it takes. They have no effect here: every name is
// carried as it is spelled, so no name opens a stream or is unsafe. The
// launcher refuses another word and logs that they have no effect.
inline constexpr const WCHAR* kPathMode[] = {u"AllowAltStreams", u"AllowUnsafeNames"};

// The built-in provider kinds a mount's Provider value names, and the
// keys the process reads of every mount: a plug-in module's mount holds
// these and keys of the module's own, which the process cannot tell a
// secret from: its records and trace show their values by their length
// only (QtNameValueTree).
inline constexpr const auto& kProviderKinds = QtNameValueTree::kProviderKinds;
inline constexpr const auto& kMountKeys = QtNameValueTree::kMountKeys;

}  // namespace SettingWords
