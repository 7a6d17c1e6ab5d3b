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

DWORD CopyOutText(std::u16string_view text, LPWSTR buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

std::string WindowsPathOf(std::string_view posixPath) {
  std::u16string windows;
  if (!Drives()->ToWindows(posixPath, &windows)) return {};
  return Utf16ToUtf8(windows);
}

}  // namespace plat
