/*
 * Answers volume queries, such as space, flags, drive type and mount point, from Linux file-system
 * calls. Queries by path first map the Windows name and open it to get a descriptor, while those
 * by handle use the descriptor the file object already holds. Both then pass the same statvfs data
 * to shared converters, so a path and a handle on one volume are described alike. Finding the
 * mount point is different: it compares device numbers while climbing the folders.
 */
#include "platform/VolumeSpace.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/PathMap.h"

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The mapped path of a Windows path; 0 or the error.
DWORD MapPath(LPCWSTR name, plat::MappedPath* mapped) {
  if (!name) return ERROR_INVALID_PARAMETER;
  return plat::Drives()->Map(name, mapped);
}

// statvfs of the path, resolved beneath its drive's root.
DWORD StatVfsOf(LPCWSTR name, struct statvfs* sv, long* fsType) {
  plat::MappedPath mapped;
  // A null name or one that cannot be mapped is reported here, before anything is opened.
  if (DWORD e = MapPath(name, &mapped)) return e;
  DWORD error = 0;
  // O_PATH gives a descriptor good enough for fstatvfs and fstatfs without needing read permission
  // on the file itself.
  const int fd = plat::OpenMapped(name, O_PATH, 0, 0, &error);
  if (fd < 0) return error;
  struct statfs sf;
  int rc = fstatvfs(fd, sv);
  // Saved at once because the fstatfs and close that follow may overwrite errno.
  const int err = errno;
  // An unknown type is reported as 0 and is no failure: FlagsOf then adds no type-specific flags
  // and DriveTypeOf answers DRIVE_FIXED.
  if (rc == 0 && fsType) *fsType = fstatfs(fd, &sf) == 0 ? static_cast<long>(sf.f_type) : 0;
  close(fd);
  return rc == 0 ? 0 : Win32FromErrno(err);
}

DWORD Saturate(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

// File systems that keep holes in files, and those with per-file
// compression (the kernel's FS_COMPR_FL). The kernel's header has no
// names for these two.
constexpr unsigned long kZfsMagic = 0x2FC12FC1;
constexpr unsigned long kBcachefsMagic = 0xCA451A4E;

DWORD FlagsOf(const struct statvfs& sv, long fsType) {
  DWORD flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_HARD_LINKS;
  if (sv.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
  // The type arrives as a signed long; keeping the low 32 bits makes numbers with the top bit set,
  // such as 0xCA451A4E, compare equal even if they were sign-extended.
  switch (static_cast<unsigned long>(fsType) & 0xFFFFFFFFul) {
    // Btrfs gets the compression flag and, by falling through, the sparse-file flag too.
    case BTRFS_SUPER_MAGIC: flags |= FILE_FILE_COMPRESSION; [[fallthrough]];
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
    case kBcachefsMagic: flags |= FILE_SUPPORTS_SPARSE_FILES; break;
    default: break;
  }
  return flags;
}

BOOL FillVolumeInfo(const struct statvfs& sv, long fsType, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                    LPDWORD serial, LPDWORD maxComponent, LPDWORD flags, LPWSTR fsName, DWORD fsNameSize) {
  // Labels and file-system names are not provided. A request for either is refused before any
  // output is written, while a buffer of size 0 counts as not asked for.
  if ((volumeNameBuffer && volumeNameSize) || (fsName && fsNameSize)) return Fail(ERROR_NOT_SUPPORTED);
  // Only the low 32 bits of the file-system id fit, so ids that differ higher up give the same
  // serial number.
  if (serial) *serial = static_cast<DWORD>(sv.f_fsid);
  if (maxComponent) *maxComponent = static_cast<DWORD>(sv.f_namemax);
  if (flags) *flags = FlagsOf(sv, fsType);
  return TRUE;
}

// statvfs and, where fsType is given, the file-system type of an open
// descriptor; false with errno.
bool StatVfsOfFd(int fd, struct statvfs* sv, long* fsType) {
  // A negative descriptor fails without touching errno, so callers that report an error must test
  // for it themselves.
  if (fd < 0 || fstatvfs(fd, sv) != 0) return false;
  if (!fsType) return true;
  struct statfs sf;
  // Unlike in StatVfsOf, a type that cannot be read fails the whole query here.
  if (fstatfs(fd, &sf) != 0) return false;
  *fsType = static_cast<long>(sf.f_type);
  return true;
}

constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42u);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42u);

}  // namespace

