#include "platform/PathMap.h"

#include "platform/CaseMap.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

namespace plat {
namespace {

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "\\?\" exactly: the prefix is only ever written with backslashes.
bool HasLongPrefix(std::u16string_view p) {
  return p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && p[2] == u'?' && p[3] == u'\\';
}

// The process's current directory as the system reports it; 0 or the
// Win32 error.
DWORD PosixCurrentDirectory(std::string* out) {
  std::string buf(4096, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return Win32FromErrno(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  *out = std::move(buf);
  return 0;
}

}  // namespace

std::vector<std::u16string_view> NamesBelowRoot(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    const std::u16string_view part = path.substr(i, j - i);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

DriveTable::DriveTable(std::string_view setting) {
  if (setting.empty()) {
    m_drives.push_back({u'C', "/"});
    return;
  }
  size_t begin = 0;
  for (;;) {
    const size_t end = setting.find(',', begin);
    const std::string_view entry = setting.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (entry.size() < 3 || !IsLetter(static_cast<unsigned char>(entry[0])) || entry[1] != '=' ||
        entry[2] != '/' || RootOf(static_cast<WCHAR>(entry[0]))) {
      m_valid = false;
      m_drives.clear();
      return;
    }
    // The root with runs of "/" made one and no trailing "/".
    std::string root;
    for (char c : entry.substr(2))
      if (c != '/' || root.empty() || root.back() != '/') root.push_back(c);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    // "." and ".." would hide the folder from the way back (ToWindows
    // compares with the paths the system reports).
    if ((root + "/").find("/./") != std::string::npos || (root + "/").find("/../") != std::string::npos) {
      m_valid = false;
      m_drives.clear();
      return;
    }
    m_drives.push_back({AsciiUpper(static_cast<WCHAR>(entry[0])), std::move(root)});
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

const std::string* DriveTable::RootOf(WCHAR letter) const {
  for (const Drive& d : m_drives)
    if (d.letter == AsciiUpper(letter)) return &d.root;
  return nullptr;
}

DWORD DriveTable::CurrentDirectory(std::u16string* windows) const {
  if (!m_valid) return ERROR_INVALID_DRIVE;
  std::string cwd;
  if (DWORD e = PosixCurrentDirectory(&cwd)) return e;
  return ToWindows(cwd, windows) ? 0 : ERROR_PATH_NOT_FOUND;
}

DWORD DriveTable::Map(std::u16string_view path, MappedPath* mapped) const {
  if (!m_valid) return ERROR_INVALID_DRIVE;
  if (!IsSystemText(path)) return ERROR_INVALID_NAME;
  if (path.empty()) return ERROR_PATH_NOT_FOUND;

  const bool prefixed = HasLongPrefix(path);
  if (prefixed) {
    path.remove_prefix(4);
    if (path.size() >= 4 && AsciiUpper(path[0]) == u'U' && AsciiUpper(path[1]) == u'N' && AsciiUpper(path[2]) == u'C' &&
        path[3] == u'\\')
      return ERROR_BAD_NETPATH;
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':' || (path.size() > 2 && !IsPathSeparator(path[2])))
      return ERROR_NOT_SUPPORTED;
  } else if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // "\\.\X" and "\\?\X" name devices; anything else is a network name.
    if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') && (path.size() == 3 || IsPathSeparator(path[3])))
      return ERROR_NOT_SUPPORTED;
    return ERROR_BAD_NETPATH;
  }

  // The drive and the path below its root.
  WCHAR drive;
  std::u16string rest;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    drive = AsciiUpper(path[0]);
    rest = path.substr(2);
    if (!prefixed && (rest.empty() || !IsPathSeparator(rest[0]))) {
      // Relative to the drive's current directory.
      std::u16string cwd;
      if (DWORD e = CurrentDirectory(&cwd)) {
        if (e != ERROR_PATH_NOT_FOUND) return e;
      } else if (cwd[0] == drive) {
        rest = rest.empty() ? cwd.substr(2) : cwd.substr(2) + u"\\" + rest;
      }
    }
  } else {
    std::u16string cwd;
    if (DWORD e = CurrentDirectory(&cwd)) return e;
    drive = cwd[0];
    rest = IsPathSeparator(path[0]) ? std::u16string(path) : cwd.substr(2) + u"\\" + std::u16string(path);
  }
  const std::string* root = RootOf(drive);
  if (!root) return ERROR_PATH_NOT_FOUND;

  const std::u16string_view r(rest);
  const std::vector<std::u16string_view> parts = NamesBelowRoot(r);
  std::string below;
  for (const auto& part : parts) {
    if (!below.empty()) below.push_back('/');
    // The images of the characters Windows forbids become those characters
    // again (NameMap.h).
    if (!AppendPosixName(part, &below)) return ERROR_INVALID_NAME;
  }
  if (!parts.empty() && IsPathSeparator(r.back())) below.push_back('/');
  mapped->root = *root;
  mapped->below = std::move(below);
  return 0;
}

DWORD DriveTable::ToPosix(std::u16string_view path, std::string* posix) const {
  MappedPath mapped;
  if (DWORD e = Map(path, &mapped)) return e;
  *posix = mapped.Posix();
  return 0;
}

std::string MappedPath::Posix() const {
  if (below.empty()) return root;
  return root == "/" ? root + below : root + "/" + below;
}

const DriveTable::Drive* DriveTable::Holder(std::string_view posix, std::string_view* below) const {
  if (posix.empty() || posix[0] != '/') return nullptr;
  const Drive* best = nullptr;
  for (const Drive& d : m_drives) {
    const bool holds = d.root == "/" || (posix.substr(0, d.root.size()) == d.root &&
                                         (posix.size() == d.root.size() || posix[d.root.size()] == '/'));
    if (holds && (!best || d.root.size() > best->root.size())) best = &d;
  }
  if (best && below) *below = best->root == "/" ? posix : posix.substr(best->root.size());
  return best;
}

bool DriveTable::ToWindows(std::string_view posix, std::u16string* windows) const {
  std::string_view below;
  const Drive* drive = Holder(posix, &below);
  if (!drive) return false;
  std::u16string out{drive->letter, u':'};
  if (below.empty()) below = "/";
  // Each name in its Windows form (NameMap.h); a name that has none leaves
  // the path without one.
  if (!AppendWindowsPath(below, &out)) return false;
  *windows = std::move(out);
  return true;
}

namespace {

std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const DriveTable>& TableSlot() {
  static std::shared_ptr<const DriveTable> table;
  return table;
}

std::shared_ptr<const DriveTable> ReadSetting() {
  const char* value = std::getenv("KRO_DRIVES");
  return std::make_shared<const DriveTable>(value ? value : "");
}

}  // namespace

std::shared_ptr<const DriveTable> Drives() {
  std::lock_guard<std::mutex> lock(TableMutex());
  if (!TableSlot()) TableSlot() = ReadSetting();
  return TableSlot();
}

void ReloadDrives() {
  std::shared_ptr<const DriveTable> table = ReadSetting();
  std::lock_guard<std::mutex> lock(TableMutex());
  TableSlot() = std::move(table);
}

// --- opening beneath a root -------------------------------------------------

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.Release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      const int err = errno;
      close(fd);
      errno = err;
    }
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Set once the kernel has said it has no openat2, or from the start where
// KRO_OPEN_BY_WALK=1 asks for the walk that kernels without it take (read
// once, for the whole process: tests use it to run every open that way).
bool WalkAsked() {
  const char* v = std::getenv("KRO_OPEN_BY_WALK");
  return v && std::strcmp(v, "1") == 0;
}
std::atomic<bool> g_noOpenat2{WalkAsked()};

int Fail(int err) {
  errno = err;
  return -1;
}

// openat2 beneath dir; ENOSYS when the kernel lacks it, EXDEV when the
// kernel would have to leave dir or meets an absolute link on the way.
int OpenAt2(int dir, const char* rel, int flags, mode_t mode, bool whole) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = whole ? RESOLVE_NO_MAGICLINKS : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    return -1;
  }
}

