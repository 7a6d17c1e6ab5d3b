/*
 * Carries out two file-system controls on an open disk file. DeviceIoControl resolves the handle
 * to a descriptor, sets the returned count to 0 because neither control produces output, and
 * dispatches on the code. Both helpers first ask the volume's flags whether the feature exists;
 * only compression then changes anything on the file.
 */
#include "platform/DeviceControl.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/PathMap.h"
#include "platform/VolumeSpace.h"

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL SetSparse(int fd, LPVOID in, DWORD inSize) {
  // Without a complete buffer the call counts as a request to set; only an explicit zero asks for
  // clearing and is refused.
  if (in && inSize >= sizeof(FILE_SET_SPARSE_BUFFER)) {
    FILE_SET_SPARSE_BUFFER b;
    std::memcpy(&b, in, sizeof b);
    if (!b.SetSparse) return Fail(ERROR_NOT_SUPPORTED);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Win32FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_INVALID_PARAMETER);
  if (!(plat::VolumeFlagsOfFd(fd) & FILE_SUPPORTS_SPARSE_FILES)) return Fail(ERROR_INVALID_FUNCTION);
  // The file system keeps holes in every file: nothing to store.
  return TRUE;
}

// These three errno values are taken to mean that the file system lacks the flag calls; others
// keep their usual mapping.
DWORD FlagError(int e) { return e == ENOTTY || e == EOPNOTSUPP || e == EINVAL ? ERROR_INVALID_FUNCTION : Win32FromErrno(e); }

BOOL SetCompression(int fd, LPVOID in, DWORD inSize) {
  if (!in || inSize < sizeof(WORD)) return Fail(ERROR_INVALID_PARAMETER);
  WORD format;
  std::memcpy(&format, in, sizeof format);
  if (!(plat::VolumeFlagsOfFd(fd) & FILE_FILE_COMPRESSION)) return Fail(ERROR_INVALID_FUNCTION);
  // The flag calls need a descriptor of the file itself: an attribute-only
  // one (O_PATH) is opened again through its /proc name.
  int target = fd;
  // Only a descriptor opened here is closed below; fd stays with its file object.
  int own = -1;
  if (fcntl(fd, F_GETFL) & O_PATH) {
    const plat::ProcFdPath self(fd);
    own = open(self.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own < 0) return Fail(Win32FromErrno(errno));
    target = own;
  }
  int flags = 0;
  int rc = ioctl(target, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    // Changes the compression bit alone and keeps the file's other flags; an unchanged word is not
    // written back.
    const int wanted = format == COMPRESSION_FORMAT_NONE ? (flags & ~FS_COMPR_FL) : (flags | FS_COMPR_FL);
    if (wanted != flags) rc = ioctl(target, FS_IOC_SETFLAGS, &wanted);
  }
  // Saved now because close may overwrite errno.
  const int e = errno;
  if (own >= 0) close(own);
  return rc == 0 ? TRUE : Fail(FlagError(e));
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD returned,
                     LPOVERLAPPED overlapped) {
  const auto file = plat::LookupHandleAs<plat::FileObject>(device);
  if (!file) return FALSE;
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (returned) *returned = 0;
  const int fd = file->Fd();
  if (fd < 0 || file->Type() != FILE_TYPE_DISK) return Fail(ERROR_INVALID_HANDLE);
  switch (code) {
    case FSCTL_SET_SPARSE: return SetSparse(fd, in, inSize);
    case FSCTL_SET_COMPRESSION: return SetCompression(fd, in, inSize);
    default: return Fail(ERROR_INVALID_FUNCTION);
  }
}
