#include "platform/FileQuery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "platform/Time.h"

namespace {

DWORD Store(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

// The current directory in Windows form, through the drive table.
bool CurrentDirectory(std::u16string* out) {
  if (DWORD e = plat::Drives()->CurrentDirectory(out)) {
    SetLastError(e);
    return false;
  }
  return true;
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return Store(u"C:\\Windows\\System32", buffer, size); }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return Store(u"C:\\Windows", buffer, size); }

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  std::u16string dir;
  if (!CurrentDirectory(&dir)) return 0;
  return Store(dir, buffer, size);
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string in(fileName);
  std::u16string root, rest;
  if (in.size() >= 2 && in[1] == u':') {
    // Drive-qualified; "C:x" is relative to that drive's current directory,
    // which is the current directory on its drive and the root elsewhere.
    root = in.substr(0, 2);
    rest = in.substr(2);
    if (rest.empty() || !IsSep(rest[0])) {
      std::u16string cwd;
      if (!CurrentDirectory(&cwd)) return 0;
      if ((root[0] | 0x20) == (cwd[0] | 0x20)) rest = cwd.substr(2) + u"\\" + rest;
      else rest = u"\\" + rest;
    }
  } else if (in.size() >= 2 && IsSep(in[0]) && IsSep(in[1])) {
    // UNC and device paths are kept as they are, separators made uniform.
    std::u16string out = in;
    for (char16_t& c : out)
      if (c == u'/') c = u'\\';
    const DWORD r = Store(out, buffer, size);
    if (filePart && r < size) {
      const size_t cut = out.find_last_of(u'\\');
      *filePart = cut + 1 < out.size() ? buffer + cut + 1 : nullptr;
    }
    return r;
  } else {
    std::u16string cwd;
    if (!CurrentDirectory(&cwd)) return 0;
    root = cwd.substr(0, 2);
    rest = IsSep(in[0]) ? in : cwd.substr(2) + u"\\" + in;
  }

