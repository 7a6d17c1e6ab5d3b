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

namespace {

// Moves the pointer; false with the last error set. A position before the
// start fails with ERROR_NEGATIVE_SEEK and leaves the pointer where it was.
bool Seek(HANDLE file, int64_t distance, DWORD moveMethod, int64_t* position) {
  if (moveMethod > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int fd = DiskFd(file);
  if (fd < 0) return false;
  const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd, static_cast<off_t>(distance), whence);
  if (pos < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
    return false;
  }
  *position = pos;
  return true;
}

}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  const int64_t d = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                        static_cast<uint32_t>(distance))
                                 : static_cast<int64_t>(distance);
  int64_t pos;
  if (!Seek(file, d, moveMethod, &pos)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  // Success clears the last error, so that a position whose low half is
  // INVALID_SET_FILE_POINTER can be told from a failure.
  SetLastError(0);
  return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
  int64_t pos;
  if (!Seek(file, distance.QuadPart, moveMethod, &pos)) return FALSE;
  if (newPosition) newPosition->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = DiskFd(file);
  if (fd < 0) return FALSE;
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd, pos) != 0) {
    SetLastError(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
