// Text and path conversions for module names and environment values.
//
// Names arrive as UTF-16 and the system speaks UTF-8. Module paths may
// arrive in Windows form: "C:\dir\file" stands for the file the drive table
// (PathMap.h) gives it, "/dir/file" by default, and "\" separates like "/".
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <string_view>

namespace plat {

// The system's UTF-8 converter (CodePage.h) over strings.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// The POSIX path of a Windows or POSIX path; empty when it names a drive
// that the drive table lacks. "X:name" counts from the drive's root. A
// relative path stays relative, with "/" separators.
std::string PosixPathOf(std::string_view path);
// "/dir/file" -> "C:\dir\file" under the default drive table; empty when
// no drive holds the path.
std::string WindowsPathOf(std::string_view posixPath);

}  // namespace plat