// Works on two forms of the path. The mapped one is climbed to find the mount point; the given one
// is then cut after the same number of names. For "C:\mnt\data\x\y.txt" with a file system mounted
// on mnt/data, the climb stops at "mnt/data", which is two names, and the result is
// "C:\mnt\data\".
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR out, DWORD size) {
  plat::MappedPath mapped;
  if (DWORD e = MapPath(fileName, &mapped)) return Fail(e);
  std::u16string path(fileName);
  // The Windows form of the drive root part: everything before the first
  // name below the root.
  std::string below = mapped.below;
  while (!below.empty() && below.back() == '/') below.pop_back();
  // Walk up from the deepest existing folder while the parent lies on the
  // same device.
  DWORD error = 0;
  // Gives the device number of a path relative to the drive's root; false when it cannot be opened
  // or queried.
  auto devOf = [&](const std::string& rel, dev_t* dev) {
    const int fd = plat::OpenBeneath(mapped.root, rel, O_PATH, 0, 0);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (ok) *dev = st.st_dev;
    return ok;
  };
  dev_t dev = 0;
  // Names at the end that cannot be opened are dropped one by one, so only a failure at the
  // drive's root itself is an error.
  while (!devOf(below, &dev)) {
    if (below.empty()) {
      error = ERROR_PATH_NOT_FOUND;
      break;
    }
    const size_t cut = below.rfind('/');
    below.resize(cut == std::string::npos ? 0 : cut);
  }
  if (error) return Fail(error);
  while (!below.empty()) {
    const size_t cut = below.rfind('/');
    const std::string parent = cut == std::string::npos ? std::string() : below.substr(0, cut);
    dev_t pdev = 0;
    // A parent on another device means that below is the root of its mount. The climb also ends
    // here when the parent cannot be queried.
    if (!devOf(parent, &pdev) || pdev != dev) break;
    below = parent;
  }
  // Keep as many names of the given path as `below` has.
  size_t names = 0;
  for (char c : below) names += c == '/';
  if (!below.empty()) ++names;
  // Find the end of the root part of the given path, then of `names` names.
  std::u16string result;
  size_t pos = 0;
  // The long-path prefix is skipped when counting but stays in the result, which is cut from the
  // start of path.
  if (path.rfind(u"\\\\?\\", 0) == 0) pos = 4;
  // Drive letter and colon.
  pos += 2;
  if (pos < path.size() && plat::IsPathSeparator(path[pos])) ++pos;
  size_t end = pos;
  for (size_t n = 0; n < names && end < path.size(); ++n) {
    while (end < path.size() && !plat::IsPathSeparator(path[end])) ++end;
    // A run of separators between two names counts as one. After the last name none is taken, so
    // the cut falls right behind that name.
    if (n + 1 < names)
      while (end < path.size() && plat::IsPathSeparator(path[end])) ++end;
  }
  result = path.substr(0, end);
  for (char16_t& c : result)
    if (c == u'/') c = u'\\';
  // "C:" gains its backslash here, while "C:\" already has one and must not get a second.
  if (result.empty() || result.back() != u'\\') result.push_back(u'\\');
  // The terminator counts too: "C:\" needs a size of 4.
  if (result.size() + 1 > size) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::copy(result.begin(), result.end(), out);
  out[result.size()] = 0;
  return TRUE;
}

namespace {

UINT DriveTypeOf(long type) {
  if (type == kNfsMagic || type == kSmbMagic || type == kCifsMagic || type == kSmb2Magic) return DRIVE_REMOTE;
  return DRIVE_FIXED;
}

}  // namespace

UINT GetDriveTypeW(LPCWSTR root) {
  struct statvfs sv;
  long type = 0;
  // Every failure, a null or unmappable name included, gives this one answer, and no error code is
  // set here.
  if (StatVfsOf(root, &sv, &type) != 0) return DRIVE_NO_ROOT_DIR;
  return DriveTypeOf(type);
}

UINT plat::DriveTypeOfHandle(HANDLE file) {
  auto f = plat::LookupHandleAs<plat::FileObject>(file);
  return f ? DriveTypeOfFd(f->Fd()) : DRIVE_NO_ROOT_DIR;
}

UINT plat::DriveTypeOfFd(int fd) {
  struct statfs sf;
  if (fd < 0 || fstatfs(fd, &sf) != 0) return DRIVE_NO_ROOT_DIR;
  return DriveTypeOf(static_cast<long>(sf.f_type));
}

