#include "platform/FileEnd.h"

#include <unistd.h>

#include <cerrno>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"

namespace {

int DiskFd(HANDLE file) {
  std::shared_ptr<plat::FileObject> f = plat::LookupHandleAs<plat::FileObject>(file);
  if (!f) return -1;
  if (f->Type() != FILE_TYPE_DISK) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
  }
  return f->Fd();
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  const int fd = DiskFd(file);
  if (fd < 0) return INVALID_SET_FILE_POINTER;
  int64_t d = distanceHigh ? (static_cast<int64_t>(*distanceHigh) << 32) | static_cast<uint32_t>(distance)
                           : static_cast<int64_t>(distance);
  const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (moveMethod > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  const off_t pos = ::lseek(fd, static_cast<off_t>(d), whence);
  if (pos < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(0);
  return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = DiskFd(file);
  if (fd < 0) return FALSE;
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd, pos) != 0) {
    SetLastError(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}
