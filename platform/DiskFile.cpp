#include "platform/DiskFile.h"

#include "platform/CodePage.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"  // FILE_ATTRIBUTE_*
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/PathMap.h"
#include "platform/Pipe.h"  // FILE_FLAG_OPEN_NO_RECALL
#include "platform/VolumeSpace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
namespace {

constexpr DWORD kShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_RANDOM_ACCESS |
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL | FILE_FLAG_WRITE_THROUGH |
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY;

// Rights that move data, and every right the layer knows. Rights on
// attributes, extended attributes and security are granted with the handle
// and checked by the calls that use them.
constexpr DWORD kReadData = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteData = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kKnownRights = kReadData | kWriteData | FILE_READ_EA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | READ_CONTROL | WRITE_DAC |
                               WRITE_OWNER | SYNCHRONIZE | ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED;

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// Tries of CREATE_ALWAYS / OPEN_ALWAYS: a name that exists for the
// exclusive create but not for the plain open is a symbolic link to nothing
// (or a file removed and made again each time); after this many rounds the
// open gives up.
constexpr int kCreateOrOpenTries = 4;

// OpenCommon's callables (plain lambdas, called in place):
// - open(flags, mode, &error, &st) opens the path with open(2) flags; -1
//   with error (and errno) on failure. Where the open looked at the file's
//   status anyway, it leaves it in st (st_mode 0 where it did not), which
//   saves asking again.
// - lastName() gives the last name of the path, for the check of names
//   that may be created.
// - dropNewFile(created) removes a file that the call created and must not
//   leave behind (it has this status); a call that never creates one passes
//   NoDrop.
constexpr auto NoDrop = [](const struct stat&) {};

struct ShareEntry {
  dev_t dev;
  ino_t ino;
  DWORD access;
  DWORD share;
};

// What the opens of one file ask and refuse, summed, so that an open is
// checked against every other open of the file at once: per right (read,
// write, delete) how many opens hold it and how many refuse to share it.
struct ShareCounts {
  size_t holding[3] = {};
  size_t refusing[3] = {};
  size_t opens = 0;
};

std::mutex g_shareLock;
std::map<uint64_t, ShareEntry> g_shares;
std::map<std::pair<dev_t, ino_t>, ShareCounts> g_shareFiles;
uint64_t g_nextShareId = 1;

constexpr DWORD kShareRead = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kShareWrite = FILE_WRITE_DATA | FILE_APPEND_DATA;

constexpr DWORD kShareRights[3] = {kShareRead, kShareWrite, DELETE};
constexpr DWORD kShareModes[3] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};

// Adds one open to the sums of its file, or takes it away.
void CountShare(ShareCounts& c, DWORD access, DWORD share, bool add) {
  auto step = [add](size_t& n) { add ? ++n : --n; };
  for (int i = 0; i < 3; ++i) {
    if (access & kShareRights[i]) step(c.holding[i]);
    if (!(share & kShareModes[i])) step(c.refusing[i]);
  }
  step(c.opens);
}

// Generic rights as the specific ones the share check compares.
DWORD SpecificRights(DWORD access) {
  if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE)) access |= FILE_READ_DATA;
  if (access & (GENERIC_WRITE | GENERIC_ALL)) access |= FILE_WRITE_DATA;
  if (access & GENERIC_ALL) access |= DELETE;
  return access;
}

