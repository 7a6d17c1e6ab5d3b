#include "platform/ModuleText.h"

#include "platform/CodePage.h"
#include "platform/PathMap.h"

namespace plat {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out(Utf16ToUtf8Bytes(text.data(), text.size(), nullptr), '\0');
  Utf16ToUtf8Bytes(text.data(), text.size(), out.data());
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out(Utf8ToUtf16Units(text.data(), text.size(), nullptr), u'\0');
  Utf8ToUtf16Units(text.data(), text.size(), out.data());
  return out;
}

std::string PosixPathOf(std::string_view path) {
  std::string out;
  if (path.size() >= 2 && path[1] == ':') {
    // A drive path goes through the drive table; "X:name" counts from the
    // drive's root.
    std::u16string full = Utf8ToUtf16(path.substr(0, 2)) + u"\\" + Utf8ToUtf16(path.substr(2));
    if (Drives()->ToPosix(full, &out) != 0) out.clear();
    return out;
  }
  out.reserve(path.size());
  for (char c : path) out += c == '\\' ? '/' : c;
  return out;
}

std::string WindowsPathOf(std::string_view posixPath) {
  std::u16string windows;
  if (!Drives()->ToWindows(posixPath, &windows)) return {};
  return Utf16ToUtf8(windows);
}

}  // namespace plat
