/*
 * Carries file system names into Windows paths and back by swapping single units, so a mapping
 * never changes a text's length and can run in place. The Append functions join this to the UTF-8
 * conversion: towards Windows a name is decoded, checked and then mapped, and on the way back it
 * is checked, mapped and then encoded. On failure they leave the output as it was.
 */
#include "platform/NameMap.h"

#include "platform/CodePage.h"

namespace plat {
namespace {

bool IsDotStep(std::u16string_view name) { return name == u"." || name == u".."; }

}  // namespace

size_t SystemUnitsAt(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  // A low surrogate met here has no partner, because IsSystemText steps over a valid pair as a
  // whole.
  if (c == 0 || (c >= 0xDC00 && c <= 0xDFFF)) return 0;
  if (c < 0xD800 || c > 0xDBFF) return 1;
  return i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF ? 2 : 0;
}

bool IsSystemText(std::u16string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = SystemUnitsAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool CanCarryName(std::u16string_view name) {
  if (name.empty() || IsDotStep(name) || !IsSystemText(name)) return false;
  for (const char16_t c : name)
    if (c == u'/' || IsNameImage(c)) return false;
  return true;
}

bool CanCarryName(std::string_view name) {
  std::u16string wide;
  return AppendWindowsName(name, &wide);
}

void ToWindowsText(char16_t* text, size_t units) {
  for (size_t i = 0; i < units; ++i) text[i] = ToWindowsUnit(text[i]);
}

void FromWindowsText(char16_t* text, size_t units) {
  for (size_t i = 0; i < units; ++i) text[i] = FromWindowsUnit(text[i]);
}

void ToWindowsPathText(char16_t* text, size_t units) {
  // A "\" inside a name becomes U+F05C, so each "\" in the result was a "/".
  for (size_t i = 0; i < units; ++i) text[i] = text[i] == u'/' ? u'\\' : ToWindowsUnit(text[i]);
}

void FromWindowsPathText(char16_t* text, size_t units) {
  for (size_t i = 0; i < units; ++i) text[i] = text[i] == u'\\' ? u'/' : FromWindowsUnit(text[i]);
}

std::u16string ToWindowsText(std::u16string_view text) {
  std::u16string out(text);
  ToWindowsText(out.data(), out.size());
  return out;
}

std::u16string FromWindowsText(std::u16string_view text) {
  std::u16string out(text);
  FromWindowsText(out.data(), out.size());
  return out;
}

bool AppendWindowsName(std::string_view name, std::u16string* out) {
  const size_t at = out->size();
  bool invalid = false;
  const size_t units = Utf8ToUtf16Units(name.data(), name.size(), nullptr, &invalid);
  if (invalid) return false;
  out->resize(at + units);
  Utf8ToUtf16Units(name.data(), name.size(), out->data() + at);
  const std::u16string_view wide(out->data() + at, units);
  // The check must come before the mapping, which puts in the very images that CanCarryName
  // refuses.
  if (!CanCarryName(wide)) {
    out->resize(at);
    return false;
  }
  ToWindowsText(out->data() + at, units);
  return true;
}

bool AppendWindowsPath(std::string_view path, std::u16string* out) {
  const size_t at = out->size();
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin && !AppendWindowsName(path.substr(begin, end - begin), out)) {
      // AppendWindowsName takes back only its own name; this also drops the names and separators
      // added before it.
      out->resize(at);
      return false;
    }
    if (end < path.size()) out->push_back(u'\\');
    begin = end + 1;
  }
  return true;
}

bool AppendPosixName(std::u16string_view name, std::string* out) {
  // Checking before the mapping is enough: U+F000 is no image, so turning images back cannot bring
  // in U+0000.
  if (!IsSystemText(name)) return false;
  std::u16string back;
  for (const char16_t c : name) {
    if (IsNameImage(c)) {
      back = FromWindowsText(name);
      // The view now points into back, which is declared outside the loop so that it lives until
      // the conversion below.
      name = back;
      break;
    }
  }
  const size_t at = out->size();
  out->resize(at + Utf16ToUtf8Bytes(name.data(), name.size(), nullptr));
  Utf16ToUtf8Bytes(name.data(), name.size(), out->data() + at);
  return true;
}

}  // namespace plat
