// Simple case mapping of UTF-16 text under its Windows names.
//
// One mapping serves every case-insensitive operation of the system: each
// BMP unit maps on its own to at most one BMP unit (surrogates and units
// without a single-unit counterpart stay as they are), with no
// normalisation and no multi-character foldings (U+00DF stays U+00DF). The
// data are the C library's Unicode tables in the C.UTF-8 locale; without
// that locale only ASCII and Latin-1 letters are mapped.
#pragma once

#include "platform/WinTypes.h"

#include <string_view>

// Lower-cases `length` units in place; returns the number of units
// processed (0 for a null text).
DWORD CharLowerBuffW(LPWSTR text, DWORD length);

namespace plat {

// The unit's simple upper and lower case.
WCHAR SimpleUpperCase(WCHAR unit);
WCHAR SimpleLowerCase(WCHAR unit);

// Equal but for the case of ASCII letters: the comparison for the system's
// own ASCII names (module, account, privilege and volume names, registry
// keys), where other letters keep their case as Windows keeps them.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
// The unit with an ASCII lower-case letter made upper-case.
inline WCHAR AsciiUpper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 0x20) : c; }

}  // namespace plat
