/*
 * Keeps named streams of a file in its user extended attributes, and copies, locks and identifies
 * whole files. A stream path is split at its colon, the file part is opened through the drive
 * mapping, and the stream name becomes an attribute name. Since streams are plain user attributes,
 * copying those attributes carries them to the new file. CopyFileW writes under a temporary name
 * and gives the result its final name last, so the target name does not lead to a half-written
 * copy.
 */
#include "platform/FileStreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameOps.h"
#include "platform/PathMap.h"

namespace {

// The code is computed and stored before the caller's local Fd objects close, so their close
// cannot disturb the errno it was made from.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Owns its descriptor; a negative number means none. Copying is off because a second close could
// hit a number that has been reused by then.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Attribute errors that mean "no such stream": none set, or a file system
// without user attributes.
bool NoStream(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

// Stream "s" becomes "user.DosStream.s:$DATA". Reading and deleting must build the same name, and
// the "user." prefix is what makes CopyUserAttributes take streams along.
std::string AttributeName(const std::u16string& stream) {
  return "user.DosStream." + plat::Utf16ToUtf8(stream) + ":$DATA";
}

int FdOf(HANDLE h) {
  // The object is released on return and just the number is left, so the caller's handle must stay
  // open while the number is in use.
  std::shared_ptr<plat::FileObject> f = plat::LookupHandleAs<plat::FileObject>(h);
  return f ? f->Fd() : -1;
}

// Opens the file of a stream path for its attributes.
int OpenForAttributes(const std::u16string& file, DWORD* error) {
  return plat::OpenMapped(file, O_RDONLY | O_CLOEXEC, 0, 0, error);
}

// Copies the user attributes of one descriptor to another.
bool CopyUserAttributes(int from, int to) {
  ssize_t n = flistxattr(from, nullptr, 0);
  if (n < 0) return NoStream(errno);
  // The extra byte keeps the size above 0: with a size of 0 the second call would merely measure
  // the list again.
  std::vector<char> names(static_cast<size_t>(n) + 1);
  n = flistxattr(from, names.data(), names.size());
  if (n < 0) return NoStream(errno);
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    // The list is a run of null-terminated names. The step comes before the prefix test, so a
    // skipped name still moves the loop on.
    at += static_cast<ssize_t>(strlen(name)) + 1;
    if (strncmp(name, "user.", 5) != 0) continue;
    ssize_t size = fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    std::vector<char> value(static_cast<size_t>(size));
    size = fgetxattr(from, name, value.data(), value.size());
    if (size < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(size), 0) != 0) return false;
  }
  return true;
}

}  // namespace

