// Code-page conversion under the Windows names. The ANSI code page (CP_ACP,
// also CP_OEMCP and CP_THREAD_ACP) is UTF-8 on this system; other code pages
// are not available (ERROR_INVALID_PARAMETER, as Windows answers for a code
// page it does not know).
//
// UTF-8 is decoded and encoded by the rules of the system's own converter:
// malformed input becomes U+FFFD, a lone surrogate becomes
// EF BF BD; with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS such input fails
// with ERROR_NO_UNICODE_TRANSLATION instead.
#pragma once

#include <cstddef>

#include "platform/WinTypes.h"

#define CP_THREAD_ACP 3

// The ANSI code page: UTF-8 (65001) on this system.
UINT GetACP();

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

// Windows semantics: a source length of -1 takes the terminated length
// including the terminator, 0 fails with ERROR_INVALID_PARAMETER; an output
// size of 0 asks for the needed size; a too small output fails with
// ERROR_INSUFFICIENT_BUFFER. Returns the number of units written (or
// needed), 0 on failure with the last error set.
// Flags: for CP_UTF8 only MB_ERR_INVALID_CHARS (others: ERROR_INVALID_FLAGS);
// for the ANSI code page also MB_PRECOMPOSED, MB_COMPOSITE and
// MB_USEGLYPHCHARS (without effect: UTF-8 text is taken as it is).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inBytes, LPWSTR out, int outUnits);

// The same in the other direction. For CP_UTF8 only WC_ERR_INVALID_CHARS is
// accepted and the default-character arguments must be null
// (ERROR_INVALID_PARAMETER); for the ANSI code page the other WC_ flags are
// accepted without effect and *usedDefault (when given) becomes FALSE.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inUnits, LPSTR out, int outBytes,
                        LPCSTR defaultChar, BOOL* usedDefault);

namespace plat {

// One pass of the system's UTF-8 decoder over n bytes: writes the UTF-16
// units to out (when out is not null) and returns their number. *invalid
// (when given) tells whether any replacement character was produced for
// malformed input.
size_t Utf8ToUtf16Units(const char* in, size_t n, WCHAR* out, bool* invalid = nullptr);

// The same decoder, keeping what is not UTF-8: each byte of a malformed
// piece becomes the unit 0xDC00 + byte (U+DC80 to U+DCFF, lone surrogates
// that valid UTF-8 never gives), so that distinct byte strings stay
// distinct. At most one unit per byte.
size_t Utf8ToUtf16Escaped(const char* in, size_t n, WCHAR* out, bool* invalid = nullptr);

// One pass of the system's UTF-8 encoder over n units: writes the bytes to
// out (when out is not null) and returns their number. *invalid tells
// whether a lone surrogate was replaced.
size_t Utf16ToUtf8Bytes(const WCHAR* in, size_t n, char* out, bool* invalid = nullptr);

}  // namespace plat