// The names of a "/"-separated path pushed onto a stack of names still to
// walk, so that the first name is on top.
void PushNames(std::vector<std::string>* pending, std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    const size_t cut = path.rfind('/', end - 1);
    const size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
    if (end > begin) pending->emplace_back(path.substr(begin, end - begin));
    if (cut == std::string_view::npos) break;
    end = cut;
  }
}

// Where RESOLVE_BENEATH refuses a path wholesale (an absolute link on the
// way, or a ".." it cannot vouch for), the path is walked here one name at
// a time and its links are followed by their text: every name is opened
// with O_NOFOLLOW, each link's text is read and walked the same way, and
// ".." steps back only along the folders walked. An absolute link is
// followed when its text names a place beneath the root's own path (every
// place, when the root is "/"); a link or ".." that leads out fails with
// EACCES, a chain of more than 40 links with ELOOP. So nothing outside the
// root is ever opened, and a link that stays inside works whether its text
// is relative or absolute.
int OpenFollowingBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  constexpr int kMaxLinks = 40;
  bool mustBeDir = false;
  while (!rel.empty() && rel.back() == '/') {
    rel.remove_suffix(1);
    mustBeDir = true;
  }
  std::vector<std::string> pending;
  PushNames(&pending, rel);
  // The folders walked below dir; the top is where the walk stands.
  std::vector<Fd> folders;
  auto here = [&] { return folders.empty() ? dir : folders.back().fd; };
  // The root's own path, read when the first absolute link needs it.
  std::string rootPath;
  bool rootKnown = false;
  int links = 0;
  for (;;) {
    if (pending.empty()) {
      // The walk ended on a folder ("", or a link or ".." last).
      int fd;
      do fd = openat(here(), ".", (flags & ~O_NOFOLLOW) | O_DIRECTORY | O_CLOEXEC, mode);
      while (fd < 0 && errno == EINTR);
      return fd;
    }
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.empty()) return Fail(EACCES);
      folders.pop_back();
      continue;
    }
    // A path that ends in "/" names a folder, as the system reads it: a new
    // file cannot be made there (EISDIR, whether something is there or
    // not), and a link as the last name is followed to its folder even
    // under O_NOFOLLOW, which speaks of the name without the "/".
    if (last && mustBeDir && (flags & O_CREAT)) return Fail(EISDIR);
    // A last name that must not be followed (O_NOFOLLOW, or a new file,
    // which is never made through a link) opens as it stands.
    if (last && !mustBeDir && (flags & (O_NOFOLLOW | O_CREAT))) {
      int fd;
      do fd = openat(here(), name.c_str(), flags | O_CLOEXEC | (mustBeDir ? O_DIRECTORY : 0), mode);
      while (fd < 0 && errno == EINTR);
      return fd;
    }
    Fd step(openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (step.fd < 0) return -1;
    struct stat st;
    if (fstat(step.fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(ELOOP);
      std::string text(PATH_MAX, '\0');
      const ssize_t n = readlinkat(step.fd, "", text.data(), text.size());
      if (n <= 0 || static_cast<size_t>(n) >= text.size()) return Fail(n == 0 ? ENOENT : EACCES);
      text.resize(static_cast<size_t>(n));
      std::string_view target(text);
      if (target[0] == '/') {
        if (!rootKnown) {
          const ProcFdPath self(dir);
          std::string buf(PATH_MAX, '\0');
          const ssize_t m = readlink(self.path, buf.data(), buf.size());
          if (m > 0 && buf[0] == '/' && static_cast<size_t>(m) < buf.size()) rootPath.assign(buf.data(), m);
          rootKnown = true;
        }
        if (rootPath.empty()) return Fail(EACCES);
        // The text must name the root's own folders first, plainly (no
        // "." or ".." among them): what follows lies beneath the root.
        std::vector<std::string> want;
        PushNames(&want, rootPath);
        std::vector<std::string> names;
        PushNames(&names, target);
        while (!want.empty()) {
          if (names.empty() || names.back() != want.back()) return Fail(EACCES);
          names.pop_back();
          want.pop_back();
        }
        folders.clear();
        pending.insert(pending.end(), names.begin(), names.end());
      } else {
        PushNames(&pending, target);
      }
      continue;
    }
    if (last) {
      // The file found; opened again by name without following, so that a
      // link swapped in meanwhile is refused rather than followed.
      int fd;
      do fd = openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | (mustBeDir ? O_DIRECTORY : 0), mode);
      while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno == ELOOP) return Fail(EACCES);
      return fd;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    folders.emplace_back(step.Release());
  }
}

