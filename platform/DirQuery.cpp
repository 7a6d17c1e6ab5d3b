#include "platform/DirQuery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/NameMap.h"
#include "platform/NtStatus.h"
#include "platform/PathMap.h"

namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

constexpr ULONG kFixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
constexpr ULONG kFixedPosix = offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, FileName);

ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

NTSTATUS StatusOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EBADF:
      return STATUS_ACCESS_DENIED;
    case ENOENT:
      return STATUS_NO_SUCH_FILE;
    case ENOTDIR:
      return STATUS_OBJECT_TYPE_MISMATCH;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// A name as an entry gives it, in `wide`: its Windows form (NameMap.h), "."
// and ".." as they stand. False, with `wide` empty, when the name cannot be
// carried.
bool EntryName(std::string_view name, std::u16string& wide) {
  wide.clear();
  if (name == "." || name == "..") {
    wide.assign(name.begin(), name.end());
    return true;
  }
  return plat::AppendWindowsName(name, &wide);
}

// One entry written at `out`, which has `room` bytes; the bytes it took
// (aligned), or 0 when it did not fit. `wide` (`units` long) is the
// entry's name as EntryName gives it.
// With posix, the entry is a FILE_BOTH_DIR_POSIX_INFORMATION one.
ULONG PutEntry(unsigned char* out, ULONG room, const struct statx& st, const char* name, size_t nameBytes,
               const WCHAR* wide, size_t units, const plat::DosRecord& dos, bool posix) {
  const ULONG fixed = posix ? kFixedPosix : kFixed;
  const ULONG need = fixed + static_cast<ULONG>(units * sizeof(WCHAR));
  if (need > room) return 0;
  FILE_BOTH_DIR_INFORMATION e{};
  e.CreationTime.QuadPart = plat::CreationTimeOf(st, dos);
  e.LastAccessTime.QuadPart = plat::FileTimeOf(st.stx_atime);
  e.LastWriteTime.QuadPart = plat::FileTimeOf(st.stx_mtime);
  e.ChangeTime.QuadPart = plat::FileTimeOf(st.stx_ctime);
  const bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
  // A symbolic link's size is its own: the length of its text.
  e.EndOfFile.QuadPart = S_ISREG(st.stx_mode) || S_ISLNK(st.stx_mode) ? static_cast<LONGLONG>(st.stx_size) : 0;
  e.AllocationSize.QuadPart = S_ISREG(st.stx_mode) ? static_cast<LONGLONG>(st.stx_blocks) * 512 : 0;
  e.FileAttributes = plat::AttributesOf(st, dots ? std::string_view() : std::string_view(name, nameBytes), dos);
  e.FileNameLength = static_cast<ULONG>(units * sizeof(WCHAR));
  e.EaSize = plat::ReparseTagOf(st);
  std::memcpy(out, &e, kFixed);
  if (posix) {
    const plat::PosixStatus p = plat::PosixStatusOf(st);
    const ULONG status[4] = {p.mode, p.uid, p.gid, st.stx_nlink};
    const ULONGLONG size = st.stx_size;
    std::memset(out + kFixed, 0, offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode) - kFixed);
    std::memcpy(out + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode), status, sizeof status);
    std::memcpy(out + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Size), &size, sizeof size);
  }
  std::memcpy(out + fixed, wide, units * sizeof(WCHAR));
  const ULONG used = Align8(need);
  if (used > need && used <= room) std::memset(out + need, 0, used - need);
  return used <= room ? used : need;
}

