#include "platform/ModuleText.h"

#include "platform/CodePage.h"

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
    if (path[0] != 'C' && path[0] != 'c') return out;
    path.remove_prefix(2);
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) out.push_back('/');
  }
  out.reserve(out.size() + path.size());
  for (char c : path) out += c == '\\' ? '/' : c;
  return out;
}

std::string WindowsPathOf(std::string_view posixPath) {
  std::string out;
  out.reserve(posixPath.size() + 2);
  out.push_back('C');
  out.push_back(':');
  for (char c : posixPath) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace plat