// The same by walking: every folder on the way is opened with O_NOFOLLOW,
// and so is the last name, so no symbolic link is followed anywhere.
int OpenByWalk(int dir, std::string_view rel, int flags, mode_t mode, unsigned options) {
  bool mustBeDir = false;
  while (!rel.empty() && rel.back() == '/') {
    rel.remove_suffix(1);
    mustBeDir = true;
  }
  if (rel.empty()) rel = ".";
  Fd current(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) return -1;
  for (;;) {
    const size_t cut = rel.find('/');
    const std::string name(rel.substr(0, cut));
    if (name.empty() || name == ".." || (name == "." && cut != std::string_view::npos)) return Fail(EINVAL);
    if (cut == std::string_view::npos) {
      const int last = flags | O_NOFOLLOW | O_CLOEXEC | (mustBeDir ? O_DIRECTORY : 0);
      int fd;
      do fd = openat(current.fd, name.c_str(), last, mode);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) return Fail(errno == ELOOP ? EACCES : errno);
      struct stat st;
      if ((flags & O_PATH) && !(options & kOpenLinks) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        return Fail(EACCES);
      }
      return fd;
    }
    Fd next(openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link: tell the two
      // apart.
      struct stat st;
      if (errno == ENOTDIR && fstatat(current.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Fail(EACCES);
      return -1;
    }
    std::swap(current.fd, next.fd);
    rel.remove_prefix(cut + 1);
  }
}

// Opens rel beneath dir. A root of "/" holds everything there is: nothing
// can lead out of it, so links are followed as the system follows them
// (only the magic links of /proc are refused, where openat2 exists).
int Resolve(int dir, const std::string& rel, int flags, mode_t mode, unsigned options, bool whole) {
  const char* name = rel.empty() ? "." : rel.c_str();
  if (!(options & kOpenByWalk) && !g_noOpenat2.load(std::memory_order_relaxed)) {
    const int fd = OpenAt2(dir, name, flags | O_CLOEXEC, mode, whole);
    if (fd >= 0) return fd;
    if (errno == EXDEV) return OpenFollowingBeneath(dir, rel, flags, mode);
    if (errno != ENOSYS) return -1;
    g_noOpenat2.store(true, std::memory_order_relaxed);
  }
  if (whole && !(options & kOpenByWalk)) {
    int fd;
    do fd = openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
  }
  return OpenByWalk(dir, rel, flags, mode, options);
}

bool Plain(mode_t m) { return S_ISREG(m) || S_ISDIR(m); }

bool PlainOrLink(mode_t m, unsigned options, int flags) {
  return Plain(m) || ((options & kOpenLinks) && (flags & O_NOFOLLOW) && S_ISLNK(m));
}

int OpenBeneathImpl(int root, bool whole, std::string_view below, int flags, mode_t mode, unsigned options,
                    struct stat* found);

}  // namespace

