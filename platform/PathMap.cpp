#include "platform/PathMap.h"

#include "platform/LastError.h"
#include "platform/ModuleText.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace plat {
namespace {

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }
bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// "\\?\" exactly: the prefix is only ever written with backslashes.
bool HasLongPrefix(std::u16string_view p) {
  return p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && p[2] == u'?' && p[3] == u'\\';
}

// A name the system can be given as UTF-8 without loss: no U+0000 and no
// surrogate without its partner.
bool Representable(std::u16string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const WCHAR c = p[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= p.size() || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// The process's current directory as the system reports it; 0 or the
// Win32 error.
DWORD PosixCurrentDirectory(std::string* out) {
  std::string buf(4096, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return Win32FromErrno(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  *out = std::move(buf);
  return 0;
}

}  // namespace

DriveTable::DriveTable(std::string_view setting) {
  if (setting.empty()) {
    m_drives.push_back({u'C', "/"});
    return;
  }
  size_t begin = 0;
  for (;;) {
    const size_t end = setting.find(',', begin);
    const std::string_view entry = setting.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (entry.size() < 3 || !IsLetter(static_cast<unsigned char>(entry[0])) || entry[1] != '=' ||
        entry[2] != '/' || RootOf(static_cast<WCHAR>(entry[0]))) {
      m_valid = false;
      m_drives.clear();
      return;
    }
    // The root with runs of "/" made one and no trailing "/".
    std::string root;
    for (char c : entry.substr(2))
      if (c != '/' || root.empty() || root.back() != '/') root.push_back(c);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    // "." and ".." would hide the folder from the way back (ToWindows
    // compares with the paths the system reports).
    if ((root + "/").find("/./") != std::string::npos || (root + "/").find("/../") != std::string::npos) {
      m_valid = false;
      m_drives.clear();
      return;
    }
    m_drives.push_back({Upper(static_cast<WCHAR>(entry[0])), std::move(root)});
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

const std::string* DriveTable::RootOf(WCHAR letter) const {
  for (const Drive& d : m_drives)
    if (d.letter == Upper(letter)) return &d.root;
  return nullptr;
}

DWORD DriveTable::CurrentDirectory(std::u16string* windows) const {
  if (!m_valid) return ERROR_INVALID_DRIVE;
  std::string cwd;
  if (DWORD e = PosixCurrentDirectory(&cwd)) return e;
  return ToWindows(cwd, windows) ? 0 : ERROR_PATH_NOT_FOUND;
}

DWORD DriveTable::ToPosix(std::u16string_view path, std::string* posix) const {
  if (!m_valid) return ERROR_INVALID_DRIVE;
  if (!Representable(path)) return ERROR_INVALID_NAME;
  if (path.empty()) return ERROR_PATH_NOT_FOUND;

  const bool prefixed = HasLongPrefix(path);
  if (prefixed) {
    path.remove_prefix(4);
    if (path.size() >= 4 && Upper(path[0]) == u'U' && Upper(path[1]) == u'N' && Upper(path[2]) == u'C' &&
        path[3] == u'\\')
      return ERROR_BAD_NETPATH;
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':' || (path.size() > 2 && !IsSep(path[2])))
      return ERROR_NOT_SUPPORTED;
  } else if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    // "\\.\X" and "\\?\X" name devices; anything else is a network name.
    if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') && (path.size() == 3 || IsSep(path[3])))
      return ERROR_NOT_SUPPORTED;
    return ERROR_BAD_NETPATH;
  }

  // The drive and the path below its root.
  WCHAR drive;
  std::u16string rest;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    drive = Upper(path[0]);
    rest = path.substr(2);
    if (!prefixed && (rest.empty() || !IsSep(rest[0]))) {
      // Relative to the drive's current directory.
      std::u16string cwd;
      if (DWORD e = CurrentDirectory(&cwd)) {
        if (e != ERROR_PATH_NOT_FOUND) return e;
      } else if (cwd[0] == drive) {
        rest = rest.empty() ? cwd.substr(2) : cwd.substr(2) + u"\\" + rest;
      }
    }
  } else {
    std::u16string cwd;
    if (DWORD e = CurrentDirectory(&cwd)) return e;
    drive = cwd[0];
    rest = IsSep(path[0]) ? std::u16string(path) : cwd.substr(2) + u"\\" + std::u16string(path);
  }
  const std::string* root = RootOf(drive);
  if (!root) return ERROR_PATH_NOT_FOUND;

  // "." and ".." by name, never above the root.
  std::vector<std::u16string_view> parts;
  const std::u16string_view r(rest);
  size_t i = 0;
  while (i <= r.size()) {
    size_t j = i;
    while (j < r.size() && !IsSep(r[j])) ++j;
    const std::u16string_view part = r.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = *root;
  for (const auto& part : parts) {
    if (out.back() != '/') out.push_back('/');
    out += Utf16ToUtf8(part);
  }
  if (!parts.empty() && IsSep(r.back())) out.push_back('/');
  *posix = std::move(out);
  return 0;
}

bool DriveTable::ToWindows(std::string_view posix, std::u16string* windows) const {
  if (posix.empty() || posix[0] != '/') return false;
  const Drive* best = nullptr;
  for (const Drive& d : m_drives) {
    const bool holds = d.root == "/" || (posix.substr(0, d.root.size()) == d.root &&
                                         (posix.size() == d.root.size() || posix[d.root.size()] == '/'));
    if (holds && (!best || d.root.size() > best->root.size())) best = &d;
  }
  if (!best) return false;
  std::string_view below = best->root == "/" ? posix : posix.substr(best->root.size());
  std::u16string out{best->letter, u':'};
  if (below.empty()) below = "/";
  for (WCHAR c : Utf8ToUtf16(below)) out.push_back(c == u'/' ? u'\\' : c);
  *windows = std::move(out);
  return true;
}

namespace {

std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const DriveTable>& TableSlot() {
  static std::shared_ptr<const DriveTable> table;
  return table;
}

std::shared_ptr<const DriveTable> ReadSetting() {
  const char* value = std::getenv("KRO_DRIVES");
  return std::make_shared<const DriveTable>(value ? value : "");
}

}  // namespace

std::shared_ptr<const DriveTable> Drives() {
  std::lock_guard<std::mutex> lock(TableMutex());
  if (!TableSlot()) TableSlot() = ReadSetting();
  return TableSlot();
}

void ReloadDrives() {
  std::shared_ptr<const DriveTable> table = ReadSetting();
  std::lock_guard<std::mutex> lock(TableMutex());
  TableSlot() = std::move(table);
}

}  // namespace plat
