#include "platform/FileAttrs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/CodePage.h"
#include "platform/LastError.h"
#include "platform/Time.h"

namespace plat {
namespace {

constexpr char kDosName[] = "user.kro.dosattrib";

// The attribute's bytes: a version byte (1), three reserved bytes, the
// bits (32-bit little-endian) and the creation time (64-bit little-endian).
constexpr size_t kDosSize = 16;

DosRecord Decode(const unsigned char* p, ssize_t n) {
  DosRecord r;
  if (n != static_cast<ssize_t>(kDosSize) || p[0] != 1) return r;
  for (int i = 3; i >= 0; --i) r.bits = (r.bits << 8) | p[4 + i];
  for (int i = 7; i >= 0; --i) r.creation = (r.creation << 8) | p[8 + i];
  r.bits &= kStoredDosBits;
  return r;
}

// A descriptor's own path under /proc, which the *xattr calls take for
// any kind of descriptor (fgetxattr refuses O_PATH ones), written into buf
// with `name` behind it; false when it does not fit. No formatting call
// and no allocation: on kernels without getxattrat this runs for every
// file that is stat'ed.
bool FormatProcPath(char* buf, size_t size, int fd, const char* name) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  size_t nd = 0;
  unsigned v = fd < 0 ? 0u - static_cast<unsigned>(fd) : static_cast<unsigned>(fd);
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (fd < 0) digits[nd++] = '-';
  const size_t nameLen = name ? std::strlen(name) : 0;
  const size_t need = sizeof kPrefix - 1 + nd + (nameLen ? nameLen + 1 : 0) + 1;
  if (need > size) return false;
  char* p = buf;
  std::memcpy(p, kPrefix, sizeof kPrefix - 1);
  p += sizeof kPrefix - 1;
  while (nd) *p++ = digits[--nd];
  if (nameLen) {
    *p++ = '/';
    std::memcpy(p, name, nameLen);
    p += nameLen;
  }
  *p = 0;
  return true;
}

std::string ProcPath(int fd, const char* name) {
  char buf[48];
  FormatProcPath(buf, sizeof buf, fd, nullptr);
  std::string p = buf;
  if (name && *name) (p += '/') += name;
  return p;
}

}  // namespace

DosRecord ReadDosRecord(int fd, bool pathOnly) {
  // The descriptor itself: no path walk. An O_PATH descriptor refuses the
  // f* calls (EBADF); its /proc name leads to the same file (and without
  // /proc, ENOENT, the descriptor is all there is).
  unsigned char buf[kDosSize + 1];
  ssize_t n = pathOnly ? -1 : fgetxattr(fd, kDosName, buf, sizeof buf);
  if (pathOnly || (n < 0 && errno == EBADF)) {
    char path[48];
    FormatProcPath(path, sizeof path, fd, nullptr);  // always fits
    n = getxattr(path, kDosName, buf, sizeof buf);
    if (n < 0 && errno == ENOENT && pathOnly) n = fgetxattr(fd, kDosName, buf, sizeof buf);
  }
  return n > 0 ? Decode(buf, n) : DosRecord{};
}

namespace {

#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // one number on every architecture since Linux 6.13
#endif

// The argument block of getxattrat (its first version, 16 bytes).
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Cleared when the kernel (or a seccomp filter) refuses getxattrat: every
// later read then goes through the directory's /proc name.
std::atomic<bool> g_xattrAtWorks{true};

// getxattrat of `name` in dirFd, not following a final symbolic link: one
// call, and no walk through /proc as the path form needs for a name
// relative to a descriptor.
ssize_t XattrAt(int dirFd, const char* name, unsigned char* buf, size_t size) {
  XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
  return syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kDosName, &args, sizeof args);
}

// The same read by the /proc name of the directory and `name`.
ssize_t XattrByProcPath(int dirFd, const char* name, unsigned char* buf, size_t size) {
  char path[320];
  if (FormatProcPath(path, sizeof path, dirFd, name)) return lgetxattr(path, kDosName, buf, size);
  return lgetxattr(ProcPath(dirFd, name).c_str(), kDosName, buf, size);
}

}  // namespace