namespace {

// The clusters of GetDiskFreeSpaceW and the bytes of GetDiskFreeSpaceExW
// from one statvfs answer.
plat::DiskFree DiskFreeOf(const struct statvfs& sv) {
  plat::DiskFree d;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where a file system reports that
  // as 0.
  const uint64_t frag = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  // A fragment of 4096 gives 8 sectors of 512 bytes. One of 1000 is no multiple of 512 and becomes
  // a single sector of 1000, so the product still equals the fragment size. If both sizes are 0,
  // the sector is 512 and the cluster has none, which avoids dividing by zero.
  const uint64_t sector = frag >= 512 && frag % 512 == 0 ? 512 : (frag ? frag : 512);
  d.sectorsPerCluster = Saturate(frag / sector);
  d.bytesPerSector = static_cast<DWORD>(sector);
  // With clusters of 4096 bytes the 32-bit counts reach their limit at about 16 TiB; the byte
  // totals below are computed from the unsaturated counts.
  d.freeClusters = Saturate(sv.f_bfree);
  d.totalClusters = Saturate(sv.f_blocks);
  d.availableToCaller = static_cast<uint64_t>(sv.f_bavail) * frag;
  d.totalBytes = static_cast<uint64_t>(sv.f_blocks) * frag;
  d.totalFreeBytes = static_cast<uint64_t>(sv.f_bfree) * frag;
  return d;
}

plat::VolumeStatus VolumeStatusOf(const struct statvfs& sv) {
  plat::VolumeStatus status;
  status.files = sv.f_files;
  status.freeFiles = sv.f_ffree;
  status.availableFiles = sv.f_favail;
  status.id = sv.f_fsid;
  status.readOnly = (sv.f_flag & ST_RDONLY) != 0;
  status.noSetId = (sv.f_flag & ST_NOSUID) != 0;
  status.nameMax = sv.f_namemax;
  return status;
}

}  // namespace

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
  struct statvfs sv;
  if (DWORD e = StatVfsOf(root, &sv, nullptr)) return Fail(e);
  const plat::DiskFree d = DiskFreeOf(sv);
  // Outputs are written only once the query has succeeded, and each may be null when the caller
  // does not want it.
  if (sectorsPerCluster) *sectorsPerCluster = d.sectorsPerCluster;
  if (bytesPerSector) *bytesPerSector = d.bytesPerSector;
  if (freeClusters) *freeClusters = d.freeClusters;
  if (totalClusters) *totalClusters = d.totalClusters;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR dir, ULARGE_INTEGER* availableToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) {
  struct statvfs sv;
  if (DWORD e = StatVfsOf(dir, &sv, nullptr)) return Fail(e);
  const plat::DiskFree d = DiskFreeOf(sv);
  if (availableToCaller) availableToCaller->QuadPart = d.availableToCaller;
  if (total) total->QuadPart = d.totalBytes;
  if (totalFree) totalFree->QuadPart = d.totalFreeBytes;
  return TRUE;
}

BOOL plat::GetVolumeSpaceByHandle(HANDLE file, DiskFree* space, VolumeStatus* status) {
  auto f = plat::LookupHandleAs<plat::FileObject>(file);
  if (!f) return FALSE;
  if (!space) return Fail(ERROR_INVALID_PARAMETER);
  struct statvfs sv;
  // A negative descriptor leaves errno unset, so it is reported as an invalid handle instead of
  // through a stale errno.
  if (!StatVfsOfFd(f->Fd(), &sv, nullptr)) return Fail(f->Fd() < 0 ? ERROR_INVALID_HANDLE : Win32FromErrno(errno));
  *space = DiskFreeOf(sv);
  if (status) *status = VolumeStatusOf(sv);
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeNameBuffer, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponent, LPDWORD flags, LPWSTR fsName, DWORD fsNameSize) {
  struct statvfs sv;
  long type = 0;
  if (DWORD e = StatVfsOf(root, &sv, &type)) return Fail(e);
  return FillVolumeInfo(sv, type, volumeNameBuffer, volumeNameSize, serial, maxComponent, flags, fsName, fsNameSize);
}

BOOL GetVolumeInformationByHandleW(HANDLE file, LPWSTR volumeNameBuffer, DWORD volumeNameSize, LPDWORD serial,
                                   LPDWORD maxComponent, LPDWORD flags, LPWSTR fsName, DWORD fsNameSize) {
  auto f = plat::LookupHandleAs<plat::FileObject>(file);
  if (!f) return FALSE;
  struct statvfs sv;
  long type = 0;
  if (!StatVfsOfFd(f->Fd(), &sv, &type)) return Fail(f->Fd() < 0 ? ERROR_INVALID_HANDLE : Win32FromErrno(errno));
  return FillVolumeInfo(sv, type, volumeNameBuffer, volumeNameSize, serial, maxComponent, flags, fsName, fsNameSize);
}

DWORD plat::VolumeFlagsOfFd(int fd) {
  struct statvfs sv;
  long type = 0;
  // A result of 0 can only mean failure, because FlagsOf starts from flags that are set for every
  // volume.
  return StatVfsOfFd(fd, &sv, &type) ? FlagsOf(sv, type) : 0;
}
