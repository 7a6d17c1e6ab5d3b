// Account, group and host names as the system gives them (UTF-8, ending at
// the first NUL) turned into UTF-16 for the Windows-style calls.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Lenient on purpose: a byte that does not start a sequence stands for
// itself, and a sequence cut short keeps the bits read so far, so a name
// always comes back in some form.
inline std::u16string SystemNameToUtf16(const char* s) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= (0x3F >> more);
    for (int k = 0; k < more && (*p & 0xC0) == 0x80; ++k) c = (c << 6) | (*p++ & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace plat