namespace plat {

bool SplitStreamPath(LPCWSTR path, std::u16string* file, std::u16string* stream) {
  if (!path) return false;
  const std::u16string_view p(path);
  // Ends up as the index where the last path element starts. In "C:\dir\a.txt:s" it is 7 and the
  // colon is found at 12, which gives "C:\dir\a.txt" and "s".
  size_t last = 0;
  for (size_t i = 0; i < p.size(); ++i)
    if (IsPathSeparator(p[i])) last = i + 1;
  // A drive's "C:" is no stream separator.
  size_t from = last;
  if (last == 0 && p.size() >= 2 && p[1] == u':') from = 2;
  const size_t colon = p.find(u':', from);
  // Refuses a path without a stream, one with nothing after the colon, and one with no file name
  // before it.
  if (colon == std::u16string_view::npos || colon + 1 >= p.size() || colon == last) return false;
  *file = std::u16string(p.substr(0, colon));
  *stream = std::u16string(p.substr(colon + 1));
  return true;
}

BOOL ReadFileStream(LPCWSTR streamPath, std::vector<unsigned char>* content) {
  std::u16string file, stream;
  if (!content || !SplitStreamPath(streamPath, &file, &stream)) return Fail(ERROR_INVALID_NAME);
  DWORD error = 0;
  Fd fd(OpenForAttributes(file, &error));
  if (fd.fd < 0) return Fail(error);
  const std::string name = AttributeName(stream);
  // The size is asked first and the value read second. ERANGE means the value has grown in
  // between, so both steps are repeated; one that has shrunk is cut to the length read.
  for (;;) {
    const ssize_t n = fgetxattr(fd.fd, name.c_str(), nullptr, 0);
    if (n < 0) return Fail(NoStream(errno) ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
    content->assign(static_cast<size_t>(n), 0);
    const ssize_t got = fgetxattr(fd.fd, name.c_str(), content->data(), content->size());
    if (got >= 0) {
      content->resize(static_cast<size_t>(got));
      return TRUE;
    }
    if (errno != ERANGE) return Fail(NoStream(errno) ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
  }
}

BOOL DeleteFileStream(LPCWSTR streamPath) {
  std::u16string file, stream;
  if (!SplitStreamPath(streamPath, &file, &stream)) return Fail(ERROR_INVALID_NAME);
  DWORD error = 0;
  Fd fd(OpenForAttributes(file, &error));
  if (fd.fd < 0) return Fail(error);
  if (fremovexattr(fd.fd, AttributeName(stream).c_str()) != 0)
    return Fail(NoStream(errno) ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
  return TRUE;
}

BOOL LockWholeFile(HANDLE file, bool exclusive) {
  const int fd = FdOf(file);
  if (fd < 0) return FALSE;
  // LOCK_NB makes a conflicting lock fail at once as a sharing violation instead of waiting for
  // its holder.
  while (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return Fail(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32FromErrno(errno));
  }
  return TRUE;
}

bool PathNamesOpenFile(HANDLE file, LPCWSTR path) {
  const int fd = FdOf(file);
  if (fd < 0 || !path) return false;
  DWORD error = 0;
  Fd byPath(plat::OpenMapped(path, O_PATH | O_CLOEXEC, 0, 0, &error));
  struct stat a{}, b{};
  if (byPath.fd < 0 || fstat(fd, &a) != 0 || fstat(byPath.fd, &b) != 0) return false;
  // Device and inode together identify a file, whatever name led to it. Both descriptors are still
  // open here, so the inode number cannot have been reused.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Adds to the target and overwrites, but does not remove user attributes that the source lacks.
BOOL CopyFileMetadata(HANDLE from, HANDLE to) {
  const int a = FdOf(from), b = FdOf(to);
  if (a < 0 || b < 0) return FALSE;
  struct stat st{};
  if (fstat(a, &st) != 0 || fchmod(b, st.st_mode & 07777) != 0 || !CopyUserAttributes(a, b))
    return Fail(Win32FromErrno(errno));
  return TRUE;
}

}  // namespace plat

BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
  if (!existing || !newName) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  Fd from(plat::OpenMapped(existing, O_RDONLY | O_CLOEXEC, 0, 0, &error));
  if (from.fd < 0) return Fail(error);
  plat::ParentDir target;
  if (DWORD e = target.Open(newName)) return Fail(e);
  // An early answer that saves the copying; the link below makes the binding decision. Not
  // following links lets a dangling symbolic link count as existing.
  if (failIfExists && faccessat(target.Fd(), target.At(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(ERROR_FILE_EXISTS);
  // A temporary name beside the target, then a rename into place.
  unsigned char r[8];
  if (getrandom(r, sizeof r, 0) != sizeof r) return Fail(Win32FromErrno(errno));
  char tmp[64];
  snprintf(tmp, sizeof tmp, ".copy-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
           r[7]);
  // O_EXCL refuses a name that is already there, and 0600 keeps other users out until the source's
  // mode is applied.
  Fd to(openat(target.Fd(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (to.fd < 0) return Fail(Win32FromErrno(errno));
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(from.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(to.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  struct stat st{};
  ok = ok && fstat(from.fd, &st) == 0 && fchmod(to.fd, st.st_mode & 07777) == 0 &&
       CopyUserAttributes(from.fd, to.fd) && fsync(to.fd) == 0;
  // Without overwrite the name is taken by a link, which fails when the
  // target appeared meanwhile.
  if (ok) {
    if (failIfExists) {
      ok = linkat(target.Fd(), tmp, target.Fd(), target.At(), 0) == 0;
      if (!ok && errno == EEXIST) {
        unlinkat(target.Fd(), tmp, 0);
        return Fail(ERROR_FILE_EXISTS);
      }
      unlinkat(target.Fd(), tmp, 0);
    } else {
      // The rename replaces an existing target in one step; up to here the old content is
      // untouched.
      ok = renameat(target.Fd(), tmp, target.Fd(), target.At()) == 0;
    }
  }
  if (!ok) {
    // Saved first, because the clean-up may overwrite errno.
    const int err = errno;
    unlinkat(target.Fd(), tmp, 0);
    return Fail(Win32FromErrno(err));
  }
  return TRUE;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  std::string posix;
  for (const char* name : {"TMP", "TEMP"}) {
    const char* v = getenv(name);
    // A value that is empty or does not start with "/" is passed over; TMP wins over TEMP.
    if (v && *v == '/') {
      posix = v;
      break;
    }
  }
  if (posix.empty()) posix = "/tmp";
  std::u16string windows;
  if (!plat::Drives()->ToWindows(posix, &windows)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (windows.empty() || !plat::IsPathSeparator(windows.back())) windows.push_back(u'\\');
  // Counts the terminator. With C: as the root, "/tmp" becomes "C:\tmp\": 8 are needed and 7 is
  // returned on success.
  const DWORD need = static_cast<DWORD>(windows.size() + 1);
  if (!buffer || size < need) return need;
  std::memcpy(buffer, windows.data(), windows.size() * sizeof(WCHAR));
  buffer[windows.size()] = 0;
  return need - 1;
}
