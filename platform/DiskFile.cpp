#include "platform/DiskFile.h"

#include "platform/FileQuery.h"  // FILE_ATTRIBUTE_*
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/PathMap.h"
#include "platform/Pipe.h"  // FILE_FLAG_OPEN_NO_RECALL

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace plat {
namespace {

constexpr DWORD kShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_RANDOM_ACCESS |
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL;
constexpr DWORD kAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY;

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// Tries of CREATE_ALWAYS / OPEN_ALWAYS: a name that exists for the
// exclusive create but not for the plain open is a symbolic link to nothing
// (or a file removed and made again each time); after this many rounds the
// open gives up.
constexpr int kCreateOrOpenTries = 4;

}  // namespace

HANDLE OpenDiskFile(LPCWSTR name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* sa, DWORD disposition,
                    DWORD flags, const DiskOpenOptions& options) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (share & ~kShareBits))
    return Fail(ERROR_INVALID_PARAMETER);
  if (access == 0 || (access & ~(GENERIC_READ | GENERIC_WRITE))) return Fail(ERROR_NOT_SUPPORTED);
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~(kFlags | kAttributes)) return Fail(ERROR_NOT_SUPPORTED);
  const bool mayCreate = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  if (sa && sa->lpSecurityDescriptor && mayCreate) return Fail(ERROR_NOT_SUPPORTED);

  const std::u16string_view path(name);
  const int accessMode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
  // Non-blocking so that a FIFO or device a caller asked for opens at once
  // and behaves as the layer's pipes do; regular files ignore the flag.
  const int base = accessMode | O_NONBLOCK | O_NOCTTY;
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? (options.createMode & ~0222) : options.createMode;
  const unsigned how = options.anyType ? kOpenAnyType : 0;
  bool existed = false;
  int fd = -1;
  DWORD error = 0;
  switch (disposition) {
    case CREATE_NEW:
      fd = OpenMapped(path, base | O_CREAT | O_EXCL, mode, how, &error);
      break;
    case OPEN_EXISTING:
      fd = OpenMapped(path, base, 0, how, &error);
      existed = true;
      break;
    case TRUNCATE_EXISTING:
      fd = OpenMapped(path, base | O_TRUNC, 0, how, &error);
      existed = true;
      break;
    default:
      // Create if missing, else open (and cut): tried in this order until
      // one holds, so that a file made or removed meanwhile is still told
      // apart correctly; bounded, since a symbolic link to nothing keeps
      // answering "exists" and "missing" in turn.
      for (int tries = 0;; ++tries) {
        if (tries == kCreateOrOpenTries) {
          error = ERROR_CANT_RESOLVE_FILENAME;
          break;
        }
        fd = OpenMapped(path, base | O_CREAT | O_EXCL, mode, how, &error);
        if (fd >= 0 || errno != EEXIST) break;
        fd = OpenMapped(path, base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0), 0, how, &error);
        if (fd >= 0 || errno != ENOENT) {
          existed = true;
          break;
        }
      }
  }
  if (fd < 0 && errno == EISDIR && (flags & FILE_FLAG_BACKUP_SEMANTICS) &&
      (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS)) {
    // A directory cannot be opened for writing here; its handle serves for
    // its information only, whatever access was asked for.
    fd = OpenMapped(path, O_RDONLY | O_DIRECTORY, 0, how, &error);
    existed = true;
  }
  if (fd < 0) return Fail(error);

  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Win32FromErrno(err));
  }
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    close(fd);
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (S_ISREG(st.st_mode)) {
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  HANDLE h = FileObject::Insert(fd);
  if (!h) {
    // The table is full: a file this call made goes again.
    std::string posix;
    if (!existed && Drives()->ToPosix(path, &posix) == 0) unlink(posix.c_str());
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  const bool reportExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace plat

BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<plat::FileObject> f = plat::LookupHandleAs<plat::FileObject>(file);
  if (!f) return FALSE;
  const int fd = f->Fd();
  if (f->Type() != FILE_TYPE_DISK || fd < 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  const int mode = fcntl(fd, F_GETFL);
  if (mode != -1 && (mode & O_ACCMODE) == O_RDONLY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
  }
  return TRUE;
}