DosRecord ReadDosRecordAt(int dirFd, const char* name) {
  // The directory itself: its /proc name is a link that must be followed,
  // and getxattrat refuses an attribute-only descriptor with an empty path.
  if (!name || !*name) return ReadDosRecord(dirFd);
  unsigned char buf[kDosSize + 1];
  const bool tried = g_xattrAtWorks.load(std::memory_order_relaxed);
  if (tried) {
    const ssize_t n = XattrAt(dirFd, name, buf, sizeof buf);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n > 0 ? Decode(buf, n) : DosRecord{};
  }
  // Without getxattrat (an older kernel answers ENOSYS, a filter may answer
  // EPERM): the path form. Unless it answers EPERM as well (then the file
  // system said so), getxattrat is not tried again.
  const ssize_t n = XattrByProcPath(dirFd, name, buf, sizeof buf);
  if (tried && (n >= 0 || errno != EPERM)) g_xattrAtWorks.store(false, std::memory_order_relaxed);
  return n > 0 ? Decode(buf, n) : DosRecord{};
}

namespace {

int WriteOnce(int fd, const std::string& path, const DosRecord& record) {
  const DWORD bits = record.bits & kStoredDosBits;
  int rc;
  if (bits == 0 && record.creation == 0) {
    rc = fremovexattr(fd, kDosName);
    if (rc != 0 && errno == EBADF) rc = removexattr(path.c_str(), kDosName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    unsigned char buf[kDosSize] = {1};
    for (int i = 0; i < 4; ++i) buf[4 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (int i = 0; i < 8; ++i) buf[8 + i] = static_cast<unsigned char>(record.creation >> (8 * i));
    rc = fsetxattr(fd, kDosName, buf, sizeof buf, 0);
    if (rc != 0 && errno == EBADF) rc = setxattr(path.c_str(), kDosName, buf, sizeof buf, 0);
  }
  return rc;
}

}  // namespace

bool WriteDosRecord(int fd, const DosRecord& record) {
  const std::string path = ProcPath(fd, nullptr);
  int rc = WriteOnce(fd, path, record);
  struct stat st;
  if (rc != 0 && errno == EACCES && fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
    // User attributes need write permission, which a read-only file's owner
    // lacks: the owner may grant it for the write and take it back.
    if (chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      rc = WriteOnce(fd, path, record);
      const int err = errno;
      chmod(path.c_str(), st.st_mode & 07777);
      errno = err;
    }
  }
  if (rc != 0) {
    // No user attributes on this file system, or on this kind of file.
    if (errno == ENOTSUP || errno == EPERM) SetLastError(ERROR_NOT_SUPPORTED);
    else SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

LONGLONG FileTimeOf(const struct statx_timestamp& t) {
  return static_cast<LONGLONG>(kFileTimeUnixEpoch) + t.tv_sec * 10000000LL + t.tv_nsec / 100;
}

DWORD AttributesOf(const struct statx& st, std::string_view name, const DosRecord& dos) {
  DWORD a = dos.bits & kStoredDosBits;
  if (S_ISDIR(st.stx_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.stx_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!(st.stx_mode & S_IWUSR) && !S_ISLNK(st.stx_mode)) a |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
  if (S_ISREG(st.stx_mode) && (st.stx_mask & STATX_BLOCKS) && st.stx_blocks * 512 < st.stx_size)
    a |= FILE_ATTRIBUTE_SPARSE_FILE;
  if ((S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) &&
      (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_COMPRESSED))
    a |= FILE_ATTRIBUTE_COMPRESSED;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

PosixStatus PosixStatusOf(const struct statx& st) {
  return PosixStatus{static_cast<DWORD>(st.stx_mode & (S_IFMT | 07777)), st.stx_uid, st.stx_gid};
}

DWORD ReparseTagOf(const struct statx& st) { return S_ISLNK(st.stx_mode) ? IO_REPARSE_TAG_SYMLINK : 0; }

LONGLONG CreationTimeOf(const struct statx& st, const DosRecord& dos) {
  if (dos.creation != 0) return static_cast<LONGLONG>(dos.creation);
  return FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
}

}  // namespace plat
