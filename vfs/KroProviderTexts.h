// Texts of the provider base: its log records and its exit errors.
#pragma once

#include "platform/WinTypes.h"

namespace KroProviderTexts {

inline constexpr const WCHAR* kMountPathMissing = u"MountPath parameter is missing.";
inline constexpr const WCHAR* kUnsupportedRequest = u"Unsupported request received.";
inline constexpr const WCHAR* kHandleInitFalse = u"StrellKroProvider: HandleInit() returned false";
inline constexpr const WCHAR* kOverrideHandleRequest = u"!\"Override either HandleRequest or HandleRequestBatch\"";
// A request the provider took but could not answer before it ended.
inline constexpr const WCHAR* kEndedBeforeAnswer = u"The provider ended before it answered the request.";
// A link's text that came with bytes that are not UTF-8 (kept as
// surrogates without partners): no text a client is given could name it.
inline constexpr const WCHAR* kLinkTextNotUtf8 = u"The link's target is no valid path: its bytes are not UTF-8.";
// A link's text that climbs above the provider's root.
inline constexpr const WCHAR* kLinkTextLeadsOut = u"The link's text leads out of this provider.";
// A status thrown where no request could take it (outside a batch).
inline constexpr const WCHAR* kStatusOutsideBatch = u"StrellKroProvider: a status was raised outside of a request: ";

// The answer to a request whose name (or path) is longer than the file
// system takes.
inline constexpr const WCHAR* kNameTooLong = u"The file name is too long.";

// Setting keys and words.
inline constexpr const WCHAR* kMountPath = u"MountPath";
inline constexpr const WCHAR* kUnlimitedAccess = u"UnlimitedAccess";
inline constexpr const WCHAR* kRootPath = u"RootPath";
inline constexpr const WCHAR* kCreateRoot = u"CreateRoot";
inline constexpr const WCHAR* kMaxPathLength = u"MaxPathLength";
inline constexpr const WCHAR* kDirWhitelist = u"DirWhitelist";
inline constexpr const WCHAR* kDirBlacklist = u"DirBlacklist";
inline constexpr const WCHAR* kFileWhitelist = u"FileWhitelist";
inline constexpr const WCHAR* kFileBlacklist = u"FileBlacklist";
inline constexpr const WCHAR* kDeleteIncompleteUploads = u"DeleteIncompleteUploads";

}  // namespace KroProviderTexts
