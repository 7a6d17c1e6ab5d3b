// Hexadecimal text of bytes: key fingerprints, and names made from digests.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// Appends two digits per byte to out (lower or upper case) and keeps what out
// held before. With a nonzero group size, the separator goes between groups
// of that many hexadecimal digits (group size 2 puts it between bytes), and
// once more at the end when trailing is set. A group size of 0 writes no
// separator.
void HexEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out, bool lowerCase, unsigned groupSize,
               const char* separator, bool trailing);
