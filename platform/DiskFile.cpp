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

// The error of a failed open. ENOENT names the file when its folder exists
// and the folder otherwise, as Windows tells the two apart.
DWORD OpenError(int err, const std::string& path) {
  if (err != ENOENT) return Win32FromErrno(err);
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t cut = folder.rfind('/');
  folder.resize(cut == 0 ? 1 : cut);
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace

HANDLE OpenDiskFile(LPCWSTR name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* sa, DWORD disposition,
                    DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (share & ~kShareBits))
    return Fail(ERROR_INVALID_PARAMETER);
  if (access == 0 || (access & ~(GENERIC_READ | GENERIC_WRITE))) return Fail(ERROR_NOT_SUPPORTED);
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~(kFlags | kAttributes)) return Fail(ERROR_NOT_SUPPORTED);
  const bool mayCreate = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  if (sa && sa->lpSecurityDescriptor && mayCreate) return Fail(ERROR_NOT_SUPPORTED);

  std::string path;
  std::u16string_view windows(name);
  if (DWORD e = Drives()->ToPosix(windows, &path)) return Fail(e);

  const int accessMode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
  // Non-blocking so that a FIFO or device opens at once and behaves as the
  // layer's pipes do; regular files ignore the flag.
  const int base = accessMode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, mode);
      break;
    case OPEN_EXISTING:
      fd = open(path.c_str(), base);
      existed = true;
      break;
    case TRUNCATE_EXISTING:
      fd = open(path.c_str(), base | O_TRUNC);
      existed = true;
      break;
    default:
      // Create if missing, else open (and cut): tried in this order until
      // one holds, so that a file made or removed meanwhile is still told
      // apart correctly.
      for (;;) {
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) break;
        fd = open(path.c_str(), base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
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
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    existed = true;
  }
  if (fd < 0) return Fail(OpenError(errno, path));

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
    if (!existed) unlink(path.c_str());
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
