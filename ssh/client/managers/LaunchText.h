// The texts that the terminal and remote-desktop launches build their
// command lines, registry paths and event names from.
#pragma once

#include <cstdint>
#include <string>

#include "base/basic_ncstring.h"

namespace LaunchText {

// Upper-case hexadecimal, at least width digits.
inline std::u16string Hex(uint64_t v, int width = 0) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), u'0');
  return out;
}

inline std::u16string Decimal(int64_t v) {
  std::u16string out;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    out.insert(out.begin(), static_cast<char16_t>(u'0' + u % 10));
    u /= 10;
  } while (u);
  if (negative) out.insert(out.begin(), u'-');
  return out;
}

inline std::u16string U16(const ncwstring& s) { return std::u16string(s.c_str(), s.size()); }

// folder\name, with one backslash between them.
inline std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

}  // namespace LaunchText