  // Resolve "." and "..", never above the root.
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::u16string part = rest.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  const bool trailingSep = !rest.empty() && IsSep(rest.back());
  std::u16string out = root;
  for (const auto& p : parts) out += u"\\" + p;
  if (parts.empty() || trailingSep) out += u"\\";
  const DWORD r = Store(out, buffer, size);
  if (filePart && r < size) *filePart = out.back() == u'\\' ? nullptr : buffer + out.find_last_of(u'\\') + 1;
  return r;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR buffer, DWORD size) {
  if (!shortPath || !*shortPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string in(shortPath);
  const std::string posix = plat::PosixPathOf(plat::Utf16ToUtf8(in));
  struct stat st;
  if (posix.empty() || stat(posix.c_str(), &st) != 0) {
    SetLastError(posix.empty() || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return Store(in, buffer, size);
}

// --- information about an open file -------------------------------------------

namespace {

int FdOf(HANDLE file) {
  auto f = plat::LookupHandleAs<plat::FileObject>(file);
  if (!f) return -1;
  if (f->Fd() < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return f->Fd();
}

LONGLONG FileTimeOf(const struct statx_timestamp& t) {
  return static_cast<LONGLONG>(kFileTimeUnixEpoch) + t.tv_sec * 10000000LL + t.tv_nsec / 100;
}

bool StatOf(int fd, struct statx* st) {
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

DWORD AttributesOf(const struct statx& st) {
  DWORD a = 0;
  if (S_ISDIR(st.stx_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.stx_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

LONGLONG CreationOf(const struct statx& st) {
  return FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
}

std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> buf(4096);
  const ssize_t n = readlink(link, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

template <class T>
bool Fits(DWORD size) {
  if (size < sizeof(T)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  return true;
}

}  // namespace

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  const int fd = FdOf(file);
  if (fd < 0) return FALSE;
  struct statx st;
  if (!StatOf(fd, &st)) return FALSE;
  switch (infoClass) {
    case FileBasicInfo: {
      if (!Fits<FILE_BASIC_INFO>(size)) return FALSE;
      FILE_BASIC_INFO b{};
      b.CreationTime.QuadPart = CreationOf(st);
      b.LastAccessTime.QuadPart = FileTimeOf(st.stx_atime);
      b.LastWriteTime.QuadPart = FileTimeOf(st.stx_mtime);
      b.ChangeTime.QuadPart = FileTimeOf(st.stx_ctime);
      b.FileAttributes = AttributesOf(st);
      std::memcpy(info, &b, sizeof b);
      return TRUE;
    }
    case FileStandardInfo: {
      if (!Fits<FILE_STANDARD_INFO>(size)) return FALSE;
      FILE_STANDARD_INFO s{};
      s.AllocationSize.QuadPart = static_cast<LONGLONG>(st.stx_blocks) * 512;
      s.EndOfFile.QuadPart = static_cast<LONGLONG>(st.stx_size);
      s.NumberOfLinks = st.stx_nlink;
      s.DeletePending = st.stx_nlink == 0 && !S_ISDIR(st.stx_mode);
      s.Directory = S_ISDIR(st.stx_mode);
      std::memcpy(info, &s, sizeof s);
      return TRUE;
    }
    case FileAttributeTagInfo: {
      if (!Fits<FILE_ATTRIBUTE_TAG_INFO>(size)) return FALSE;
      FILE_ATTRIBUTE_TAG_INFO t{AttributesOf(st), 0};
      std::memcpy(info, &t, sizeof t);
      return TRUE;
    }
    case FileIdInfo: {
      if (!Fits<FILE_ID_INFO>(size)) return FALSE;
      FILE_ID_INFO id{};
      id.VolumeSerialNumber = (static_cast<ULONGLONG>(st.stx_dev_major) << 32) | st.stx_dev_minor;
      std::memcpy(id.FileId.Identifier, &st.stx_ino, sizeof st.stx_ino);
      std::memcpy(info, &id, sizeof id);
      return TRUE;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  const int fd = FdOf(file);
  if (fd < 0) return FALSE;
  struct statx st;
  if (!StatOf(fd, &st)) return FALSE;
  auto ft = [](LONGLONG v) { return U64ToFileTime(static_cast<ULONGLONG>(v)); };
  info->dwFileAttributes = AttributesOf(st);
  info->ftCreationTime = ft(CreationOf(st));
  info->ftLastAccessTime = ft(FileTimeOf(st.stx_atime));
  info->ftLastWriteTime = ft(FileTimeOf(st.stx_mtime));
  info->dwVolumeSerialNumber = (st.stx_dev_major << 20) | st.stx_dev_minor;
  info->nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.stx_size);
  info->nNumberOfLinks = st.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.stx_ino);
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  const int fd = FdOf(file);
  if (fd < 0) return FALSE;
  switch (infoClass) {
    case FileBasicInfo: {
      if (!Fits<FILE_BASIC_INFO>(size)) return FALSE;
      FILE_BASIC_INFO b;
      std::memcpy(&b, info, sizeof b);
      auto ts = [](LONGLONG v) {
        struct timespec t{};
        if (v == 0) {
          t.tv_nsec = UTIME_OMIT;
        } else {
          const LONGLONG u = v - static_cast<LONGLONG>(kFileTimeUnixEpoch);
          t.tv_sec = u / 10000000;
          t.tv_nsec = (u % 10000000) * 100;
          if (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000;
            --t.tv_sec;
          }
        }
        return t;
      };
      const struct timespec times[2] = {ts(b.LastAccessTime.QuadPart), ts(b.LastWriteTime.QuadPart)};
      if (futimens(fd, times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
      if (b.FileAttributes != 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
          SetLastErrorFromErrno(errno);
          return FALSE;
        }
        mode_t mode = st.st_mode & 07777;
        if (b.FileAttributes & FILE_ATTRIBUTE_READONLY)
          mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else if (!(mode & S_IWUSR))
          mode |= S_IWUSR;
        if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) {
          SetLastErrorFromErrno(errno);
          return FALSE;
        }
      }
      return TRUE;
    }
    case FileEndOfFileInfo: {
      if (!Fits<FILE_END_OF_FILE_INFO>(size)) return FALSE;
      FILE_END_OF_FILE_INFO e;
      std::memcpy(&e, info, sizeof e);
      if (e.EndOfFile.QuadPart < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (ftruncate(fd, e.EndOfFile.QuadPart) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
      return TRUE;
    }
    case FileDispositionInfo: {
      if (!Fits<FILE_DISPOSITION_INFO>(size)) return FALSE;
      const bool remove = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0;
      struct stat st;
      if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
      if (!remove) {
        if (st.st_nlink == 0) {
          SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        }
        return TRUE;
      }
      if (st.st_nlink == 0) return TRUE;
      const std::string path = FdPath(fd);
      if (path.empty() || path[0] != '/') {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
        SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32FromErrno(errno));
        return FALSE;
      }
      return TRUE;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags) {
  const int fd = FdOf(file);
  if (fd < 0) return 0;
  if ((flags & 0x7) != VOLUME_NAME_DOS) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const std::string path = FdPath(fd);
  if (path.empty() || path[0] != '/') {
    // Pipes, sockets and deleted files have no path.
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  const std::string windows = plat::WindowsPathOf(path);
  if (windows.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // on no drive of the drive table
    return 0;
  }
  return Store(u"\\\\?\\" + plat::Utf8ToUtf16(windows), buffer, size);
}
