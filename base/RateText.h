// Texts for logs: bit sets, grouped numbers, transfer rates and percentages;
// the wide form of a narrow exception text; the key-stamp clock.
#pragma once

#include <cstdint>

#include "base/AtVec.h"
#include "base/basic_ncstring.h"

// The names of the set bits that have one, then the remaining bits as "0x"
// and upper-case hexadecimal, separated by ",".
basic_ncstring<WCHAR> FlagsToText(uint32_t value, basic_ncstring<WCHAR> (*names)(uint32_t bit));
// The same with names looked up as stored texts (nothing is allocated per bit).
basic_ncstring<WCHAR> FlagsToText(uint32_t value, SeqPtr<WCHAR> (*names)(uint32_t bit));

// Decimal with the thousands separator every three digits ("1,234,567").
// The separators are the locale's; this system has no user locale to read
// and uses the documented fallbacks "3;0", "." and ",".
basic_ncstring<WCHAR> FormatGroupedNumber(uint64_t n);
// "999 kB/s", "1.23 MB/s": three significant digits where the integer part
// is short, up to "EB/s".
basic_ncstring<WCHAR> FormatRate(uint64_t bytesPerSecond);
// "12.3%" for 0.1234.
basic_ncstring<WCHAR> FormatPercent(double fraction);

// UTF-8 bytes as wide text, or a fixed text when they are not UTF-8.
basic_ncstring<WCHAR> AtSeqToWncString(At::Seq s);

// Microseconds since 1 January 0001: mode 1 UTC, any other local time.
int64_t GetLocalOrUtcTime(int mode);
