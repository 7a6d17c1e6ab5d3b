/*
 * Answers Win32 queries about directories, path names and open files, and applies changes to open
 * files, by means of statx, /proc and the drive table. Path calls build their answer as UTF-16
 * text and hand it to one copy-out helper, whose result is also their return value. Handle calls
 * first turn the handle into a file object, then read the descriptor's status, and where
 * attributes are wanted also the stored DOS record and the name. Failures return 0 or FALSE.
 * Changes to basic information are checked as a whole before the first one is made, and then go in
 * a fixed order: record, times, permission bits.
 */
#include "platform/FileQuery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/NameOps.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "platform/Time.h"

namespace {

// Callers below take a result smaller than size to mean that the text was written to buffer, and
// only then point into it.
DWORD Store(std::u16string_view text, LPWSTR buffer, DWORD size) { return plat::CopyOutText(text, buffer, size); }

// The current directory in Windows form, through the drive table.
bool CurrentDirectory(std::u16string* out) {
  // The drive table returns its error code, 0 for success, so the code has to be passed on as the
  // last error here.
  if (DWORD e = plat::Drives()->CurrentDirectory(out)) {
    SetLastError(e);
    return false;
  }
  return true;
}


}  // namespace

namespace {

// The folder of the executable in Windows form; 0 with the last error when
// no drive holds it.
UINT ExecutableFolder(LPWSTR buffer, UINT size) {
  std::string exe = plat::ExecutablePath();
  if (exe.empty()) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  // Cuts the program's name off: "/app/bin/tool" becomes "/app/bin". For "/tool" the last slash is
  // at 0, and one character is kept so that the result is "/" and not an empty path.
  exe.resize(exe.rfind('/') == 0 ? 1 : exe.rfind('/'));
  std::u16string windows;
  if (!plat::Drives()->ToWindows(exe, &windows)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return Store(windows, buffer, size);
}

}  // namespace

// Gives the same folder as GetWindowsDirectoryW: there is no separate system directory.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return ExecutableFolder(buffer, size); }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return ExecutableFolder(buffer, size); }

// Takes the size before the buffer, the reverse of the two functions above.
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  std::u16string dir;
  if (!CurrentDirectory(&dir)) return 0;
  return Store(dir, buffer, size);
}

