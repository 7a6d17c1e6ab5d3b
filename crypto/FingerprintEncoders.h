// Text forms of digest bytes for key fingerprints: hexadecimal with optional
// separators, Bubble Babble and Base64. Each appends to the output and keeps
// what it held before.
#pragma once

#include "base/HexEncode.h"  // HexEncode, the hexadecimal form
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// The Bubble Babble encoding (vowels "aeiouy", consonants
// "bcdfghklmnprstvzx"), starting and ending with "x".
void BubbleBabbleEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out);

// Standard Base64 with "=" padding and no line breaks.
void Base64Encode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out);