// An entry for a name no Windows path can address, in the POSIX class
// only: no name (it has no Windows form) and Mode 0, so that the caller
// can count what was left out.
ULONG PutLeftOut(unsigned char* out, ULONG room) {
  if (kFixedPosix > room) return 0;
  std::memset(out, 0, kFixedPosix);
  return Align8(kFixedPosix) <= room ? Align8(kFixedPosix) : kFixedPosix;
}

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK status,
                              PVOID buffer, ULONG length, FILE_INFORMATION_CLASS infoClass,
                              BOOLEAN returnSingleEntry, UNICODE_STRING* fileName, BOOLEAN restartScan) {
  auto done = [status](NTSTATUS s, ULONG bytes) {
    if (status) {
      status->u.Status = s;
      status->Information = bytes;
    }
    return s;
  };
  if (infoClass != FileBothDirectoryInformation && infoClass != FileBothDirectoryPosixInformation)
    return done(STATUS_INVALID_INFO_CLASS, 0);
  const bool posix = infoClass == FileBothDirectoryPosixInformation;
  const ULONG fixed = posix ? kFixedPosix : kFixed;
  if (event || apc || (fileName && fileName->Length)) return done(STATUS_NOT_SUPPORTED, 0);
  if (!buffer || length < fixed) return done(STATUS_INFO_LENGTH_MISMATCH, 0);
  const auto object = plat::LookupHandleAs<plat::FileObject>(file);
  if (!object || object->Fd() < 0) return done(STATUS_INVALID_HANDLE, 0);
  const int fd = object->Fd();
  // The position after the last record consumed: where the next call
  // starts when this one stops inside a batch. A batch read whole leaves
  // the descriptor at the last record's d_off, so it is asked for once.
  off_t resume = 0;
  if (restartScan) {
    if (lseek(fd, 0, SEEK_SET) < 0) return done(StatusOfErrno(errno), 0);
  } else {
    resume = lseek(fd, 0, SEEK_CUR);
  }

  auto* const out = static_cast<unsigned char*>(buffer);
  ULONG used = 0;
  ULONG lastEntry = 0;
  bool any = false;
  bool cutShort = false;  // an entry did not fit (or one was asked for)
  alignas(8) char raw[16384];
  std::u16string wide;  // one entry's name in its Windows form
  // Chains the entry just written (took bytes; 0 when it did not fit, and
  // then it is the first of the next call) behind the last one. False when
  // the call ends here.
  const auto place = [&](ULONG took, off_t next) {
    if (took == 0) {
      cutShort = true;
      return false;
    }
    if (any) reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(out + lastEntry)->NextEntryOffset = used - lastEntry;
    reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(out + used)->NextEntryOffset = 0;
    lastEntry = used;
    used += took;
    any = true;
    resume = next;
    if (returnSingleEntry) {
      cutShort = true;
      return false;
    }
    return true;
  };
  while (!cutShort && used + fixed <= length) {
    const long n = syscall(SYS_getdents64, fd, raw, sizeof raw);
    if (n < 0) return done(StatusOfErrno(errno), 0);
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(raw + pos);
      pos += d->d_reclen;
      const size_t nameBytes = std::strlen(d->d_name);
      const bool dots = std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0;
      struct statx st;
      if (!EntryName(std::string_view(d->d_name, nameBytes), wide)) {
        if (!posix) {
          resume = d->d_off;
          continue;
        }
        if (!place(PutLeftOut(out + used, length - used), d->d_off)) break;
        continue;
      }
      if (statx(fd, d->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, plat::kStatxMask, &st) != 0) {
        if (errno == ENOENT) {  // removed since it was read
          resume = d->d_off;
          continue;
        }
        return done(StatusOfErrno(errno), 0);
      }
      const plat::DosRecord dos = (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) && !dots
                                      ? plat::ReadDosRecordAt(fd, d->d_name)
                                      : plat::DosRecord{};
      if (!place(PutEntry(out + used, length - used, st, d->d_name, nameBytes, wide.data(), wide.size(), dos, posix),
                 d->d_off))
        break;
    }
    if (cutShort && lseek(fd, resume, SEEK_SET) < 0) return done(StatusOfErrno(errno), 0);
  }
  if (!any) return done(cutShort ? STATUS_BUFFER_OVERFLOW : STATUS_NO_MORE_FILES, 0);
  return done(STATUS_SUCCESS, used);
}

DWORD GetLogicalDrives() {
  const auto table = plat::Drives();
  if (!table->Valid()) {
    SetLastError(ERROR_INVALID_DRIVE);
    return 0;
  }
  DWORD mask = 0;
  for (const auto& d : table->List())
    if (d.letter >= u'A' && d.letter <= u'Z') mask |= 1u << (d.letter - u'A');
  return mask;
}