// Splits the name into a two-character root such as "C:" and the rest, completes the rest from the
// current directory where it is relative, then joins the names again with backslashes. With the
// current directory "C:\work", "a" becomes root "C:" and rest "\work\a". Nothing here opens the
// resulting path, so it need not exist.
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
    if (rest.empty() || !plat::IsPathSeparator(rest[0])) {
      std::u16string cwd;
      if (!CurrentDirectory(&cwd)) return 0;
      // Setting bit 0x20 folds the case of an ASCII letter ('C' is 0x43, 'c' is 0x63), so "c:x"
      // matches a current directory on "C:". The result keeps the letter as the caller wrote it.
      if ((root[0] | 0x20) == (cwd[0] | 0x20)) rest = cwd.substr(2) + u"\\" + rest;
      else rest = u"\\" + rest;
    }
  } else if (in.size() >= 2 && plat::IsPathSeparator(in[0]) && plat::IsPathSeparator(in[1])) {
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
    // A name that starts with one separator borrows only the drive of the current directory; any
    // other name is put below the whole of it.
    rest = plat::IsPathSeparator(in[0]) ? in : cwd.substr(2) + u"\\" + in;
  }

  // The parts are views into rest, which must therefore stay unchanged until they have been
  // joined.
  const std::vector<std::u16string_view> parts = plat::NamesBelowRoot(rest);
  const bool trailingSep = !rest.empty() && plat::IsPathSeparator(rest.back());
  std::u16string out = root;
  for (const auto& p : parts) (out += u"\\") += p;
  // A bare root needs its backslash, because "C:" alone would mean the current directory on that
  // drive. A separator at the end of the input is kept, and the single test adds just one when
  // both conditions hold.
  if (parts.empty() || trailingSep) out += u"\\";
  const DWORD r = Store(out, buffer, size);
  // The file part points into buffer, so it is set only when the text was copied. For "C:\work\a"
  // the last backslash is at 7 and the pointer goes to index 8; a path that ends in a backslash
  // has no last name and gives null.
  if (filePart && r < size) *filePart = out.back() == u'\\' ? nullptr : buffer + out.find_last_of(u'\\') + 1;
  return r;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR buffer, DWORD size) {
  if (!shortPath || !*shortPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The name exists when it can be found beneath its drive's root, of
  // whatever kind (nothing is opened for data).
  DWORD error = 0;
  const int fd = plat::OpenMapped(shortPath, O_PATH, 0, plat::kOpenAnyType, &error);
  if (fd < 0) {
    SetLastError(error);
    return 0;
  }
  close(fd);
  // The caller's text is returned as it came: a short name is not expanded, and the spelling is
  // not matched to the one on disk.
  return Store(shortPath, buffer, size);
}

// --- information about an open file -------------------------------------------

namespace {

// An object without a descriptor counts as an invalid handle. A caller that holds on to the
// returned pointer keeps the object alive while it works with the descriptor.
std::shared_ptr<plat::FileObject> FileOf(HANDLE file) {
  auto f = plat::LookupHandleAs<plat::FileObject>(file);
  if (f && f->Fd() < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return f;
}

int FdOf(HANDLE file) {
  const auto f = FileOf(file);
  return f ? f->Fd() : -1;
}

// True when the directory open on fd holds nothing but "." and "..".
bool EmptyDirectory(int fd) {
  // Opens the directory afresh because fdopendir takes over its descriptor and closedir closes it,
  // while fd must stay open. The new descriptor also has its own reading position, and can be read
  // even when fd is an O_PATH one.
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own >= 0 ? fdopendir(own) : nullptr;
  if (!d) {
    if (own >= 0) close(own);
    // A directory that cannot be opened for reading counts as not empty, so the delete request
    // that asks is refused.
    return false;
  }
  bool empty = true;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// Times of FILE_BASIC_INFO: 0 leaves a time as it is; -1 (stop updating it)
// has no counterpart here.
constexpr LONGLONG kKeepTime = 0;

using plat::FileTimeOf;

// The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, O_PATH ones
// included.
bool StatOf(int fd, struct statx* st) {
  if (statx(fd, "", AT_EMPTY_PATH, plat::kStatxMask, st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// The last name of the path an open file with this status is known by
// ("" for none: no path, or its last name is gone).
std::string NameOf(int fd, const struct statx& st) {
  const plat::ProcFdPath link(fd);
  char buf[4096];
  const ssize_t n = readlink(link.path, buf, sizeof buf);
  // A result that fills the buffer may have been cut short, and text without a leading slash, such
  // as that of a pipe, is no path. Both give no name.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  // The kernel adds " (deleted)" to the link text of an unlinked file, which would otherwise be
  // taken for part of its name.
  if (st.stx_nlink == 0 && !S_ISDIR(st.stx_mode)) return {};
  const std::string_view path(buf, static_cast<size_t>(n));
  const size_t cut = path.rfind('/');
  return path == "/" ? std::string() : std::string(path.substr(cut + 1));
}

// Linux allows user extended attributes on regular files and directories only, so other kinds get
// an empty record without a system call.
plat::DosRecord DosOf(int fd, const struct statx& st, bool pathOnly = false) {
  return S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode) ? plat::ReadDosRecord(fd, pathOnly) : plat::DosRecord{};
}

// What the attribute queries of one file need, read once: its status, the
// stored record and its name.
struct Facts {
  struct statx st;
  plat::DosRecord dos;
  // The attribute word (reads the name).
  DWORD Attributes(int fd) const { return plat::AttributesOf(st, NameOf(fd, st), dos); }
  LONGLONG Creation() const { return plat::CreationTimeOf(st, dos); }
};

// The status comes first, since the file type in it decides whether there is a record to read. The
// name is not read until Attributes asks for it.
bool FactsOf(const plat::FileObject& file, Facts* f) {
  const int fd = file.Fd();
  if (!StatOf(fd, &f->st)) return false;
  f->dos = DosOf(fd, f->st, file.PathOnly());
  return true;
}

// Gives the file with this status the permission bits `mode` (07777), when
// they differ; an attribute-only descriptor (O_PATH) is reached through its
// /proc name.
bool ChangeMode(int fd, const struct statx& now, mode_t mode) {
  // Leaving equal bits alone keeps the change time as it is, and lets a caller who does not own
  // the file succeed when there is nothing to change.
  if (mode == (now.stx_mode & 07777)) return true;
  // fchmod answers EBADF for an O_PATH descriptor. The flags of the second call are 0 so that it
  // follows the /proc link to the file.
  if (fchmod(fd, mode) != 0 && (errno != EBADF || fchmodat(AT_FDCWD, plat::ProcFdPath(fd).path, mode, 0) != 0)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Guards the copies to and from the caller's buffer; a buffer larger than T is accepted.
template <class T>
bool Fits(DWORD size) {
  if (size < sizeof(T)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  return true;
}

}  // namespace

// Each answer is built in a local structure and copied out at the end, so info needs no particular
// alignment and is left untouched on failure.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  const auto object = FileOf(file);
  if (!object) return FALSE;
  const int fd = object->Fd();
  struct statx st;
  // Handled ahead of the switch because FactsOf makes its own statx call; the other classes share
  // the one below.
  if (infoClass == FileBasicInfo) {
    Facts facts;
    if (!Fits<FILE_BASIC_INFO>(size) || !FactsOf(*object, &facts)) return FALSE;
    FILE_BASIC_INFO b{};
    b.CreationTime.QuadPart = facts.Creation();
    b.LastAccessTime.QuadPart = FileTimeOf(facts.st.stx_atime);
    b.LastWriteTime.QuadPart = FileTimeOf(facts.st.stx_mtime);
    b.ChangeTime.QuadPart = FileTimeOf(facts.st.stx_ctime);
    b.FileAttributes = facts.Attributes(fd);
    std::memcpy(info, &b, sizeof b);
    return TRUE;
  }
  if (!StatOf(fd, &st)) return FALSE;
  switch (infoClass) {
    case FileStandardInfo: {
      if (!Fits<FILE_STANDARD_INFO>(size)) return FALSE;
      FILE_STANDARD_INFO s{};
      // stx_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks
      // are 4096 bytes. For a file with holes this can be less than EndOfFile.
      s.AllocationSize.QuadPart = static_cast<LONGLONG>(st.stx_blocks) * 512;
      s.EndOfFile.QuadPart = static_cast<LONGLONG>(st.stx_size);
      s.NumberOfLinks = st.stx_nlink;
      // True when this object is marked for deletion, or when the file's last name is already
      // gone.
      s.DeletePending = object->DeleteOnClose() || (st.stx_nlink == 0 && !S_ISDIR(st.stx_mode));
      s.Directory = S_ISDIR(st.stx_mode);
      std::memcpy(info, &s, sizeof s);
      return TRUE;
    }
    case FileAttributeTagInfo: {
      if (!Fits<FILE_ATTRIBUTE_TAG_INFO>(size)) return FALSE;
      FILE_ATTRIBUTE_TAG_INFO t{plat::AttributesOf(st, NameOf(fd, st), DosOf(fd, st, object->PathOnly())),
                                plat::ReparseTagOf(st)};
      std::memcpy(info, &t, sizeof t);
      return TRUE;
    }
    case FileIdInfo: {
      if (!Fits<FILE_ID_INFO>(size)) return FALSE;
      FILE_ID_INFO id{};
      // Device 8:1 gives 0x800000001. The 32-bit serial in InformationOf packs the same numbers
      // differently, so the two values cannot be compared.
      id.VolumeSerialNumber = (static_cast<ULONGLONG>(st.stx_dev_major) << 32) | st.stx_dev_minor;
      // The inode number fills the first bytes of the identifier; the rest stay zero from the
      // initialisation.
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
  return plat::QueryFileInformation(file, info, nullptr);
}

BOOL plat::GetSymbolicLinkText(HANDLE link, std::u16string* text) {
  const auto object = FileOf(link);
  if (!object) return FALSE;
  char buf[PATH_MAX];
  // With an empty path readlinkat reads the link that the descriptor itself stands for, so the
  // link must have been opened as itself and not followed.
  const ssize_t n = readlinkat(object->Fd(), "", buf, sizeof buf);
  if (n < 0) {
    SetLastError(errno == EINVAL || errno == ENOENT ? ERROR_NOT_A_REPARSE_POINT : Win32FromErrno(errno));
    return FALSE;
  }
  // readlinkat cuts long text silently; a full buffer is therefore treated as too small.
  if (static_cast<size_t>(n) >= sizeof buf) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  // Makes room for one UTF-16 unit per byte, then shrinks to the number of units written. UTF-8
  // never needs more: a two-byte character becomes one unit, a four-byte one two.
  text->resize(static_cast<size_t>(n));
  text->resize(plat::Utf8ToUtf16Escaped(buf, static_cast<size_t>(n), text->data()));
  return TRUE;
}

// Fills all the records from one reading of the file, so they agree with one another. basic and
// posix may be null; info may not.
BOOL plat::QueryFileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION* info, FILE_BASIC_INFO* basic,
                                PosixStatus* posix) {
  const auto object = FileOf(file);
  if (!object) return FALSE;
  const int fd = object->Fd();
  Facts facts;
  if (!FactsOf(*object, &facts)) return FALSE;
  InformationOf(facts.st, NameOf(fd, facts.st), facts.dos, info, basic);
  if (posix) *posix = PosixStatusOf(facts.st);
  return TRUE;
}

BOOL plat::SetFileMode(HANDLE file, DWORD mode) {
  const auto object = FileOf(file);
  if (!object) return FALSE;
  struct statx now;
  if (!StatOf(object->Fd(), &now)) return FALSE;
  if (S_ISLNK(now.stx_mode)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The mask drops the file type, so a mode taken from PosixStatus can be passed back: 0100644
  // sets 0644.
  return ChangeMode(object->Fd(), now, static_cast<mode_t>(mode & 07777));
}

// Works from the given facts alone, without a descriptor or a system call.
void plat::InformationOf(const struct statx& st, std::string_view name, const DosRecord& dos,
                         BY_HANDLE_FILE_INFORMATION* info, FILE_BASIC_INFO* basic) {
  const DWORD attributes = AttributesOf(st, name, dos);
  const LONGLONG creation = CreationTimeOf(st, dos);
  auto ft = [](LONGLONG v) { return U64ToFileTime(static_cast<ULONGLONG>(v)); };
  info->dwFileAttributes = attributes;
  info->ftCreationTime = ft(creation);
  info->ftLastAccessTime = ft(FileTimeOf(st.stx_atime));
  info->ftLastWriteTime = ft(FileTimeOf(st.stx_mtime));
  // Major number above bit 20, minor below: device 8:1 gives 0x800001.
  info->dwVolumeSerialNumber = (st.stx_dev_major << 20) | st.stx_dev_minor;
  // A size of 5 GiB, 0x140000000, is split into 1 and 0x40000000.
  info->nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.stx_size);
  info->nNumberOfLinks = st.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.stx_ino);
  if (basic) {
    *basic = FILE_BASIC_INFO{};
    basic->CreationTime.QuadPart = creation;
    basic->LastAccessTime.QuadPart = FileTimeOf(st.stx_atime);
    basic->LastWriteTime.QuadPart = FileTimeOf(st.stx_mtime);
    basic->ChangeTime.QuadPart = FileTimeOf(st.stx_ctime);
    basic->FileAttributes = attributes;
  }
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  const auto object = FileOf(file);
  if (!object) return FALSE;
  const int fd = object->Fd();
  switch (infoClass) {
    case FileBasicInfo: {
      if (!Fits<FILE_BASIC_INFO>(size)) return FALSE;
      FILE_BASIC_INFO b;
      std::memcpy(&b, info, sizeof b);
      // What cannot be set here is refused before anything changes: the
      // change time, "stop updating" (-1), and attributes other than
      // READONLY and the stored DOS bits (DIRECTORY and REPARSE_POINT only
      // as what the file is).
      struct statx now;
      if (!StatOf(fd, &now)) return FALSE;
      // NORMAL is accepted but never stored, as it is not among the stored bits.
      const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL | plat::kStoredDosBits |
                             (S_ISDIR(now.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0) |
                             (S_ISLNK(now.stx_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
      if (b.ChangeTime.QuadPart != kKeepTime || b.CreationTime.QuadPart < 0 || b.LastAccessTime.QuadPart < 0 ||
          b.LastWriteTime.QuadPart < 0 || (b.FileAttributes & ~settable)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      // The stored record first: where the file system keeps none, nothing
      // has changed yet when the call fails.
      const plat::DosRecord old = DosOf(fd, now, object->PathOnly());
      plat::DosRecord dos = old;
      // 0 leaves the attributes alone, while any other value replaces the stored bits as a set:
      // with 0x24 stored, a request for 0x21 (READONLY and ARCHIVE) leaves 0x20, and NORMAL alone
      // clears them.
      if (b.FileAttributes != 0) dos.bits = b.FileAttributes & plat::kStoredDosBits;
      if (b.CreationTime.QuadPart != kKeepTime) dos.creation = static_cast<ULONGLONG>(b.CreationTime.QuadPart);
      // Writing only a changed record lets calls that set just times or READONLY succeed where no
      // user attributes are kept. It also comes before the permission change, while an owner about
      // to lose write permission still has it.
      if ((dos.bits != old.bits || dos.creation != old.creation) && !plat::WriteDosRecord(fd, dos)) return FALSE;
      // Turns FILETIME ticks of 100 ns into a timespec; 0 becomes UTIME_OMIT, which leaves that
      // time as it is.
      auto ts = [](LONGLONG v) {
        struct timespec t{};
        if (v == 0) {
          t.tv_nsec = UTIME_OMIT;
        } else {
          const LONGLONG u = v - static_cast<LONGLONG>(kFileTimeUnixEpoch);
          t.tv_sec = u / 10000000;
          t.tv_nsec = (u % 10000000) * 100;
          // Division truncates toward zero, so times before 1970 leave a negative remainder, which
          // timespec does not allow. One tick before 1970 gives 0 s and -100 ns, corrected here to
          // -1 s and 999999900 ns.
          if (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000;
            --t.tv_sec;
          }
        }
        return t;
      };
      // The order is fixed by futimens: access time, then modification time.
      const struct timespec times[2] = {ts(b.LastAccessTime.QuadPart), ts(b.LastWriteTime.QuadPart)};
      if (b.LastAccessTime.QuadPart || b.LastWriteTime.QuadPart) {
        // An attribute-only descriptor (O_PATH) is reached through its
        // /proc name; a symbolic link opened as itself has no times to set
        // here.
        if (S_ISLNK(now.stx_mode)) {
          SetLastError(ERROR_NOT_SUPPORTED);
          return FALSE;
        }
        if (futimens(fd, times) != 0 &&
            (errno != EBADF || utimensat(AT_FDCWD, plat::ProcFdPath(fd).path, times, 0) != 0)) {
          SetLastErrorFromErrno(errno);
          return FALSE;
        }
      }
      if (b.FileAttributes != 0 && !S_ISLNK(now.stx_mode)) {
        mode_t mode = now.stx_mode & 07777;
        // READONLY takes write permission from everyone, but its absence gives it back to the
        // owner only, the bit that AttributesOf looks at: 0664 becomes 0444, and later 0644. A
        // file its owner can already write keeps its bits.
        if (b.FileAttributes & FILE_ATTRIBUTE_READONLY)
          mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else if (!(mode & S_IWUSR))
          mode |= S_IWUSR;
        return ChangeMode(fd, now, mode);
      }
      return TRUE;
    }
    case FileRenameInfo: {
      // Fits with size 0 cannot succeed; it is used to set ERROR_BAD_LENGTH and return false.
      if (size < offsetof(FILE_RENAME_INFO, FileName)) return Fits<FILE_RENAME_INFO>(0);
      FILE_RENAME_INFO r;
      // Only the fixed part is copied, since the name behind it varies in length and a buffer with
      // a short name may be smaller than the whole structure.
      std::memcpy(&r, info, offsetof(FILE_RENAME_INFO, FileName));
      if (r.RootDirectory) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      // The length is in bytes, so it must be even. Subtracting from size cannot wrap after the
      // check above, whereas adding the offset to a huge length could.
      if (r.FileNameLength % 2 || r.FileNameLength > size - offsetof(FILE_RENAME_INFO, FileName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      std::u16string name(r.FileNameLength / 2, u'\0');
      std::memcpy(name.data(), static_cast<const char*>(info) + offsetof(FILE_RENAME_INFO, FileName),
                  r.FileNameLength);
      // In the Win32 structure Flags shares its storage with the one-byte ReplaceIfExists, so only
      // the low byte is looked at; the bytes above it may hold anything.
      return plat::RenameOpenFile(fd, name, (r.Flags & 0xFF) != 0);
    }
    case FileEndOfFileInfo: {
      if (!Fits<FILE_END_OF_FILE_INFO>(size)) return FALSE;
      FILE_END_OF_FILE_INFO e;
      std::memcpy(&e, info, sizeof e);
      if (e.EndOfFile.QuadPart < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // Also lengthens a file, with zeros. Unlike SetEndOfFile, it takes the length from the
      // request and not from the file pointer, which stays where it is.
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
      // Checked when the mark is set, so that the caller learns of it now; withdrawing the mark
      // needs no check.
      if (remove && S_ISDIR(st.st_mode) && !EmptyDirectory(fd)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return FALSE;
      }
      // Nothing is removed here. The object only carries the mark, which FileStandardInfo reports
      // as DeletePending and a later call with DeleteFile 0 takes back.
      object->SetDeleteOnClose(remove);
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
  // Only the low three bits choose the form of the volume name; other flags do not alter the
  // result.
  if ((flags & 0x7) != VOLUME_NAME_DOS) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const std::string path = plat::PathOfFd(fd);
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
  // The prefix adds four characters to the length: "C:\a" is returned as "\\?\C:\a".
  return Store(u"\\\\?\\" + plat::Utf8ToUtf16(windows), buffer, size);
}
