#include "platform/NameOps.h"

#include "platform/LinkText.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/PathMap.h"

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailErrno(int err) {
  SetLastErrorFromErrno(err);
  return FALSE;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool StatAt(int dir, const char* name, struct statx* st) {
  return statx(dir, name, AT_SYMLINK_NOFOLLOW, plat::kStatxMask, st) == 0;
}

// The error for a name that is not there: its folder exists, so the file is
// what is missing.
BOOL FailMissing(int err) { return err == ENOENT ? Fail(ERROR_FILE_NOT_FOUND) : FailErrno(err); }

// The path of p's last name below its root.
std::string PathBelow(const plat::ParentDir& p) {
  std::string below = p.FolderBelow();
  if (!below.empty()) below += '/';
  below += p.Name();
  return below;
}

// A symbolic link whose target is a directory beneath the drive's root.
bool LinkToDirectory(const plat::ParentDir& p) {
  const int fd = p.OpenSameRoot(PathBelow(p), O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// How a look at a path's last name takes a symbolic link standing there
// when the path ended in a separator.
enum class Through {
  kNever,    // a call that acts on the name itself: rmdir(2), rename(2) and
             // unlink(2) never follow it
  kBeneath,  // a look through the name: stat("x/") follows it, here only
             // beneath the root, as opens do
};

// The last name of p (not the root itself), judged by one rule wherever a
// call looks at it: its status as it stands, read from the name without
// its trailing separators (statx follows a final link when the name ends
// in "/", whatever its flags say, and would tell what stands outside the
// root). Where the path ended in a separator the name must be a folder: a
// link there is "not a directory" (ENOTDIR) for a call that acts on the
// name, and followed beneath the root for a look through it (EACCES for
// one that leads out, whether or not anything stands where it leads;
// ENOTDIR where it leads to no folder); a name of any other kind is
// ENOTDIR. False with errno. *followed, where given, receives the
// descriptor (O_PATH, the caller's to close) of the folder a link led to,
// else -1.
bool JudgeName(const plat::ParentDir& p, Through through, struct statx* st, int* followed = nullptr) {
  if (followed) *followed = -1;
  if (!StatAt(p.Fd(), p.Name().c_str(), st)) return false;
  if (!p.FolderOnly() || S_ISDIR(st->stx_mode)) return true;
  if (!S_ISLNK(st->stx_mode) || through == Through::kNever) {
    errno = ENOTDIR;
    return false;
  }
  const int fd = p.OpenSameRoot(PathBelow(p), O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  if (statx(fd, "", AT_EMPTY_PATH, plat::kStatxMask, st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  if (followed) *followed = fd;
  else close(fd);
  return true;
}

// A name judged for a call that acts on it: "not a directory" for a name
// that must be a folder and is not, else as a missing name is answered.
BOOL FailJudged(int err) { return err == ENOTDIR ? Fail(ERROR_DIRECTORY) : FailMissing(err); }

// renameat2 with RENAME_NOREPLACE where the file system has it; elsewhere a
// check before the rename (a name that appears in between is replaced).
int RenameNoReplace(int oldDir, const char* oldName, int newDir, const char* newName) {
  if (syscall(SYS_renameat2, oldDir, oldName, newDir, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The name as it stands: with its trailing "/" the look would follow a
  // link there.
  std::string bare(newName);
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st;
  if (fstatat(newDir, bare.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(oldDir, oldName, newDir, newName);
}

// Copies the data, permissions, times and DOS record of `from` into the new
// file `to`; false with errno.
bool CopyContents(int from, int to, const struct statx& st) {
  for (;;) {
    const ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // No in-kernel copy between these file systems: copy through a buffer.
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t r = read(from, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = write(to, buf.data() + done, static_cast<size_t>(r - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += w;
      }
    }
    break;
  }
  if (fchmod(to, st.stx_mode & 07777) != 0) return false;
  const struct timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                    {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
  if (futimens(to, times) != 0) return false;
  plat::DosRecord dos = plat::ReadDosRecord(from);
  if (dos.creation == 0) dos.creation = static_cast<ULONGLONG>(plat::CreationTimeOf(st, dos));
  plat::WriteDosRecord(to, dos);  // where the target's file system keeps it
  return true;
}

// A name for the copy that is not taken yet, hidden while it is made.
std::string TemporaryName() {
  unsigned char r[6] = {};
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    const auto t = static_cast<unsigned long>(time(nullptr)) ^ static_cast<unsigned long>(getpid());
    std::memcpy(r, &t, sizeof r);
  }
  char name[32];
  std::snprintf(name, sizeof name, ".kro-move-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
  return name;
}

// The root of p's path as the system resolves it ("" where it does not
// tell).
std::string RootPathOf(const plat::ParentDir& p) {
  if (p.RootFd() >= 0) return plat::PathOfFd(p.RootFd());
  const int fd = open(p.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string root = plat::PathOfFd(fd);
  close(fd);
  return root;
}

// The link's own path below its root, its folder as the system resolved
// it (the one its descriptor is open on: a folder reached through a link
// to "." lies higher than its path as written says, and a text made from
// the written one would lead elsewhere); false where that folder lies
// outside the root or the system does not tell.
bool LinkBelow(const plat::ParentDir& p, std::string& below) {
  const std::string root = RootPathOf(p);
  const std::string folder = plat::PathOfFd(p.Fd());
  if (root.empty() || folder.empty()) return false;
  if (root != "/" && (folder.compare(0, root.size(), root) != 0 ||
                      (folder.size() > root.size() && folder[root.size()] != '/')))
    return false;
  below = folder.substr(root == "/" ? 1 : std::min(folder.size(), root.size() + 1));
  if (!below.empty()) below += '/';
  below += p.Name();
  return true;
}

// Whether a relative link text, read from the folder of the link at
// linkBelow, stays beneath the root (LinkText.h).
bool TextStaysBeneath(const std::string& linkBelow, const std::string& text) {
  if (text.empty() || text[0] == '/') return false;
  return plat::LinkTextStaysBeneath(std::string_view(text), static_cast<int64_t>(plat::PathNames(linkBelow).size()) - 1);
}

// Whether a link with this text, standing as the name of `at` (in its
// folder as the system resolved it), leads nowhere out of the root: a
// relative text read from that folder, an absolute one from the top, each
// by its shape (LinkText.h).
bool LinkTextStaysAt(const std::string& text, const plat::ParentDir& at) {
  std::string below;
  if (!text.empty() && text[0] == '/') {
    const std::string root = RootPathOf(at);
    return !root.empty() && plat::AbsoluteLinkTextStaysBeneath(text, root);
  }
  return LinkBelow(at, below) && TextStaysBeneath(below, text);
}

// Whether the name `name` in the folder open on dir, where it is a
// symbolic link, would lead nowhere out of the root standing as the name
// of `at`: its text is read there and judged from at's folder. A name that
// is no link (or no longer there) leads nowhere; a text that cannot be
// read is taken as one that leads out.
bool NameStaysAt(int dir, const std::string& name, const plat::ParentDir& at) {
  char text[PATH_MAX + 1];
  const ssize_t n = readlinkat(dir, name.c_str(), text, sizeof text);
  if (n < 0) return errno == EINVAL || errno == ENOENT;
  if (static_cast<size_t>(n) >= sizeof text) return false;
  return LinkTextStaysAt(std::string(text, static_cast<size_t>(n)), at);
}

bool SameFile(const struct stat& a, const struct statx& b) {
  return a.st_ino == b.stx_ino && a.st_dev == makedev(b.stx_dev_major, b.stx_dev_minor);
}

bool SameFile(const struct statx& a, const struct statx& b) {
  return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether b shows no write since a: the same size and modification time (a
// rename moves the change time, so a file moved aside is compared by these).
bool SameWrites(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

// Whether the file open on fd is no longer as `was` found it: written,
// cut, or given another mode, name or owner since (its change time moved).
bool ChangedSince(int fd, const struct stat& was) {
  struct stat now;
  return fstat(fd, &now) != 0 || !SameWrites(now, was) || !SameTime(now.st_ctim, was.st_ctim);
}

// What stands at a name, moved aside under a hidden name of its own in the
// same folder (never replacing anything), so that what is looked at is
// what is acted on: a look and then an act by the name would act on what
// another writer swapped in between the two. Whatever is still held when
// the object goes is put back under its name; where that was taken
// meanwhile, it stays whole under the hidden one.
class Aside {
 public:
  Aside(int dir, const std::string& name) : m_dir(dir), m_name(name) {
    for (int attempt = 0; attempt < 8 && !m_held; ++attempt) {
      m_hidden = TemporaryName();
      if (RenameNoReplace(dir, name.c_str(), dir, m_hidden.c_str()) == 0) {
        m_held = true;
      } else {
        m_error = errno;
        if (m_error != EEXIST) break;
      }
    }
    if (m_held && fstatat(dir, m_hidden.c_str(), &m_st, AT_SYMLINK_NOFOLLOW) != 0) m_st.st_mode = 0;
  }
  ~Aside() { PutBack(); }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  // Whether something was moved aside (false where nothing stood there,
  // or the folder refused: Error() says which).
  bool Held() const { return m_held; }
  int Error() const { return m_held ? 0 : m_error; }
  // What was moved, as it stands under the hidden name.
  const struct stat& Status() const { return m_st; }
  const std::string& Hidden() const { return m_hidden; }
  bool Is(const struct statx& file) const { return m_held && SameFile(m_st, file); }
  // Moves it on to a name of its own (never replacing): false where that
  // is taken.
  bool MoveTo(int dir, const std::string& name) {
    if (!m_held || RenameNoReplace(m_dir, m_hidden.c_str(), dir, name.c_str()) != 0) return false;
    m_held = false;
    return true;
  }
  bool PutBack() { return MoveTo(m_dir, m_name); }
  // False with errno where it stays.
  bool Remove() {
    if (m_held && unlinkat(m_dir, m_hidden.c_str(), S_ISDIR(m_st.st_mode) ? AT_REMOVEDIR : 0) == 0) m_held = false;
    return !m_held;
  }

 private:
  int m_dir;
  std::string m_name;
  std::string m_hidden;
  bool m_held = false;
  int m_error = 0;
  struct stat m_st {};
};

// Takes back what a check behind refused, for a move and a hard link
// alike: what stands at the new name is moved aside and looked at there,
// and only a symbolic link that leads out from there is taken (a link
// holds no data): to `back`, the old name of a moved link, where one is
// given and free, else removed. Anything else (a file another writer
// swapped in meanwhile) goes back where it stood. True where a link was
// taken.
int StepHook(plat::MoveStep step) { return plat::g_moveStepHook ? plat::g_moveStepHook(step) : 0; }

bool TakeBack(const plat::ParentDir& to, const plat::ParentDir* back) {
  StepHook(plat::MoveStep::kTakeBack);
  Aside landed(to.Fd(), to.Name());
  if (!landed.Held() || !S_ISLNK(landed.Status().st_mode) || NameStaysAt(to.Fd(), landed.Hidden(), to)) return false;
  if (!back || !landed.MoveTo(back->Fd(), back->Name())) landed.Remove();
  return true;
}

// The source of a move by copy on a local file system, through its folder.
class LocalSource : public plat::SourceSteps {
 public:
  explicit LocalSource(const plat::ParentDir& p) : m_p(p) {}
  int MoveAside() override {
    m_aside.emplace(m_p.Fd(), m_p.Name());
    return m_aside->Held() ? 0 : m_aside->Error();
  }
  bool LookAside(plat::FileMark* now) override {
    if (!m_aside || !m_aside->Held() || m_aside->Status().st_mode == 0) return false;
    *now = plat::MarkOf(m_aside->Status());
    return true;
  }
  int RemoveAside() override { return m_aside->Remove() ? 0 : errno; }
  void PutBack() override { m_aside->PutBack(); }

 private:
  const plat::ParentDir& m_p;
  std::optional<Aside> m_aside;
};

// The file a replacing move replaces, kept in its own folder until the move
// has passed its check behind: a second name of it there (a hard link:
// its name never goes missing), or, where it takes none, the file itself
// moved aside there (its name is missing meanwhile). Kept() false with
// errno where neither step was taken: ENOENT where nothing stands at the
// name, EAGAIN where another file does now, else the reason (the folder
// refuses the aside, as it would refuse the replacing rename). Whatever is
// still kept when the object goes comes back to its name, where the name
// holds nothing else by then; where it is still there (a move that did not
// happen), the second name goes.
class KeptReplaced {
 public:
  KeptReplaced(const plat::ParentDir& to, const struct statx& target) : m_to(to), m_target(target) {
    if (!KeepByLink() && m_error == 0) KeepAside();
  }
  ~KeptReplaced() { Restore(); }
  KeptReplaced(const KeptReplaced&) = delete;
  KeptReplaced& operator=(const KeptReplaced&) = delete;

  bool Kept() const { return m_linked || (m_aside && m_aside->Held()); }
  int Error() const { return m_error; }
  // Whether the file still stands at its name too (kept by a second name).
  bool StillAtItsName() const { return m_linked; }
  // The move passed: the kept file goes.
  void Drop() {
    if (m_linked && unlinkat(m_to.Fd(), m_hidden.c_str(), 0) == 0) m_linked = false;
    if (m_aside) m_aside->Remove();
  }
  void Restore() {
    if (m_aside) {
      m_aside->PutBack();
      return;
    }
    if (!m_linked) return;
    struct statx at;
    // Still at its name (the move did not happen): the second name goes.
    // Else back under its name where that is free; where another writer
    // took it meanwhile, the file stays whole under the hidden name.
    if (StatAt(m_to.Fd(), m_to.Name().c_str(), &at) && SameFile(at, m_target))
      unlinkat(m_to.Fd(), m_hidden.c_str(), 0);
    else
      RenameNoReplace(m_to.Fd(), m_hidden.c_str(), m_to.Fd(), m_to.Name().c_str());
    m_linked = false;
  }

 private:
  // A second name in the folder; false with m_error 0 where the file takes
  // none (the aside is tried), else with the reason.
  bool KeepByLink() {
    if (StepHook(plat::MoveStep::kKeepByLink) != 0) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
      m_hidden = TemporaryName();
      if (linkat(m_to.Fd(), m_to.Name().c_str(), m_to.Fd(), m_hidden.c_str(), 0) == 0) break;
      if (errno == ENOENT) return Failed(ENOENT);
      if (errno != EEXIST) return false;
      m_hidden.clear();
    }
    if (m_hidden.empty()) return false;
    struct statx st;
    if (!StatAt(m_to.Fd(), m_hidden.c_str(), &st) || !SameFile(st, m_target)) {
      // Another file stood at the name by then: the second name was its.
      unlinkat(m_to.Fd(), m_hidden.c_str(), 0);
      return Failed(EAGAIN);
    }
    m_linked = true;
    return true;
  }
  void KeepAside() {
    if (const int e = StepHook(plat::MoveStep::kKeepAside)) {
      Failed(e);
      return;
    }
    m_aside.emplace(m_to.Fd(), m_to.Name());
    if (!m_aside->Held()) {
      Failed(m_aside->Error());
      return;
    }
    if (!m_aside->Is(m_target)) {
      m_aside->PutBack();
      m_aside.reset();
      Failed(EAGAIN);
    }
  }
  bool Failed(int err) {
    m_error = err ? err : EIO;
    return false;
  }

  const plat::ParentDir& m_to;
  const struct statx& m_target;
  std::string m_hidden;
  bool m_linked = false;
  std::optional<Aside> m_aside;
  int m_error = 0;
};

// The move of a file or link to another file system: copy, put in place,
// remove the source where it is still the file copied. Another writer who
// changed the source meanwhile keeps the newer version: changed while it
// was copied (written, or another file put in its place), nothing is put
// in place (the copy may be torn); changed once copied, both stay. Either
// way the move fails with ERROR_FILE_INVALID.
BOOL CopyAcross(const plat::ParentDir& from, const struct statx& st, const plat::ParentDir& to, bool replace) {
  if (S_ISDIR(st.stx_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  if (!S_ISREG(st.stx_mode) && !S_ISLNK(st.stx_mode)) return Fail(ERROR_ACCESS_DENIED);
  // "x/" names a folder, which a file never becomes (rename(2): ENOTDIR).
  if (to.FolderOnly()) return Fail(ERROR_DIRECTORY);
  // A folder is never replaced by a file: refused before anything is copied.
  struct statx target;
  if (replace && StatAt(to.Fd(), to.Name().c_str(), &target) && S_ISDIR(target.stx_mode))
    return Fail(ERROR_DIRECTORY_NOT_SUPPORTED);
  std::string temp;
  Fd src;
  struct stat copied {};
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = TemporaryName();
    if (S_ISLNK(st.stx_mode)) {
      std::vector<char> text(st.stx_size + 2);
      const ssize_t n = readlinkat(from.Fd(), from.Name().c_str(), text.data(), text.size());
      if (n < 0 || static_cast<size_t>(n) >= text.size()) return FailErrno(n < 0 ? errno : EAGAIN);
      text[static_cast<size_t>(n)] = 0;
      // The text copied is the one judged, from the folder it lands in.
      if (!LinkTextStaysAt(std::string(text.data(), static_cast<size_t>(n)), to)) return Fail(ERROR_ACCESS_DENIED);
      if (symlinkat(text.data(), to.Fd(), temp.c_str()) == 0) break;
    } else {
      if (src.fd < 0) {
        src.fd = openat(from.Fd(), from.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (src.fd < 0) return FailErrno(errno);
        if (fstat(src.fd, &copied) != 0 || copied.st_ino != st.stx_ino) return Fail(ERROR_FILE_NOT_FOUND);
      }
      Fd dst(openat(to.Fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (dst.fd >= 0) {
        const bool done = CopyContents(src.fd, dst.fd, st);
        const int err = errno;
        if (!done || ChangedSince(src.fd, copied)) {
          unlinkat(to.Fd(), temp.c_str(), 0);
          return done ? Fail(ERROR_FILE_INVALID) : FailErrno(err);
        }
        break;
      }
    }
    if (errno != EEXIST) return FailErrno(errno);
    temp.clear();
  }
  if (temp.empty()) return Fail(ERROR_ALREADY_EXISTS);
  const int rc = replace ? renameat(to.Fd(), temp.c_str(), to.Fd(), to.At())
                         : RenameNoReplace(to.Fd(), temp.c_str(), to.Fd(), to.At());
  if (rc != 0) {
    const int err = errno;
    unlinkat(to.Fd(), temp.c_str(), 0);
    return err == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(err);
  }
  // The source goes only where its name still leads to the file copied,
  // unchanged (SettleCopiedSource). A source that cannot be moved aside
  // (nor so removed) stays, and the move tells why.
  if (src.fd >= 0 && ChangedSince(src.fd, copied)) return Fail(ERROR_FILE_INVALID);
  plat::FileMark mark;
  if (src.fd >= 0) {
    mark = plat::MarkOf(copied);
  } else {
    mark.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    mark.ino = st.stx_ino;
    mark.mode = st.stx_mode;
  }
  LocalSource source(from);
  int err = 0;
  switch (plat::SettleCopiedSource(source, mark, &err)) {
    case plat::SourceFate::kRemoved:
    case plat::SourceFate::kGone: return TRUE;
    case plat::SourceFate::kChanged: return Fail(ERROR_FILE_INVALID);
    case plat::SourceFate::kKept: break;
  }
  return FailErrno(err);
}

// An overwriting move of a file or link onto a file or link. The file
// replaced is kept in its own folder (KeptReplaced) until the check behind
// has passed, then it goes; it is never under any name outside its folder,
// not even for a moment. On a refusal the link that landed is taken back
// and the file comes back to its name. -1 with errno where the move did not
// happen and nothing changed: ENOENT where the file to be replaced went
// meanwhile (the caller moves without replacing), EAGAIN where another file
// stands there now (looked at again), else the reason (the folder refused).
int ReplaceKeepingTheOld(const plat::ParentDir& from, const plat::ParentDir& to, const struct statx& target,
                         bool* refused) {
  *refused = false;
  KeptReplaced old(to, target);
  if (!old.Kept()) {
    errno = old.Error();
    return -1;
  }
  // Kept by a second name, the file is replaced as rename(2) replaces it,
  // its name never missing; moved aside, its name is free and no file
  // another writer puts there meanwhile is replaced.
  int rc = -1;
  if (const int e = StepHook(plat::MoveStep::kMove)) errno = e;
  else rc = old.StillAtItsName() ? renameat(from.Fd(), from.At(), to.Fd(), to.At())
                                 : RenameNoReplace(from.Fd(), from.At(), to.Fd(), to.At());
  if (rc != 0) {
    const int err = errno;
    old.Restore();
    errno = err == EEXIST ? EAGAIN : err;
    return -1;
  }
  if (NameStaysAt(to.Fd(), to.Name(), to)) {
    old.Drop();
    return 0;
  }
  *refused = true;
  TakeBack(to, &from);
  return 0;  // the file comes back to its name as `old` goes
}

BOOL Move(const plat::ParentDir& from, const plat::ParentDir& to, DWORD flags) {
  if (from.Name().empty() || to.Name().empty()) return Fail(ERROR_ACCESS_DENIED);
  if (!plat::CanCarryName(to.Name())) return Fail(ERROR_INVALID_NAME);
  struct statx st;
  if (!JudgeName(from, Through::kNever, &st)) return FailJudged(errno);
  // A symbolic link keeps its text wherever it goes, and a text read from
  // a shallower folder may climb out ("../../x" moved up two folders): it
  // is judged from the folder it would land in. A folder moved with links
  // inside it is not walked.
  if (!NameStaysAt(from.Fd(), from.Name(), to)) return Fail(ERROR_ACCESS_DENIED);
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  // Whether a name may be replaced is the folder's to say, as the kernel
  // answers the rename: a file or link by a file or link, and an empty
  // folder by a folder (not by a file, nor a file by a folder); the
  // target's own mode does not matter. A file or link replaced is kept
  // until the check behind has passed (ReplaceKeepingTheOld); a folder
  // holds no data of its own and is replaced only by a folder, which no
  // check behind refuses.
  int rc = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct statx target;
    const bool there = replace && StatAt(to.Fd(), to.Name().c_str(), &target);
    // Two names of one file: rename(2) leaves both, and so does this.
    const bool same = there && SameFile(target, st);
    if (there && !same && !S_ISDIR(st.stx_mode) && !S_ISDIR(target.stx_mode)) {
      bool refused = false;
      rc = ReplaceKeepingTheOld(from, to, target, &refused);
      if (rc == 0) return refused ? Fail(ERROR_ACCESS_DENIED) : TRUE;
      if (errno == ENOENT || errno == EAGAIN) continue;  // the target changed meanwhile: looked at again
      break;
    }
    if (const int e = StepHook(plat::MoveStep::kMove)) errno = e;
    else rc = there ? renameat(from.Fd(), from.At(), to.Fd(), to.At())
                    : RenameNoReplace(from.Fd(), from.At(), to.Fd(), to.At());
    if (rc == 0 || !replace || errno != EEXIST) break;  // replacing, a file that came meanwhile is looked at
  }
  if (rc == 0) {
    // Another writer may have put a different link under the old name
    // between the look and the move: what landed is judged again, and one
    // that leads out goes back (or, where its old name is taken by now,
    // goes).
    if (NameStaysAt(to.Fd(), to.Name(), to)) return TRUE;
    TakeBack(to, &from);
    return Fail(ERROR_ACCESS_DENIED);
  }
  const int err = errno;
  // Replacing, the name is taken only by a folder with something in it.
  if (err == EEXIST || err == ENOTEMPTY) return Fail(replace ? ERROR_DIR_NOT_EMPTY : ERROR_ALREADY_EXISTS);
  if (err == EXDEV) {
    if (!(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    return CopyAcross(from, st, to, replace);
  }
  // A file cannot replace a folder, nor a folder a file: said as such.
  if (err == EISDIR) return Fail(ERROR_DIRECTORY_NOT_SUPPORTED);
  if (err == ENOTDIR) return Fail(ERROR_DIRECTORY);
  if (err == EINVAL) return Fail(ERROR_SHARING_VIOLATION);  // a folder into itself
  return FailMissing(err);
}

}  // namespace

namespace plat {

ParentDir::~ParentDir() {
  if (m_fd >= 0 && m_ownFd) close(m_fd);
}

int ParentDir::OpenSameRoot(std::string_view below, int flags) const {
  return m_rootFd >= 0 ? plat::OpenBeneathFd(m_rootFd, below, flags) : plat::OpenBeneath(m_root, below, flags);
}

DWORD ParentDir::Open(std::u16string_view windowsPath) {
  MappedPath mapped;
  if (DWORD e = Drives()->Map(windowsPath, &mapped)) return e;
  std::string below = std::move(mapped.below);
  const bool folderOnly = !below.empty() && below.back() == '/';
  while (!below.empty() && below.back() == '/') below.pop_back();
  const size_t cut = below.rfind('/');
  m_root = std::move(mapped.root);
  m_rootFd = -1;
  m_folder = cut == std::string::npos ? std::string() : below.substr(0, cut);
  m_name = cut == std::string::npos ? below : below.substr(cut + 1);
  if (m_name.empty()) m_folder.clear();
  m_at = folderOnly && !m_name.empty() ? m_name + "/" : std::string();
  const int fd = OpenSameRoot(m_folder, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    const int err = errno;
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(err);
  }
  if (m_fd >= 0 && m_ownFd) close(m_fd);
  m_fd = fd;
  m_ownFd = true;
  return 0;
}

DWORD ParentDir::OpenBeneath(HANDLE root, std::u16string_view below) {
  const auto dir = LookupHandleAs<FileObject>(root);
  if (!dir || dir->Fd() < 0) return ERROR_INVALID_HANDLE;
  m_root.clear();
  m_rootFd = dir->Fd();
  const auto names = NamesBelowRoot(below);
  m_folder.clear();
  m_name.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    // Each name as the file system knows it (NameMap.h).
    std::string n;
    if (!AppendPosixName(names[i], &n)) return ERROR_INVALID_NAME;
    if (i + 1 == names.size()) {
      m_name = std::move(n);
    } else {
      if (!m_folder.empty()) m_folder += '/';
      m_folder += n;
    }
  }
  m_at = !m_name.empty() && !below.empty() && IsPathSeparator(below.back()) ? m_name + "/" : std::string();
  // A name in the root directory itself is reached through the root's own
  // descriptor, which the caller keeps open.
  const bool own = !m_folder.empty();
  const int fd = own ? OpenSameRoot(m_folder, O_PATH | O_DIRECTORY) : m_rootFd;
  if (fd < 0) {
    const int err = errno;
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(err);
  }
  if (m_fd >= 0 && m_ownFd) close(m_fd);
  m_fd = fd;
  m_ownFd = own;
  return 0;
}

int (*g_moveStepHook)(MoveStep) = nullptr;

FileMark MarkOf(const struct stat& st) {
  FileMark m;
  m.dev = static_cast<uint64_t>(st.st_dev);
  m.ino = static_cast<uint64_t>(st.st_ino);
  m.mode = st.st_mode;
  m.size = st.st_size;
  m.mtimeSec = st.st_mtim.tv_sec;
  m.mtimeNsec = st.st_mtim.tv_nsec;
  return m;
}

bool StillTheFileCopied(const FileMark& copied, const FileMark& now) {
  if (copied.dev != now.dev || copied.ino != now.ino || (copied.mode & S_IFMT) != (now.mode & S_IFMT)) return false;
  return !S_ISREG(copied.mode) ||
         (copied.size == now.size && copied.mtimeSec == now.mtimeSec && copied.mtimeNsec == now.mtimeNsec);
}

SourceFate SettleCopiedSource(SourceSteps& steps, const FileMark& copied, int* err) {
  *err = 0;
  if (const int e = steps.MoveAside()) {
    if (e == ENOENT) return SourceFate::kGone;
    *err = e;
    return SourceFate::kKept;
  }
  FileMark now;
  if (!steps.LookAside(&now) || !StillTheFileCopied(copied, now)) {
    steps.PutBack();
    return SourceFate::kChanged;
  }
  if (const int e = steps.RemoveAside()) {
    steps.PutBack();
    *err = e;
    return SourceFate::kKept;
  }
  return SourceFate::kRemoved;
}

std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) names.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

std::string RelativeLinkText(std::string_view linkBelow, std::string_view targetBelow) {
  std::vector<std::string_view> from = PathNames(linkBelow);
  if (!from.empty()) from.pop_back();  // the link's own name
  const std::vector<std::string_view> to = PathNames(targetBelow);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string text;
  for (size_t i = common; i < from.size(); ++i) text += text.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!text.empty()) text += '/';
    text += to[i];
  }
  return text.empty() ? "." : text;
}

namespace {

// The object on fd must still be the one that `from` names.
bool StillNames(const ParentDir& from, int fd) {
  struct stat self;
  struct statx st;
  return fstat(fd, &self) == 0 && StatAt(from.Fd(), from.Name().c_str(), &st) && SameFile(self, st);
}

}  // namespace

BOOL RenameOpenFile(int fd, std::u16string_view newPath, bool replace) {
  const std::string now = PathOfFd(fd);
  std::u16string windows;
  if (now.empty() || now[0] != '/' || !Drives()->ToWindows(now, &windows)) return Fail(ERROR_FILE_NOT_FOUND);
  ParentDir from, to;
  if (DWORD e = from.Open(windows)) return Fail(e);
  if (DWORD e = to.Open(newPath)) return Fail(e);
  if (!StillNames(from, fd)) return Fail(ERROR_FILE_NOT_FOUND);
  return Move(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

BOOL RenameOpenFileBeneath(HANDLE file, HANDLE root, std::u16string_view newBelow, bool replace) {
  const auto f = LookupHandleAs<FileObject>(file);
  const auto r = LookupHandleAs<FileObject>(root);
  if (!f || !r || f->Fd() < 0 || r->Fd() < 0) return Fail(ERROR_INVALID_HANDLE);
  const std::string now = PathOfFd(f->Fd());
  std::string top = PathOfFd(r->Fd());
  if (top != "/") top += '/';
  if (now.size() <= top.size() || now.compare(0, top.size(), top) != 0) return Fail(ERROR_ACCESS_DENIED);
  // The file's own names in their Windows form, as ParentDir takes them: a
  // name that has none cannot be named again (NameMap.h).
  std::u16string current;
  if (!AppendWindowsPath(std::string_view(now).substr(top.size()), &current)) return Fail(ERROR_FILE_NOT_FOUND);
  ParentDir from, to;
  if (DWORD e = from.OpenBeneath(root, current)) return Fail(e);
  if (DWORD e = to.OpenBeneath(root, newBelow)) return Fail(e);
  if (!StillNames(from, f->Fd())) return Fail(ERROR_FILE_NOT_FOUND);
  return Move(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

}  // namespace plat

namespace {

// The calls on opened folders, shared by the drive-path and the
// beneath-a-root forms.
BOOL MakeDirectory(const plat::ParentDir& p, mode_t mode) {
  if (p.Name().empty()) return Fail(ERROR_ALREADY_EXISTS);
  if (!plat::CanCarryName(p.Name())) return Fail(ERROR_INVALID_NAME);
  if (mkdirat(p.Fd(), p.At(), mode & 0777) == 0) return TRUE;
  const int err = errno;
  if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  return err == ENOENT ? Fail(ERROR_PATH_NOT_FOUND) : FailErrno(err);
}

BOOL RemoveDirectory(const plat::ParentDir& p) {
  if (p.Name().empty()) return Fail(ERROR_ACCESS_DENIED);
  struct statx st;
  if (!JudgeName(p, Through::kNever, &st)) return FailJudged(errno);
  if (S_ISLNK(st.stx_mode)) {
    if (!LinkToDirectory(p)) return Fail(ERROR_DIRECTORY);
    return unlinkat(p.Fd(), p.At(), 0) == 0 ? TRUE : FailMissing(errno);
  }
  if (!S_ISDIR(st.stx_mode)) return Fail(ERROR_DIRECTORY);
  if (unlinkat(p.Fd(), p.At(), AT_REMOVEDIR) == 0) return TRUE;
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  if (err == ENOTDIR) return Fail(ERROR_DIRECTORY);
  if (err == EBUSY) return Fail(ERROR_SHARING_VIOLATION);  // a mount point
  return FailMissing(err);
}

BOOL DeleteFile(const plat::ParentDir& p) {
  if (p.Name().empty()) return Fail(ERROR_ACCESS_DENIED);
  // The folder's permissions decide whether the name goes (the kernel's
  // answer), not the file's own mode. A plain unlink takes a file or a link
  // of any kind and refuses a folder with EISDIR, so no look at the name
  // goes ahead of it. "x/" names a folder, which unlink(2) never removes;
  // a link or file there is "not a directory", judged as the name itself.
  if (p.FolderOnly()) {
    struct statx st;
    return JudgeName(p, Through::kNever, &st) ? Fail(ERROR_ACCESS_DENIED) : FailJudged(errno);
  }
  if (unlinkat(p.Fd(), p.At(), 0) == 0) return TRUE;
  const int err = errno;
  return err == EISDIR ? Fail(ERROR_ACCESS_DENIED) : FailMissing(err);
}

BOOL MakeSymbolicLink(const plat::ParentDir& p, const std::string& text) {
  if (p.Name().empty()) return Fail(ERROR_ALREADY_EXISTS);
  if (!plat::CanCarryName(p.Name())) return Fail(ERROR_INVALID_NAME);
  if (symlinkat(text.c_str(), p.Fd(), p.At()) == 0) return TRUE;
  const int err = errno;
  return err == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailErrno(err);
}

BOOL MakeHardLink(const plat::ParentDir& from, const plat::ParentDir& to) {
  if (from.Name().empty()) return Fail(ERROR_ACCESS_DENIED);
  if (to.Name().empty()) return Fail(ERROR_ALREADY_EXISTS);
  if (!plat::CanCarryName(to.Name())) return Fail(ERROR_INVALID_NAME);
  // "x/" names a folder, which takes no second name (link(2): EPERM); a
  // link there is looked through, beneath the root only.
  if (from.FolderOnly()) {
    struct statx st;
    return JudgeName(from, Through::kBeneath, &st) ? Fail(ERROR_ACCESS_DENIED) : FailMissing(errno);
  }
  // A second name of a symbolic link reads its text from its own folder:
  // judged from there, before and (against a link swapped in under the
  // existing name meanwhile) after; the new name of one that leads out
  // goes again.
  if (!NameStaysAt(from.Fd(), from.Name(), to)) return Fail(ERROR_ACCESS_DENIED);
  const int hooked = StepHook(plat::MoveStep::kLink);
  if (hooked == 0 && linkat(from.Fd(), from.At(), to.Fd(), to.At(), 0) == 0) {
    if (NameStaysAt(to.Fd(), to.Name(), to)) return TRUE;
    TakeBack(to, nullptr);
    return Fail(ERROR_ACCESS_DENIED);
  }
  const int err = hooked ? hooked : errno;
  if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (err == EPERM) return Fail(ERROR_ACCESS_DENIED);  // a directory
  return FailMissing(err);
}

DWORD AttributesOfName(const plat::ParentDir& p) {
  struct statx st;
  int followed = -1;
  if (p.Name().empty() ? statx(p.Fd(), "", AT_EMPTY_PATH, plat::kStatxMask, &st) != 0
                       : !JudgeName(p, Through::kBeneath, &st, &followed)) {
    FailMissing(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  const Fd hold(followed);
  const plat::DosRecord dos = !(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) ? plat::DosRecord{}
                              : followed >= 0 ? plat::ReadDosRecord(followed, true)
                                              : plat::ReadDosRecordAt(p.Fd(), p.Name().empty() ? nullptr : p.Name().c_str());
  return plat::AttributesOf(st, p.Name(), dos);
}

bool CheckMoveFlags(DWORD flags) {
  if (flags & ~DWORD{MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH}) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

BOOL MoveAndSync(const plat::ParentDir& from, const plat::ParentDir& to, DWORD flags) {
  if (!Move(from, to, flags)) return FALSE;
  if (flags & MOVEFILE_WRITE_THROUGH) syncfs(to.Fd());
  return TRUE;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  if (attributes && attributes->lpSecurityDescriptor) return Fail(ERROR_NOT_SUPPORTED);
  return plat::CreateDirectoryWithMode(path, 0777);
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  plat::ParentDir p;
  if (DWORD e = p.Open(path)) return Fail(e);
  return RemoveDirectory(p);
}

BOOL DeleteFileW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  plat::ParentDir p;
  if (DWORD e = p.Open(path)) return Fail(e);
  return DeleteFile(p);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  if (!existing || !newName) return Fail(ERROR_INVALID_PARAMETER);
  if (!CheckMoveFlags(flags)) return FALSE;
  plat::ParentDir from, to;
  if (DWORD e = from.Open(existing)) return Fail(e);
  if (DWORD e = to.Open(newName)) return Fail(e);
  return MoveAndSync(from, to, flags);
}

BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) {
  if (!link || !target || !*target) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~DWORD{SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE})
    return Fail(ERROR_INVALID_PARAMETER);
  plat::ParentDir p;
  if (DWORD e = p.Open(link)) return Fail(e);
  const std::u16string_view t(target);
  const bool drivePath = (t.size() >= 2 && t[1] == u':') || (t.size() >= 2 && plat::IsPathSeparator(t[0]) &&
                                                              plat::IsPathSeparator(t[1]));
  std::string text;
  if (drivePath || plat::IsPathSeparator(t[0])) {
    std::u16string full(t);
    if (!drivePath) {
      // "\x" names x on the link's own drive.
      std::u16string linkPath(link);
      if (linkPath.size() >= 4 && linkPath.compare(0, 4, u"\\\\?\\") == 0) linkPath.erase(0, 4);
      full = linkPath.substr(0, 2) + full;
    }
    plat::MappedPath mapped;
    if (DWORD e = plat::Drives()->Map(full, &mapped)) return Fail(e);
    // On the link's own drive, the text that leads there from its folder
    // as resolved; where that is not told, the target's whole path.
    std::string linkBelow;
    text = mapped.root == p.Root() && LinkBelow(p, linkBelow) ? plat::RelativeLinkText(linkBelow, mapped.below)
                                                               : mapped.Posix();
  } else {
    // A relative target: its names as the file system knows them
    // (NameMap.h), "/" between them; "." and ".." stay, as steps.
    size_t i = 0;
    while (i <= t.size()) {
      size_t j = i;
      while (j < t.size() && !plat::IsPathSeparator(t[j])) ++j;
      if (i > 0) text += '/';
      if (!plat::AppendPosixName(t.substr(i, j - i), &text)) return Fail(ERROR_INVALID_NAME);
      i = j + 1;
    }
  }
  return MakeSymbolicLink(p, text);
}

BOOL CreateHardLinkW(LPCWSTR newName, LPCWSTR existing, LPSECURITY_ATTRIBUTES attributes) {
  if (!newName || !existing) return Fail(ERROR_INVALID_PARAMETER);
  if (attributes) return Fail(ERROR_NOT_SUPPORTED);
  plat::ParentDir from, to;
  if (DWORD e = from.Open(existing)) return Fail(e);
  if (DWORD e = to.Open(newName)) return Fail(e);
  return MakeHardLink(from, to);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  plat::ParentDir p;
  if (DWORD e = p.Open(path)) {
    SetLastError(e);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOfName(p);
}

namespace plat {

BOOL CreateDirectoryWithMode(LPCWSTR path, mode_t mode) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  ParentDir p;
  if (DWORD e = p.Open(path)) return Fail(e);
  return MakeDirectory(p, mode);
}

BOOL CreateDirectoryBeneath(HANDLE root, std::u16string_view below, mode_t mode) {
  ParentDir p;
  if (DWORD e = p.OpenBeneath(root, below)) return Fail(e);
  return MakeDirectory(p, mode);
}

BOOL RemoveDirectoryBeneath(HANDLE root, std::u16string_view below) {
  ParentDir p;
  if (DWORD e = p.OpenBeneath(root, below)) return Fail(e);
  return RemoveDirectory(p);
}

BOOL DeleteFileBeneath(HANDLE root, std::u16string_view below) {
  ParentDir p;
  if (DWORD e = p.OpenBeneath(root, below)) return Fail(e);
  return DeleteFile(p);
}

BOOL MoveFileBeneath(HANDLE root, std::u16string_view oldBelow, std::u16string_view newBelow, DWORD flags) {
  if (!CheckMoveFlags(flags)) return FALSE;
  ParentDir from, to;
  if (DWORD e = from.OpenBeneath(root, oldBelow)) return Fail(e);
  if (DWORD e = to.OpenBeneath(root, newBelow)) return Fail(e);
  return MoveAndSync(from, to, flags);
}

BOOL CreateSymbolicLinkBeneath(HANDLE root, std::u16string_view linkBelow, std::u16string_view targetBelow,
                               std::u16string_view text) {
  ParentDir p;
  if (DWORD e = p.OpenBeneath(root, linkBelow)) return Fail(e);
  // Read from the folder the link is made in, as the system resolved it:
  // a text that leads out of the root is refused, whatever the path as
  // written says (nothing leads out of the root).
  std::string below;
  if (!LinkBelow(p, below)) return Fail(ERROR_ACCESS_DENIED);
  if (!text.empty()) {
    const std::string t = Utf16ToUtf8(text);
    if (!TextStaysBeneath(below, t)) return Fail(ERROR_ACCESS_DENIED);
    return MakeSymbolicLink(p, t);
  }
  std::string target;
  for (const auto& n : NamesBelowRoot(targetBelow)) {
    if (!target.empty()) target += '/';
    if (!AppendPosixName(n, &target)) return Fail(ERROR_INVALID_NAME);
  }
  return MakeSymbolicLink(p, RelativeLinkText(below, target));
}

BOOL CreateHardLinkBeneath(HANDLE root, std::u16string_view newBelow, std::u16string_view existingBelow) {
  ParentDir from, to;
  if (DWORD e = from.OpenBeneath(root, existingBelow)) return Fail(e);
  if (DWORD e = to.OpenBeneath(root, newBelow)) return Fail(e);
  return MakeHardLink(from, to);
}

DWORD GetFileAttributesBeneath(HANDLE root, std::u16string_view below) {
  ParentDir p;
  if (DWORD e = p.OpenBeneath(root, below)) {
    SetLastError(e);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOfName(p);
}

}  // namespace plat
