// Text forms of digest bytes for key fingerprints: hexadecimal with optional
// separators, Bubble Babble and Base64. Each appends to the output and keeps
// what it held before.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// Two digits per byte (lower or upper case). With a nonzero group size, the
// separator goes between groups of that many digits, and once more at the
// end when trailing is set. A group size of 0 writes no separator.
void HexEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out, bool lowerCase, unsigned groupSize,
               const char* separator, bool trailing);

// The Bubble Babble encoding (vowels "aeiouy", consonants
// "bcdfghklmnprstvzx"), starting and ending with "x".
void BubbleBabbleEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out);

// Standard Base64 with "=" padding and no line breaks.
void Base64Encode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out);
