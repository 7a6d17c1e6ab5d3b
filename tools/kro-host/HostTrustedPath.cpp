#include "tools/kro-host/HostTrustedPath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "tools/kro-host/HostLog.h"

namespace kro_host {

namespace {

// Symbolic links followed in one walk at most, as the system's own limit.
constexpr int kMaxLinks = 40;
// A settings file larger than this is no settings file.
constexpr size_t kMaxFileBytes = 16u << 20;

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A folder on the way: writable by its owner alone, or sticky and owned
// by root.
bool TrustedFolderMode(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || ((st.st_mode & S_ISVTX) && st.st_uid == 0);
}

// "owned by uid N (name), not by root or the user NAME".
std::string OwnerText(const struct stat& st) {
  return "owned by " + UserName(st.st_uid) + ", not by root or the user " + UserName(geteuid());
}

std::string ChownFix(const std::string& path, bool link = false) {
  return std::string("; fix: chown ") + (link ? "-h " : "") + (geteuid() == 0 ? "root" : UserName(geteuid())) + " " +
         Printable(path);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

// The names of a path, in order.
void PushNames(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string n = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!n.empty() && n != ".") names.push_back(n);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

// The bytes of a file the kernel reads to find a "#!" line, and how many
// scripts it runs in a row, each the interpreter of the one before,
// before it gives up.
constexpr size_t kInterpreterLineBytes = 256;
constexpr int kMaxInterpreters = 5;

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The interpreter and its argument that a file's first bytes name, read
// as the kernel reads them: "#!", blanks, the interpreter up to a blank,
// blanks, and the rest of the line (up to a NUL, trailing blanks cut) as
// one argument. False when the bytes name none (no "#!", or a line that
// the kernel refuses to run).
bool InterpreterLine(const std::string& head, std::string& interpreter, std::string& argument) {
  if (head.size() < 2 || head[0] != '#' || head[1] != '!') return false;
  const size_t newline = head.find('\n');
  size_t end = newline == std::string::npos ? head.size() : newline;
  while (end > 2 && SpaceOrTab(head[end - 1])) --end;
  size_t at = 2;
  while (at < end && SpaceOrTab(head[at])) ++at;
  const size_t name = at;
  while (at < end && !SpaceOrTab(head[at]) && head[at] != '\0') ++at;
  if (at == name) return false;
  // A name that runs to the end of the bytes read may go on beyond them:
  // the kernel runs no such line.
  if (newline == std::string::npos && at == head.size() && head.size() >= kInterpreterLineBytes) return false;
  interpreter = head.substr(name, at - name);
  while (at < end && SpaceOrTab(head[at])) ++at;
  argument = head.substr(at, end - at);
  argument = argument.substr(0, argument.find('\0'));
  return true;
}

// Checks path as kind, and when it is a file that may be run and its
// first line names an interpreter, that interpreter and the line's
// argument (when it names an existing file other than a folder); depth
// scripts run it in a row. label names path in error ("the event
// handler's program"),
// briefLabel in brief. keep, when given, takes the opened path; script is
// set when its first line names an interpreter.
bool CheckRun(const std::string& path, TrustedPath::Kind kind, const std::string& what, const std::string& label,
              const std::string& briefLabel, int depth, std::shared_ptr<const TrustedPath>* keep, bool* script,
              std::string& error, std::string& brief) {
  auto checked = std::make_shared<TrustedPath>(what, kind);
  std::string detail, why;
  if (!checked->Open(path, detail, why)) {
    error = label + " " + detail;
    brief = briefLabel + ": " + why;
    return false;
  }
  const std::string shown = label + " " + Printable(checked->RealPath()) + ": ";
  struct stat st;
  if (fstat(checked->Fd(), &st) != 0) {
    error = shown + "cannot be read: " + strerror(errno);
    brief = briefLabel + ": cannot be read: " + strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    // What the kernel would run it with is in its first line: one that
    // cannot be read is no line that could be checked.
    std::string head, interpreter, argument;
    if (!checked->Head(head, kInterpreterLineBytes, detail)) {
      error = shown + "cannot be read to see which interpreter runs it: " + detail;
      brief = briefLabel + ": cannot be read to see which interpreter runs it";
      return false;
    }
    if (InterpreterLine(head, interpreter, argument)) {
      if (script) *script = true;
      if (depth >= kMaxInterpreters) {
        error = shown + "too many levels of interpreters: more than " + std::to_string(kMaxInterpreters) +
                " scripts in a row, which the system does not run";
        brief = briefLabel + ": too many levels of interpreters";
        return false;
      }
      const std::string interpreterWhat = "an interpreter the event handler runs under";
      if (!CheckRun(interpreter, TrustedPath::Kind::Program, interpreterWhat, shown + "its interpreter",
                    briefLabel + "'s interpreter", depth + 1, nullptr, nullptr, error, brief))
        return false;
      struct stat given;
      if (!argument.empty() && stat(argument.c_str(), &given) == 0 && !S_ISDIR(given.st_mode) &&
          !CheckRun(argument, TrustedPath::Kind::Any, "a file the event handler is given",
                    shown + "its interpreter's argument", briefLabel + "'s interpreter's argument", depth + 1, nullptr,
                    nullptr, error, brief))
        return false;
    }
  }
  if (keep) *keep = checked;
  return true;
}

}  // namespace

TrustedPath::~TrustedPath() {
  if (m_fd >= 0) close(m_fd);
}

bool TrustedPath::Open(const std::string& path, std::string& error, std::string& brief) {
  const std::string shown = Printable(path);
  auto fail = [&](const std::string& detail, const std::string& briefText) {
    error = shown + ": " + detail;
    brief = briefText;
    return false;
  };
  auto failErrno = [&](int e) {
    return fail(std::string("cannot be read: ") + strerror(e), std::string("cannot be read: ") + strerror(e));
  };
  if (path.empty()) return failErrno(ENOENT);
  std::deque<std::string> todo;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return failErrno(errno);
    PushNames(todo, path);
    PushNames(todo, cwd);
  } else {
    PushNames(todo, path);
  }
  // The folders walked through, "/" first, and their names.
  std::vector<int> fds;
  std::vector<std::string> names;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{fds};
  auto enter = [&](int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int e = errno;
      close(fd);
      return failErrno(e);
    }
    if (!name.empty()) names.push_back(name);
    fds.push_back(fd);
    const std::string dir = Joined(names);
    if (!TrustedOwner(st))
      return fail("its folder " + Printable(dir) + " is " + OwnerText(st) + ChownFix(dir),
                  "a folder above it is owned by another user");
    if (!TrustedFolderMode(st))
      return fail("its folder " + Printable(dir) + " may be changed by its group or others (mode " +
                      ModeText(st.st_mode) + "): no one but its owner may write a folder above " + m_what +
                      " (unless it is sticky and owned by root); fix: chmod go-w " + Printable(dir),
                  "a folder above it may be changed by its group or others");
    return true;
  };
  auto toRoot = [&]() {
    for (int fd : fds) close(fd);
    fds.clear();
    names.clear();
    const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? enter(fd, std::string()) : failErrno(errno);
  };
  // The object itself, looked at through the descriptor it is read by:
  // its kind, its owner, and no write for its group or others (a sticky
  // folder is no exception here: others could add files to it).
  auto object = [&](int fd) {
    m_fd = fd;
    m_real = Joined(names);
    struct stat own;
    if (fstat(fd, &own) != 0) return failErrno(errno);
    const bool file = m_kind == Kind::File || m_kind == Kind::Program;
    if (file && S_ISDIR(own.st_mode)) return fail("is a folder, not a file", "is a folder, not a file");
    if (file && !S_ISREG(own.st_mode))
      return fail("is not a regular file", "is not a regular file");
    if (!TrustedOwner(own)) return fail("is " + OwnerText(own) + ChownFix(m_real), "it is owned by another user");
    // A device is the system's: its mode says who may use it, not who may
    // change what it is.
    const bool device = S_ISCHR(own.st_mode) || S_ISBLK(own.st_mode);
    if (!device && (own.st_mode & (S_IWGRP | S_IWOTH)))
      return fail("its group or others may change it (mode " + ModeText(own.st_mode) +
                      "): no one but its owner may write " + m_what + "; fix: chmod go-w " + Printable(m_real),
                  "its group or others may change it");
    if (m_kind == Kind::File) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
  };
  if (!toRoot()) return false;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      if (fds.size() > 1) {
        close(fds.back());
        fds.pop_back();
        names.pop_back();
      }
      continue;
    }
    struct stat st;
    if (fstatat(fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno(errno);
    if (S_ISLNK(st.st_mode)) {
      // A link is followed when its owner may be trusted; its target is
      // walked as any path, from "/" or from the link's folder.
      const std::string link = Joined(names) + (names.empty() ? "" : "/") + name;
      if (!TrustedOwner(st))
        return fail("its symbolic link " + Printable(link) + " is " + OwnerText(st) + ChownFix(link, true),
                    "a symbolic link on its path is owned by another user");
      if (++links > kMaxLinks) return failErrno(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlinkat(fds.back(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) return failErrno(n < 0 ? errno : ENOENT);
      const std::string t(target, static_cast<size_t>(n));
      PushNames(todo, t);
      if (t.front() == '/' && !toRoot()) return false;
      continue;
    }
    if (!todo.empty()) {
      const int fd = openat(fds.back(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return failErrno(errno);
      if (!enter(fd, name)) return false;
      continue;
    }
    // The object itself: opened, then looked at through that descriptor.
    const int flags = m_kind == Kind::File     ? O_RDONLY | O_NONBLOCK
                      : m_kind == Kind::Folder ? O_PATH | O_DIRECTORY
                                               : O_PATH;
    const int fd = openat(fds.back(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR && m_kind == Kind::Folder ? fail("is not a folder", "is not a folder")
                                                                  : failErrno(errno);
    names.push_back(name);
    return object(fd);
  }
  // The path ended at a folder ("/", or one ending in "..").
  const int fd = dup(fds.back());
  return fd >= 0 ? object(fd) : failErrno(errno);
}

bool TrustedPath::ReadAll(std::string& text, std::string& error) const {
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(m_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      error = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
      return false;
    }
  }
}

bool TrustedPath::Head(std::string& head, size_t max, std::string& error) const {
  head.clear();
  // The descriptor may only locate the file (O_PATH): its entry in
  // /proc/self/fd opens that same file again, for reading.
  const int fd = open(("/proc/self/fd/" + std::to_string(m_fd)).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  head.resize(max);
  size_t got = 0;
  while (got < max) {
    const ssize_t n = pread(fd, head.data() + got, max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  head.resize(got);
  return true;
}

bool TrustedPath::CheckEntry(const std::string& name, const std::string& what, std::string& error,
                             std::string& brief) const {
  struct stat st;
  if (fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
  const std::string file = m_real + (m_real == "/" ? "" : "/") + name;
  if (!TrustedOwner(st)) {
    error = Printable(file) + ": " + what + " is " + OwnerText(st) + ChownFix(file);
    brief = what + " is owned by another user";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = Printable(file) + ": its group or others may change " + what + " (mode " + ModeText(st.st_mode) +
            "); fix: chmod go-w " + Printable(file);
    brief = "its group or others may change " + what;
    return false;
  }
  return true;
}

std::string ModeText(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool CheckCommand(const std::vector<std::string>& words, const std::string& program, CheckedCommand& checked,
                  std::string& error, std::string& brief) {
  checked = CheckedCommand();
  if (!CheckRun(program, TrustedPath::Kind::Program, "the event handler's program", "the event handler's program",
                "the event handler's program", 0, &checked.program, &checked.script, error, brief))
    return false;
  // Any word may name a file that the program reads or runs: each that
  // names one, as the program would find it, is checked the same way. A
  // folder is the handler's data (one it serves may well be written by
  // others).
  for (size_t i = 1; i < words.size(); ++i) {
    struct stat st;
    if (words[i].empty() || stat(words[i].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string label = "the event handler's argument " + std::to_string(i);
    if (!CheckRun(words[i], TrustedPath::Kind::Any, "a file the event handler is given", label, label, 0, nullptr,
                  nullptr, error, brief))
      return false;
  }
  return true;
}

std::string FindProgram(const std::string& word) {
  if (word.empty()) return std::string();
  if (word.find('/') != std::string::npos) return word;
  // execvp's search: PATH, or its default, an empty entry being the
  // current folder.
  const char* env = getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  size_t at = 0;
  while (at <= path.size()) {
    const size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + word;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return std::string();
}

}  // namespace kro_host
