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

// Lower-cases `length` units in place; returns the number of units
// processed (0 for a null text).
DWORD CharLowerBuffW(LPWSTR text, DWORD length);

namespace plat {

// The unit's simple upper and lower case.
WCHAR SimpleUpperCase(WCHAR unit);
WCHAR SimpleLowerCase(WCHAR unit);

}  // namespace plat