template <class Opener, class LastName, class DropNew>
HANDLE OpenCommon(const Opener& open, const LastName& lastName, const DropNew& dropNewFile, DWORD access,
                  DWORD share, const SECURITY_ATTRIBUTES* sa, DWORD disposition, DWORD flags,
                  const DiskOpenOptions& options) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (share & ~kShareBits))
    return Fail(ERROR_INVALID_PARAMETER);
  if (access & ~kKnownRights) return Fail(ERROR_NOT_SUPPORTED);
  // Nothing here holds the privilege a system-security right needs.
  if (access & ACCESS_SYSTEM_SECURITY) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  const bool wantsRead = (access & (kReadData | MAXIMUM_ALLOWED)) != 0;
  const bool wantsWrite = (access & kWriteData) != 0;
  // Append data alone: every write goes to the end of the file.
  const bool appendOnly = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
  if (disposition == TRUNCATE_EXISTING && !wantsWrite) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && !(access & (DELETE | GENERIC_ALL))) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~(kFlags | kAttributes)) return Fail(ERROR_NOT_SUPPORTED);
  const bool mayCreate = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  if (sa && sa->lpSecurityDescriptor && mayCreate) return Fail(ERROR_NOT_SUPPORTED);
  if (mayCreate && !CanCarryName(lastName())) return Fail(ERROR_INVALID_NAME);

  // Without any data right the handle is for the file's information only
  // (O_PATH), unless the call may create the file, which takes a
  // descriptor that can make it.
  const bool dataless = !wantsRead && !wantsWrite;
  const bool pathOnly = dataless && !mayCreate;
  int accessMode = wantsWrite ? (wantsRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (appendOnly) accessMode |= O_APPEND;
  // Non-blocking so that a FIFO or device a caller asked for opens at once
  // and behaves as the layer's pipes do; regular files ignore the flag.
  int base = pathOnly ? O_PATH : (accessMode | O_NONBLOCK | O_NOCTTY);
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) base |= O_NOFOLLOW;
  if (!pathOnly && (flags & FILE_FLAG_WRITE_THROUGH)) base |= O_DSYNC;
  bool direct = !pathOnly && (flags & FILE_FLAG_NO_BUFFERING);
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? (options.createMode & ~0222) : options.createMode;
  bool existed = false;
  bool truncate = false;
  int fd = -1;
  DWORD error = 0;
  struct stat st;
  st.st_mode = 0;
  // O_DIRECT where the file system takes it; else the file opens buffered.
  auto tryOpen = [&](int f, mode_t m) {
    st.st_mode = 0;
    if (direct) {
      const int r = open(f | O_DIRECT, m, &error, &st);
      if (r >= 0 || errno != EINVAL) return r;
      direct = false;
    }
    return open(f, m, &error, &st);
  };
  switch (disposition) {
    case CREATE_NEW:
      fd = tryOpen(base | O_CREAT | O_EXCL, mode);
      break;
    case OPEN_EXISTING:
      fd = tryOpen(base, 0);
      existed = true;
      break;
    case TRUNCATE_EXISTING:
      fd = tryOpen(base, 0);
      existed = true;
      truncate = true;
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
        fd = tryOpen(base | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) break;
        fd = tryOpen(base, 0);
        if (fd >= 0 || errno != ENOENT) {
          existed = true;
          truncate = disposition == CREATE_ALWAYS;
          break;
        }
      }
  }
  // The system refuses to make a file with EISDIR only where the path ends
  // in a separator: it names a folder, and no file can be made in its place
  // (a file, a folder or nothing there alike). That is no refused access.
  const bool folderNamed = fd < 0 && errno == EISDIR && !existed;
  if (fd < 0 && errno == EISDIR && (flags & FILE_FLAG_BACKUP_SEMANTICS) &&
      (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS)) {
    // A directory cannot be opened for writing here; its handle serves for
    // its information only, whatever access was asked for.
    fd = open(O_RDONLY | O_DIRECTORY, 0, &error, &st);
    existed = true;
  }
  if (fd < 0) return Fail(folderNamed && !existed ? ERROR_DIRECTORY_NOT_SUPPORTED : error);

  auto dropNew = [&]() {
    if (!existed) dropNewFile(st);
  };
  if (st.st_mode == 0 && fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Win32FromErrno(err));
  }
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    close(fd);
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (S_ISDIR(st.st_mode) && truncate) {
    close(fd);
    return Fail(ERROR_ACCESS_DENIED);
  }
  uint64_t shareId = 0;
  if (!RegisterShare(st.st_dev, st.st_ino, access, share, &shareId)) {
    close(fd);
    dropNew();
    return Fail(ERROR_SHARING_VIOLATION);
  }
  // Cut only once the share check let the open through.
  // A handle without write access (the caller asked for attributes only)
  // still cuts the file, through a writer of its own on the same file.
  auto cut = [](int f) {
    if (ftruncate(f, 0) == 0) return true;
    if (errno != EBADF && errno != EINVAL) return false;
    ProcFdPath self(f);
    const int w = ::open(self.path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (w < 0) return false;
    const bool ok = ftruncate(w, 0) == 0;
    const int err = errno;
    close(w);
    errno = err;
    return ok;
  };
  if (truncate && S_ISREG(st.st_mode) && st.st_size != 0 && !cut(fd)) {
    const int err = errno;
    ReleaseShare(shareId);
    close(fd);
    return Fail(Win32FromErrno(err));
  }
  if (S_ISREG(st.st_mode) && !pathOnly) {
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  auto object = std::make_shared<FileObject>(fd, pathOnly ? FILE_TYPE_DISK : FileObject::TypeOfMode(st.st_mode));
  object->SetShareId(shareId);
  object->SetPathOnly(pathOnly);
  // The status looked at above is the opened file's: its size stays at hand.
  if (S_ISREG(st.st_mode)) object->SetSizeAtOpen(truncate ? 0 : static_cast<int64_t>(st.st_size));
  object->SetAsyncDisk((flags & FILE_FLAG_OVERLAPPED) != 0, base | (direct ? O_DIRECT : 0), &st);
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) object->SetDeleteOnClose(true);
  HANDLE h = InsertHandle(object);
  if (!h) {
    // The table is full: a file this call made goes again.
    object->SetDeleteOnClose(false);
    object.reset();
    dropNew();
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  const bool reportExisting = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// The last name of a Windows path, in UTF-8 as the file system names it
// (NameMap.h; empty when it has none, or no name the system can be given).
std::string LastNameOf(std::u16string_view path) {
  std::vector<std::u16string_view> names = NamesBelowRoot(path);
  std::string name;
  if (names.empty() || !AppendPosixName(names.back(), &name)) return {};
  return name;
}

// The names of a path relative to a directory as one path below it, each
// as the file system knows it (NameMap.h), ".." taken by name and never
// above it, a final separator kept; false for a name the system cannot be
// given. Made in one pass: a name ".." takes away is never looked at again,
// so one that cannot be converted stands as a NUL byte (which no converted
// name holds) until the end tells.
bool BelowPath(std::u16string_view relative, std::string* below) {
  below->clear();
  size_t i = 0;
  while (i <= relative.size()) {
    size_t j = i;
    while (j < relative.size() && !IsPathSeparator(relative[j])) ++j;
    const std::u16string_view n = relative.substr(i, j - i);
    i = j + 1;
    if (n.empty() || n == u".") continue;
    if (n == u"..") {
      const size_t cut = below->rfind('/');
      below->resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    if (!below->empty()) *below += '/';
    if (!AppendPosixName(n, below)) *below += '\0';
  }
  if (below->find('\0') != std::string::npos) return false;
  if (!relative.empty() && IsPathSeparator(relative.back()) && !below->empty()) *below += '/';
  return true;
}

}  // namespace

BOOL GetFileSizeAtOpen(HANDLE file, LONGLONG* size) {
  const std::shared_ptr<FileObject> f = LookupHandleAs<FileObject>(file);
  if (!f || f->SizeAtOpen() < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *size = f->SizeAtOpen();
  return TRUE;
}

HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  std::shared_ptr<FileObject> file = LookupHandleAs<FileObject>(original);
  if (!file) return INVALID_HANDLE_VALUE;
  const int src = file->Fd();
  if (src < 0 || file->Type() != FILE_TYPE_DISK) return Fail(ERROR_INVALID_HANDLE);
  if (flags & (kAttributes & ~FILE_ATTRIBUTE_NORMAL)) return Fail(ERROR_INVALID_PARAMETER);
  const ProcFdPath self(src);
  struct stat before;
  if (fstat(src, &before) != 0) return Fail(Win32FromErrno(errno));
  auto open = [&](int f, mode_t, DWORD* error, struct stat* found) {
    // The descriptor's own file: an O_PATH reopen of the magic link opens
    // whatever the descriptor holds, a symbolic link included.
    int fd;
    if (f & O_PATH) {
      do fd = ::open(self.path, O_PATH | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
    } else {
      do fd = ::open(self.path, (f & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
      *error = Win32FromErrno(errno);
      return -1;
    }
    if (fstat(fd, found) != 0 || found->st_dev != before.st_dev || found->st_ino != before.st_ino) {
      close(fd);
      found->st_mode = 0;
      *error = ERROR_FILE_INVALID;
      errno = ESTALE;
      return -1;
    }
    *error = 0;
    return fd;
  };
  auto last = [] { return std::string(); };
  return OpenCommon(open, last, NoDrop, access, share, nullptr, OPEN_EXISTING, flags, DiskOpenOptions{});
}

BOOL CreateFolder(LPCWSTR path) {
  MappedPath mapped;
  if (DWORD e = Drives()->Map(path, &mapped)) {
    SetLastError(e);
    return FALSE;
  }
  std::string below = mapped.below;
  while (!below.empty() && below.back() == '/') below.pop_back();
  if (below.empty()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  const size_t cut = below.rfind('/');
  const std::string name = cut == std::string::npos ? below : below.substr(cut + 1);
  if (!CanCarryName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const int dir = OpenBeneath(mapped.root, cut == std::string::npos ? std::string() : below.substr(0, cut),
                              O_PATH | O_DIRECTORY, 0, 0);
  if (dir < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
    return FALSE;
  }
  const int rc = mkdirat(dir, name.c_str(), 0700);
  const int err = errno;
  close(dir);
  if (rc != 0) {
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : Win32FromErrno(err));
    return FALSE;
  }
  return TRUE;
}

bool RegisterShare(dev_t dev, ino_t ino, DWORD access, DWORD share, uint64_t* id) {
  access = SpecificRights(access);
  *id = 0;
  // Opens that neither move data nor delete take part in no share check.
  if (!(access & (kShareRead | kShareWrite | DELETE))) return true;
  std::lock_guard<std::mutex> lock(g_shareLock);
  ShareCounts& counts = g_shareFiles[{dev, ino}];  // a new file's sums are all 0: nothing refuses
  for (int i = 0; i < 3; ++i) {
    if (((access & kShareRights[i]) && counts.refusing[i]) || (counts.holding[i] && !(share & kShareModes[i])))
      return false;
  }
  CountShare(counts, access, share, true);
  *id = g_nextShareId++;
  g_shares.emplace(*id, ShareEntry{dev, ino, access, share});
  return true;
}

void ReleaseShare(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(g_shareLock);
  const auto it = g_shares.find(id);
  if (it == g_shares.end()) return;
  const ShareEntry& e = it->second;
  const auto file = g_shareFiles.find({e.dev, e.ino});
  if (file != g_shareFiles.end()) {
    CountShare(file->second, e.access, e.share, false);
    if (file->second.opens == 0) g_shareFiles.erase(file);
  }
  g_shares.erase(it);
}

HANDLE OpenDiskFile(LPCWSTR name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* sa, DWORD disposition,
                    DWORD flags, const DiskOpenOptions& options) {
  const std::u16string_view path(name);
  const unsigned how = (options.anyType ? kOpenAnyType : 0) | ((flags & FILE_FLAG_OPEN_REPARSE_POINT) ? kOpenLinks : 0);
  auto open = [&](int f, mode_t m, DWORD* error, struct stat* st) {
    st->st_mode = 0;
    return OpenMapped(path, f, m, how, error);
  };
  auto last = [&]() { return LastNameOf(path); };
  auto drop = [&](const struct stat& created) {
    std::string posix;
    struct stat now;
    if (Drives()->ToPosix(path, &posix) == 0 && lstat(posix.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino)
      unlink(posix.c_str());
  };
  return OpenCommon(open, last, drop, access, share, sa, disposition, flags, options);
}

HANDLE OpenDiskFileBeneath(HANDLE directory, LPCWSTR relative, DWORD access, DWORD share,
                           const SECURITY_ATTRIBUTES* sa, DWORD disposition, DWORD flags,
                           const DiskOpenOptions& options) {
  if (!relative) {
    if (!LookupHandleAs<FileObject>(directory)) return INVALID_HANDLE_VALUE;
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return OpenDiskFileBeneath(directory, std::u16string_view(relative), access, share, sa, disposition, flags,
                             options);
}

HANDLE OpenDiskFileBeneath(HANDLE directory, std::u16string_view relative, DWORD access, DWORD share,
                           const SECURITY_ATTRIBUTES* sa, DWORD disposition, DWORD flags,
                           const DiskOpenOptions& options) {
  std::shared_ptr<FileObject> dir = LookupHandleAs<FileObject>(directory);
  if (!dir) return INVALID_HANDLE_VALUE;
  const int dirFd = dir->Fd();
  if (dirFd < 0) return Fail(ERROR_DIRECTORY);
  // A handle that names no directory fails every open beneath it with
  // ENOTDIR; only then is it looked at.
  auto notDirectory = [dirFd]() {
    struct stat st;
    return fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode);
  };
  std::string below;
  if (!BelowPath(relative, &below)) return Fail(ERROR_INVALID_NAME);
  const unsigned how = (options.anyType ? kOpenAnyType : 0) | ((flags & FILE_FLAG_OPEN_REPARSE_POINT) ? kOpenLinks : 0);
  auto open = [&](int f, mode_t m, DWORD* error, struct stat* st) {
    const int fd = OpenBeneathFd(dirFd, below, f, m, how, st);
    if (fd >= 0) {
      *error = 0;
      return fd;
    }
    const int err = errno;
    *error = err == ENOTDIR && notDirectory() ? ERROR_DIRECTORY : Win32FromErrno(err);
    if (err == ENOENT) {
      std::string folder = below;
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      const size_t cut = folder.rfind('/');
      folder.resize(cut == std::string::npos ? 0 : cut);
      const int d = OpenBeneathFd(dirFd, folder, O_PATH | O_DIRECTORY, 0, 0);
      *error = d >= 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
      if (d >= 0) close(d);
    }
    errno = err;
    return -1;
  };
  auto last = [&]() {
    std::string b = below;
    while (!b.empty() && b.back() == '/') b.pop_back();
    const size_t cut = b.rfind('/');
    return cut == std::string::npos ? b : b.substr(cut + 1);
  };
  // A new file this call made and must drop again lies in its folder; the
  // folder is found beneath the directory as the file was, and the name is
  // removed only while it still leads to that file.
  auto drop = [&](const struct stat& created) {
    std::string b = below;
    while (!b.empty() && b.back() == '/') b.pop_back();
    const size_t cut = b.rfind('/');
    const int folder = OpenBeneathFd(dirFd, cut == std::string::npos ? std::string() : b.substr(0, cut),
                                     O_PATH | O_DIRECTORY, 0, 0);
    if (folder < 0) return;
    const std::string name = cut == std::string::npos ? b : b.substr(cut + 1);
    struct stat now;
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino)
      unlinkat(folder, name.c_str(), 0);
    close(folder);
  };
  return OpenCommon(open, last, drop, access, share, sa, disposition, flags, options);
}

ByName QueryInformationBeneath(HANDLE directory, LPCWSTR relative, bool openLink, BY_HANDLE_FILE_INFORMATION* info,
                               FILE_BASIC_INFO* basic, FILE_ATTRIBUTE_TAG_INFO* tag, PosixStatus* posix) {
  std::shared_ptr<FileObject> dir = LookupHandleAs<FileObject>(directory);
  if (!dir || dir->Fd() < 0 || !relative) return ByName::OpenIt;
  std::string below;
  if (!BelowPath(relative, &below) || below.empty() || below.back() == '/') return ByName::OpenIt;
  const size_t cut = below.rfind('/');
  const std::string name = cut == std::string::npos ? below : below.substr(cut + 1);
  if (name == "." || name == "..") return ByName::OpenIt;
  // The folder is found as an open finds it (beneath the directory, no
  // link leading out); the directory itself needs no open.
  int folder = dir->Fd();
  if (cut != std::string::npos) {
    folder = OpenBeneathFd(folder, std::string_view(below).substr(0, cut), O_PATH | O_DIRECTORY, 0, 0);
    if (folder < 0) {
      if (errno != ENOENT) return ByName::OpenIt;
      SetLastError(ERROR_PATH_NOT_FOUND);
      return ByName::Failed;
    }
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) close(fd);
    }
  } closer{folder, folder != dir->Fd()};
  // The name itself, never what a symbolic link names: a link to follow is
  // left to the open, which keeps the walk beneath the directory.
  struct statx st;
  if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
    if (errno != ENOENT) return ByName::OpenIt;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ByName::Failed;
  }
  const bool plain = S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode);
  if (!plain && !(openLink && S_ISLNK(st.stx_mode))) return ByName::OpenIt;
  const DosRecord dos = plain ? ReadDosRecordAt(folder, name.c_str()) : DosRecord{};
  InformationOf(st, name, dos, info, basic);
  if (posix) *posix = PosixStatusOf(st);
  tag->FileAttributes = info->dwFileAttributes;
  tag->ReparseTag = ReparseTagOf(st);
  return ByName::Done;
}

UINT DriveTypeBeneath(HANDLE directory, LPCWSTR relativeFolder) {
  std::shared_ptr<FileObject> dir = LookupHandleAs<FileObject>(directory);
  std::string below;
  if (!dir || dir->Fd() < 0 || !relativeFolder || !BelowPath(relativeFolder, &below)) return DRIVE_UNKNOWN;
  if (below.empty()) return DriveTypeOfFd(dir->Fd());
  const int folder = OpenBeneathFd(dir->Fd(), below, O_PATH | O_DIRECTORY, 0, 0);
  if (folder < 0) return DRIVE_UNKNOWN;
  const UINT type = DriveTypeOfFd(folder);
  close(folder);
  return type;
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
  // Any handle with data access flushes, a read-only one too, as fsync(2)
  // does: the file's data written through other handles or processes goes
  // to the device alike. A handle for information only has no data access.
  const int mode = fcntl(fd, F_GETFL);
  if (mode != -1 && (mode & O_PATH)) {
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
