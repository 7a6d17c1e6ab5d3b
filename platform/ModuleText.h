// Text and path conversions for module names and environment values.
//
// Names arrive as UTF-16 and the system speaks UTF-8. Paths go through the
// one drive table (PathMap.h) both ways.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <string_view>

namespace plat {

// The system's UTF-8 converter (CodePage.h) over strings.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Copies text and a terminator into a caller's buffer of `size` units, as
// Windows' text queries do: returns the units stored without the
// terminator, or, when buffer is null or too small, the size needed with
// the terminator (then nothing is stored). A result below size means it
// fitted.
DWORD CopyOutText(std::u16string_view text, LPWSTR buffer, DWORD size);

// The executable's path as the system reports it (/proc/self/exe); empty
// with errno set when it cannot be read.
std::string ExecutablePath();

// "/dir/file" -> "C:\dir\file" under the default drive table; empty when
// no drive holds the path.
std::string WindowsPathOf(std::string_view posixPath);

}  // namespace plat
