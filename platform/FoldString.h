// Folding of Unicode text under its Windows name.
#pragma once

#include "platform/WinTypes.h"

#define MAP_FOLDCZONE 0x00000010
#define MAP_PRECOMPOSED 0x00000020
#define MAP_FOLDDIGITS 0x00000080

// MAP_FOLDCZONE: compatibility-zone characters (U+F900 to U+FFEF: full- and
// half-width forms, compatibility ideographs) become their standard
// equivalents. MAP_PRECOMPOSED: a base character followed by combining marks
// becomes the precomposed character where Unicode has one. MAP_FOLDDIGITS:
// decimal digits of every script become 0 to 9. Other flags fail with
// ERROR_INVALID_FLAGS. A source length of -1 takes the terminated text with
// its terminator; a destination length of 0 asks for the size needed.
// Returns the characters written (or needed); 0 with the last error on
// failure (ERROR_INSUFFICIENT_BUFFER when the destination is too small).
int FoldStringW(DWORD mapFlags, LPCWSTR src, int srcLength, LPWSTR dest, int destLength);
