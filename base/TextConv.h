// Numbers to text and code-page conversion.
//
// UTF-8 is never converted by the platform but by the system's own encoder
// and decoder (Utf8ToUtf16 / Utf16ToUtf8), whose handling of malformed input
// is fixed: every protocol sees the same result. The conversions return true on success and
// on failure false with the reason in the thread's last-error value; they
// never throw except std::bad_alloc for impossible sizes.
#pragma once

#include "base/WException.h"
#include "base/basic_ncstring.h"

// Writes value in the radix (2..36; a larger one counts as 36) with
// upper-case letters, zero-padded to the minimum width, and a terminator.
// The buffer must hold max(width, 64) + 1 characters. Returns the count.
uint64_t NumToText(uint64_t value, char* buffer, unsigned radix, unsigned width);

// The same in wide characters; a radix below 2 counts as 2, above 36 as 36;
// lower selects lower-case letters.
uint64_t NumToWideText(uint64_t value, WCHAR* buffer, unsigned radix, unsigned width, bool lower);

// CP_UTF8 goes to Utf8ToUtf16; any other code page to MultiByteToWideChar.
bool NarrowToWideCp(SeqPtr<char> in, UINT codePage, basic_ncstring<WCHAR>& out);
// CP_UTF8 goes to Utf16ToUtf8; any other code page to WideCharToMultiByte.
bool WideToNarrowCp(SeqPtr<WCHAR> in, UINT codePage, basic_ncstring<char>& out);

// The system's UTF-8 decoder and encoder (malformed input becomes U+FFFD as
// every lead byte's rule says). Fail only with ERROR_OUTOFMEMORY.
bool Utf8ToUtf16(SeqPtr<char> in, basic_ncstring<WCHAR>& out);
bool Utf16ToUtf8(SeqPtr<WCHAR> in, basic_ncstring<char>& out);
// The same decoder keeping what is not UTF-8: each byte of a malformed
// piece becomes the unit 0xDC00 + byte (plat::Utf8ToUtf16Escaped), so that
// distinct byte strings stay distinct texts.
bool Utf8ToUtf16Escaped(SeqPtr<char> in, basic_ncstring<WCHAR>& out);

// Throwing forms: N2WException / W2NException when the conversion fails.
basic_ncstring<WCHAR> NarrowToWide(SeqPtr<char> in, UINT codePage = CP_UTF8);
basic_ncstring<char> WideToNarrow(SeqPtr<WCHAR> in, UINT codePage = CP_UTF8);
