/*
 * Changes the case of UTF-16 text unit by unit and compares ASCII names regardless of case. The
 * text functions go through SimpleUpperCase and SimpleLowerCase, which work out ASCII directly and
 * take other units from tables built on first need. As one unit always gives one unit, text can be
 * rewritten in place without changing its length. The comparison uses no tables.
 */
#include "platform/CaseMap.h"
#include "platform/CharCase.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace {

bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Both directions of the mapping for every BMP unit, built once.
struct CaseTables {
  // One slot for each 16-bit value, so a unit can index the table without a range check.
  uint16_t upper[0x10000];
  uint16_t lower[0x10000];

  CaseTables() {
    // Every unit starts out mapping to itself; the steps below change only those that have a
    // counterpart.
    for (uint32_t u = 0; u < 0x10000; ++u) upper[u] = lower[u] = static_cast<uint16_t>(u);
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc) {
      for (uint32_t u = 0x80; u < 0x10000; ++u) {
        if (IsSurrogate(u)) continue;
        // Only results that are again single BMP units.
        const wint_t up = towupper_l(static_cast<wint_t>(u), loc);
        if (up != static_cast<wint_t>(u) && up < 0x10000 && !IsSurrogate(up)) upper[u] = static_cast<uint16_t>(up);
        const wint_t low = towlower_l(static_cast<wint_t>(u), loc);
        if (low != static_cast<wint_t>(u) && low < 0x10000 && !IsSurrogate(low))
          lower[u] = static_cast<uint16_t>(low);
      }
      freelocale(loc);
    } else {
      // In Latin-1 the small letters lie 0x20 above the capitals: U+00E9 becomes U+00C9. U+00F7
      // and U+00D7 are the division and multiplication signs and are left out.
      for (uint32_t u = 0xE0; u <= 0xFE; ++u)
        if (u != 0xF7) upper[u] = static_cast<uint16_t>(u - 0x20);
      // The capital of U+00FF lies outside Latin-1, so the fixed distance doesn't hold for it.
      upper[0xFF] = 0x178;
      for (uint32_t u = 0xC0; u <= 0xDE; ++u)
        if (u != 0xD7) lower[u] = static_cast<uint16_t>(u + 0x20);
      lower[0x178] = 0xFF;
    }
    // ASCII is filled in here for both branches, as the locale loop starts at 0x80.
    for (uint32_t u = 'a'; u <= 'z'; ++u) upper[u] = static_cast<uint16_t>(u - 0x20);
    for (uint32_t u = 'A'; u <= 'Z'; ++u) lower[u] = static_cast<uint16_t>(u + 0x20);
  }
};

const CaseTables& Tables() {
  static const CaseTables* tables = new CaseTables();  // lives until exit
  return *tables;
}

}  // namespace

namespace plat {

WCHAR SimpleUpperCase(WCHAR unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<WCHAR>(unit - 0x20) : unit;
  return Tables().upper[unit];
}

WCHAR SimpleLowerCase(WCHAR unit) {
  if (unit < 0x80) return (unit >= u'A' && unit <= u'Z') ? static_cast<WCHAR>(unit + 0x20) : unit;
  return Tables().lower[unit];
}

namespace {
// Letters beyond ASCII must match exactly: U+00E9 and U+00C9 count as different.
template <class Char>
bool EqualsNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(static_cast<WCHAR>(a[i])) != AsciiUpper(static_cast<WCHAR>(b[i]))) return false;
  return true;
}
}  // namespace

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) { return EqualsNoCase(a, b); }

}  // namespace plat

// Works by count, so a NUL within the length is passed over and doesn't end the conversion, unlike
// in CharLowerW.
DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  for (DWORD i = 0; i < length; ++i) text[i] = plat::SimpleLowerCase(text[i]);
  return length;
}

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  for (DWORD i = 0; i < length; ++i) text[i] = plat::SimpleUpperCase(text[i]);
  return length;
}

LPWSTR CharLowerW(LPWSTR text) {
  if (text)
    for (LPWSTR p = text; *p; ++p) *p = plat::SimpleLowerCase(*p);
  return text;
}

LPWSTR CharUpperW(LPWSTR text) {
  if (text)
    for (LPWSTR p = text; *p; ++p) *p = plat::SimpleUpperCase(*p);
  return text;
}
