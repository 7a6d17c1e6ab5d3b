// Texts of the upload tracker's exit error.
#pragma once

#include "platform/WinTypes.h"

namespace KroUploadTexts {

inline constexpr const WCHAR* kPrefix = u"StrellKroUpload: ";
inline constexpr const WCHAR* kModuleSeparator = u".";
inline constexpr const WCHAR* kPrepareFailed = u"PrepareKroNativePath() has failed";
inline constexpr const WCHAR* kByReturning = u" by returning 0x";

}  // namespace KroUploadTexts
