/*
 * Converts text between UTF-16 and UTF-8 and finds paths, with WindowsPathOf passing the drive
 * table's UTF-16 answer through Utf16ToUtf8.
 */
#include "platform/ModuleText.h"

#include "platform/CodePage.h"
#include "platform/PathMap.h"

#include <unistd.h>

#include <cerrno>

namespace plat {

std::string Utf16ToUtf8(std::u16string_view text) {
  // With a null output the converter only counts, so the second call fills a string of exactly
  // that size.
  std::string out(Utf16ToUtf8Bytes(text.data(), text.size(), nullptr), '\0');
  Utf16ToUtf8Bytes(text.data(), text.size(), out.data());
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out(Utf8ToUtf16Units(text.data(), text.size(), nullptr), u'\0');
  Utf8ToUtf16Units(text.data(), text.size(), out.data());
  return out;
}

std::string ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path without an error, so a result that fills the buffer is refused as
  // possibly incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
    if (n >= 0) errno = ENAMETOOLONG;
    return {};
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

DWORD CopyOutText(std::u16string_view text, LPWSTR buffer, DWORD size) {
  // "abc" with size 3 returns 4 and stores nothing; with size 4 it returns 3.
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
