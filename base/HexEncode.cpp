#include "base/HexEncode.h"

#include <cstring>

#include "base/Ensure.h"

void HexEncode(SeqPtr<unsigned char> bytes, basic_ncstring<WCHAR>& out, bool lowerCase, unsigned groupSize,
               const char* separator, bool trailing) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = lowerCase ? kLower : kUpper;
  uint64_t sepLen = separator ? std::strlen(separator) : 0;
  uint64_t digitCount = 2 * bytes.size();
  // Room for the largest result first; cut to what was written at the end.
  uint64_t pos = out.size();
  out.resize(pos + digitCount + (groupSize ? sepLen * (digitCount / groupSize + 1) : 0));
  WCHAR* p = out.buffer();
  unsigned sinceSep = 0;
  for (unsigned char b : bytes) {
    if (groupSize && sinceSep >= groupSize) {
      for (uint64_t i = 0; i < sepLen; ++i) p[pos++] = static_cast<unsigned char>(separator[i]);
      sinceSep = 0;
    }
    p[pos++] = static_cast<WCHAR>(digits[b >> 4]);
    p[pos++] = static_cast<WCHAR>(digits[b & 15]);
    sinceSep += 2;
  }
  if (groupSize && trailing)
    for (uint64_t i = 0; i < sepLen; ++i) p[pos++] = static_cast<unsigned char>(separator[i]);
  // Allocation fails by exception, so the marker is never set here; a set
  // marker means memory is not what this code believes.
  KRO_ENSURE_ABORT_TEXT(!out.alloc_fail(), "!out.alloc_fail()", "HexEncode");
  out.resize(pos);
}