int OpenBeneath(const std::string& root, std::string_view below, int flags, mode_t mode, unsigned options) {
  if ((flags & O_CREAT) && !(flags & O_EXCL)) return Fail(EINVAL);
  Fd rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.fd < 0) return -1;
  return OpenBeneathImpl(rootFd.fd, root == "/", below, flags, mode, options, nullptr);
}

int OpenBeneathFd(int rootFd, std::string_view below, int flags, mode_t mode, unsigned options, struct stat* found) {
  if (found) found->st_mode = 0;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) return Fail(EINVAL);
  return OpenBeneathImpl(rootFd, false, below, flags, mode, options, found);
}

namespace {

int OpenBeneathImpl(int root, bool whole, std::string_view below, int flags, mode_t mode, unsigned options,
                    struct stat* status) {
  const std::string rel(below);
  struct {
    int fd;
  } rootFd{root};
  auto keep = [status](const struct stat& st) {
    if (status) *status = st;
  };
  // A new file is a regular file; O_PATH touches no data; and a caller may
  // ask for any kind on purpose.
  if ((flags & O_CREAT) || (flags & O_PATH) || (options & kOpenAnyType)) {
    Fd fd(Resolve(rootFd.fd, rel, flags, mode, options, whole));
    if (fd.fd < 0) return -1;
    struct stat st;
    // O_DIRECTORY has made sure of the kind already.
    if ((flags & O_PATH) && !(options & kOpenAnyType) && !(flags & O_DIRECTORY)) {
      if (fstat(fd.fd, &st) != 0 || !PlainOrLink(st.st_mode, options, flags)) return Fail(EACCES);
      keep(st);
    }
    return fd.Release();
  }
  // Otherwise the kind is checked before anything is opened for data, so
  // that opening a FIFO or device has no effect: the file is found with
  // O_PATH, checked, and opened again through its descriptor.
  Fd found(Resolve(rootFd.fd, rel, O_PATH | (flags & (O_DIRECTORY | O_NOFOLLOW)), 0, options, whole));
  if (found.fd < 0) return -1;
  struct stat st;
  if (fstat(found.fd, &st) != 0) return -1;
  if (!Plain(st.st_mode)) return Fail(EACCES);
  int fd = -1;
  if (S_ISDIR(st.st_mode)) {
    // A directory reopens through itself: "." of the descriptor is the very
    // directory, with no walk through /proc. Without search permission on
    // it, "." cannot be looked up: /proc then.
    do fd = openat(found.fd, ".", (flags & ~O_NOFOLLOW) | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EACCES) {
      if (fd >= 0) keep(st);
      return fd;
    }
  }
  const ProcFdPath self(found.fd);
  do fd = open(self.path, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  // The reopen of the descriptor's own file: the status checked is its.
  if (fd >= 0) keep(st);
  if (fd >= 0 || errno != ENOENT) return fd;
  // Without /proc: open by name again and make sure it is the file checked.
  Fd again(Resolve(rootFd.fd, rel, flags, 0, options, whole));
  if (again.fd < 0) return -1;
  struct stat st2;
  if (fstat(again.fd, &st2) != 0) return -1;
  if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino) return Fail(EAGAIN);
  keep(st2);
  return again.Release();
}

}  // namespace

int OpenMapped(std::u16string_view windowsPath, int flags, mode_t mode, unsigned options, DWORD* error) {
  MappedPath mapped;
  if (DWORD e = Drives()->Map(windowsPath, &mapped)) {
    *error = e;
    return -1;
  }
  const int fd = OpenBeneath(mapped.root, mapped.below, flags, mode, options);
  if (fd >= 0) {
    *error = 0;
    return fd;
  }
  const int err = errno;
  *error = Win32FromErrno(err);
  if (err == ENOENT) {
    // Windows tells a missing file (its folder exists) from a missing
    // folder.
    std::string folder = mapped.below;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    const size_t cut = folder.rfind('/');
    folder.resize(cut == std::string::npos ? 0 : cut);
    const int dir = OpenBeneath(mapped.root, folder, O_PATH | O_DIRECTORY, 0, options);
    *error = dir >= 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (dir >= 0) close(dir);
  }
  errno = err;
  return -1;
}

}  // namespace plat
