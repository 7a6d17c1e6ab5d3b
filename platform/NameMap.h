// The names of the file system in Windows paths: the one mapping between
// the two.
//
// A Linux name may hold any character but "/" and U+0000; a name in a
// Windows path may not hold \ : * ? " < > | nor U+0001..U+001F. Where a name
// goes into a Windows path, each of those characters c is carried as its
// image U+F000 + c, a character of the private-use area; where a Windows
// path comes back to the file system, each image is turned back into its
// character. Every other character stands for itself (U+007F among them).
//
// So that no two names of the file system ever meet in one Windows name, a
// name that already holds an image (U+F001..U+F01F, U+F022, U+F02A,
// U+F03A, U+F03C, U+F03E, U+F03F, U+F05C, U+F07C) cannot be carried: it has
// no Windows form, and no Windows path reaches it (the image in the path
// names the character). Nor can a name whose bytes are not UTF-8: UTF-16
// would not give them back. A name of a Windows path that holds one of the
// characters itself (not its image) names the same file as with the image:
// the way back is the same either way, and "\" stays a separator.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Where the images begin: the image of c is kNameImageBase + c.
constexpr char16_t kNameImageBase = 0xF000;

// c is a character that a name in a Windows path cannot hold as itself.
constexpr bool IsCarriedChar(char32_t c) {
  if (c >= 0x01 && c <= 0x1F) return true;
  switch (c) {
    case u'\\': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
      return true;
    default:
      return false;
  }
}

// c is the image of a carried character.
constexpr bool IsNameImage(char32_t c) {
  return c > kNameImageBase && c < kNameImageBase + 0x80 && IsCarriedChar(c - kNameImageBase);
}

// One unit of a name as a Windows name holds it, and back.
constexpr char16_t ToWindowsUnit(char16_t c) {
  return IsCarriedChar(c) ? static_cast<char16_t>(kNameImageBase + c) : c;
}
constexpr char16_t FromWindowsUnit(char16_t c) {
  return IsNameImage(c) ? static_cast<char16_t>(c - kNameImageBase) : c;
}

// Text the system can be given as UTF-8 without loss: no U+0000 and no
// surrogate without its partner.
bool IsSystemText(std::u16string_view text);
// The units of the character at text[i] (i < size) as the system takes
// them: 2 for a surrogate pair, 1 for another unit, 0 for U+0000 and for a
// surrogate without its partner.
size_t SystemUnitsAt(std::u16string_view text, size_t i);

// Whether a name of the file system in UTF-16 can be carried: not empty,
// neither "." nor "..", no "/" and no U+0000, no surrogate without its
// partner (bytes that were no UTF-8), no image.
bool CanCarryName(std::u16string_view name);
// The same over a name in UTF-8 (its bytes as the system keeps them).
bool CanCarryName(std::string_view utf8Name);

// Text of the file system turned into its Windows form and back, unit by
// unit, in place. The text holds names only ("/" and "\" are carried or
// kept like any other unit: a caller that has separators splits first, or
// maps "/" to "\" after ToWindowsText).
void ToWindowsText(char16_t* text, size_t units);
void FromWindowsText(char16_t* text, size_t units);
std::u16string ToWindowsText(std::u16string_view text);
std::u16string FromWindowsText(std::u16string_view text);
// The same over a path: "/" of a path of the file system becomes "\" and
// every other unit its Windows form; "\" of a Windows path becomes "/"
// and every other unit is turned back.
void ToWindowsPathText(char16_t* text, size_t units);
void FromWindowsPathText(char16_t* text, size_t units);

// A name of the file system (UTF-8) appended to a Windows path; false, with
// nothing appended, when it cannot be carried (see CanCarryName).
bool AppendWindowsName(std::string_view utf8Name, std::u16string* out);
// A "/"-separated path of the file system appended to a Windows path, "/"
// written as "\"; false, with nothing appended, when one of its names
// cannot be carried.
bool AppendWindowsPath(std::string_view posixPath, std::u16string* out);
// A name of a Windows path appended to a path of the file system (UTF-8),
// its images turned back; false, with nothing appended, for U+0000 or a
// surrogate without its partner (nothing the system can be given).
bool AppendPosixName(std::u16string_view windowsName, std::string* out);

}  // namespace plat
