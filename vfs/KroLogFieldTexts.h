// Texts of the operation log's field setters: the names of the mount
// permissions that a refusal lists, and the joining words between them.
#pragma once

#include "platform/WinTypes.h"

namespace KroLogFieldTexts {

// In this order: list, read existing, write existing, delete existing,
// read/write/delete new.
inline constexpr const WCHAR* kPermissionNames[] = {u"list", u"read existing", u"write existing", u"delete existing",
                                                    u"read/write/delete new"};
inline constexpr const WCHAR* kNonePermissions = u"none permissions";
inline constexpr const WCHAR* kAnd = u" and ";
inline constexpr const WCHAR* kCommaAnd = u", and ";
inline constexpr const WCHAR* kComma = u", ";
inline constexpr const WCHAR* kPermission = u" permission";
inline constexpr const WCHAR* kPermissions = u" permissions";

}  // namespace KroLogFieldTexts
