// Hexadecimal text of bytes.
#pragma once

#include <cstdint>

#include "base/Ensure.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// Appends two digits per byte to out ("0123456789abcdef" with lower set,
// upper-case otherwise). With a group size above 0 the separator follows
// every group of that many bytes, except after the last byte unless
// separatorAtEnd is set.
inline void HexEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out, bool lower, uint64_t groupSize,
                      SeqPtr<WCHAR> separator, bool separatorAtEnd) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    out.push_back(static_cast<WCHAR>(digits[bytes[i] >> 4]));
    out.push_back(static_cast<WCHAR>(digits[bytes[i] & 0xF]));
    if (groupSize && (i + 1) % groupSize == 0 && (i + 1 < bytes.size() || separatorAtEnd)) out.append(separator);
  }
  KRO_ENSURE_TEXT(!out.alloc_fail(), "!out.alloc_fail()", "HexEncode");
}
