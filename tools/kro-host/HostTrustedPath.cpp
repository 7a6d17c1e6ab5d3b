#include "tools/kro-host/HostTrustedPath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The fix where the folder at fault is not the administrator's to change:
// one others share (a sticky folder such as /tmp: made private, it would
// break for every user) or another user's. What is named must be named
// elsewhere; a relative path is read from the current folder, which is
// where kro-host was started.
std::string ElsewhereFix(bool relative, const std::string& dir) {
  return std::string("; fix: ") +
         (relative ? "start kro-host from a folder no one else may change, or use an absolute path in such a folder"
                   : "use a path in a folder no one else may change") +
         ", not in " + Printable(dir);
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

// execvp's search path where PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// The folders of a search path in order, as execvp reads it: an empty
// entry is the current folder.
std::vector<std::string> SearchFolders(const std::string& search) {
  std::vector<std::string> folders;
  size_t at = 0;
  for (;;) {
    const size_t colon = search.find(':', at);
    const std::string dir = search.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    folders.push_back(dir.empty() ? "." : dir);
    if (colon == std::string::npos) return folders;
    at = colon + 1;
  }
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as a process whose current folder is base (empty: the
// launcher's own, which the command starts in) opens it.
std::string From(const std::string& base, const std::string& path) {
  return base.empty() || (!path.empty() && path.front() == '/') ? path : base + "/" + path;
}

bool CheckRun(const std::string& path, const std::string& base, const std::vector<std::string>& args,
              TrustedPath::Kind kind, const std::string& what, const std::string& label,
              const std::string& briefLabel, int depth, CheckedCommand* keep, std::string& error,
              std::string& brief, bool hidePath = false);

bool CheckWord(const std::string& word, const std::string& base, const std::string& label,
               const std::string& briefLabel, int depth, std::string& error, std::string& brief,
               bool hideAbsent = true);

// What env runs of its arguments: its options read as env reads them (one
// that clears the environment or unsets PATH leaves execvp's default
// search path, --chdir moves where relative names start), its NAME=VALUE
// words (PATH=VALUE sets the search path), then its command, found as
// execvp finds it: a name with "/" as a path, any other in each folder of
// PATH in turn (an empty entry is the current folder). Each place looked
// in before the program found is checked as a word: where the name is not
// there, no one else may make it there first; where it is something env
// passes over (a folder, a file that may not be run), no one else may
// change it. What env runs is checked as a program. The command of a
// --split-string is not looked at (the administrator's, as a shell's -c
// text); an option env does not have is refused. Where --chdir moves
// the folder, every word env is given is checked from there too (the
// loader and the command read their relative paths from there). base is
// the folder env starts in (empty: the launcher's own); shown names env
// in error.
bool CheckEnv(const std::vector<std::string>& args, std::string base, const std::string& shown,
              const std::string& briefLabel, int depth, std::string& error, std::string& brief) {
  const char* env = getenv("PATH");
  std::string search = env ? env : kDefaultPath;
  const std::string started = base;
  size_t i = 0;
  bool options = true;
  auto unknownOption = [&](const std::string& a) {
    error = shown + "env's option " + Printable(a) + " is none env has";
    brief = briefLabel + ": an option env does not have";
    return false;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a == "-") {
      search = kDefaultPath;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') {
      // Long options, with "=VALUE" or the next word; short ones, run
      // together, the value the rest of the word or the next word.
      std::string name, value;
      bool hasValue = false;
      if (a[1] == '-') {
        const size_t eq = a.find('=');
        name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
          hasValue = true;
        }
        static const char* const kLong[][2] = {{"ignore-environment", "i"}, {"null", "0"}, {"debug", "v"},
                                               {"unset", "u"},  {"chdir", "C"},  {"split-string", "S"},
                                               {"argv0", "a"},  {"help", "h"},   {"version", "V"},
                                               {"default-signal", " "}, {"ignore-signal", " "},
                                               {"block-signal", " "}, {"list-signal-handling", " "}};
        std::string letter;
        for (const auto& l : kLong)
          if (name == l[0]) letter = l[1];
        if (letter.empty()) {
          return unknownOption(a);
        }
        name = letter;
      } else {
        name = a.substr(1);
      }
      for (size_t j = 0; j < name.size(); ++j) {
        const char c = name[j];
        if (c == 'i') {
          search = kDefaultPath;
        } else if (c == 'h' || c == 'V') {
          return true;  // env runs nothing
        } else if (c == 'u' || c == 'C' || c == 'S' || c == 'a') {
          if (!hasValue && j + 1 < name.size() && a[1] != '-') {
            value = name.substr(j + 1);
          } else if (!hasValue) {
            if (i + 1 >= args.size()) return true;  // env refuses to run
            value = args[++i];
          }
          if (c == 'S') return true;
          if (c == 'u' && value == "PATH") search = kDefaultPath;
          if (c == 'C') base = From(base, value);
          break;
        } else if (c != '0' && c != 'v' && c != ' ' && c != '\t') {
          return unknownOption(a);
        }
      }
      continue;
    }
    options = false;
    if (a.find('=') == std::string::npos) break;
    if (a.compare(0, 5, "PATH=") == 0) search = a.substr(5);
  }
  if (i >= args.size() || args[i].empty()) return true;  // env runs nothing
  // After its program: the words where --chdir moved.
  auto moved = [&]() {
    for (size_t j = 0; base != started && j < args.size(); ++j) {
      const std::string label = shown + "its argument " + std::to_string(j + 1) + " read from " + Printable(base) +
                                " (where --chdir moves it)";
      if (!CheckWord(args[j], base, label, briefLabel + ": an argument env reads from where --chdir moves it",
                     depth + 1, error, brief))
        return false;
    }
    return true;
  };
  const std::string& name = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  const std::string what = "a program env runs";
  if (name.find('/') != std::string::npos)
    return CheckRun(name, base, rest, TrustedPath::Kind::Word, what, shown + "the program env runs",
                    briefLabel + ": the program env runs", depth + 1, nullptr, error, brief) &&
           moved();
  for (const std::string& dir : SearchFolders(search)) {
    const std::string candidate = From(base, dir + "/" + name);
    TrustedPath place(what, TrustedPath::Kind::Word);
    std::string detail, why;
    if (!place.Open(candidate, detail, why)) {
      error = shown + "where env looks for its program on PATH, " + detail;
      brief = briefLabel + ": where env looks for its program on PATH: " + why;
      return false;
    }
    struct stat st;
    if (!place.Absent() && fstat(place.Fd(), &st) == 0 && S_ISREG(st.st_mode) &&
        faccessat(AT_FDCWD, place.RealPath().c_str(), X_OK, AT_EACCESS) == 0)
      return CheckRun(place.RealPath(), base, rest, TrustedPath::Kind::Program, what,
                      shown + "the program env finds on PATH", briefLabel + ": the program env finds on PATH",
                      depth + 1, nullptr, error, brief) &&
             moved();
  }
  error = shown + "env finds no program " + Printable(name) + " on PATH";
  brief = briefLabel + ": env finds no such program on PATH";
  return false;
}

// Checks path as kind, run with args (or given to a program, args empty).
// When it is a file that may be run: its first line's interpreter (a
// program, run with the line's argument and the file) and that argument
// (a word); or, where it cannot be read and is the command's program
// (keep given), it is run through its descriptor as a binary; and where
// it is env, what env runs. depth scripts and envs run it in a row. label
// names path in error ("the event handler's program"), briefLabel in
// brief; hidePath leaves the path out of an error of the walk. keep,
// when given, takes the opened program and what kind of file it is. A
// relative path, and those of what it runs, are read from base (empty:
// the launcher's current folder).
bool CheckRun(const std::string& path, const std::string& base, const std::vector<std::string>& args,
              TrustedPath::Kind kind, const std::string& what, const std::string& label,
              const std::string& briefLabel, int depth, CheckedCommand* keep, std::string& error,
              std::string& brief, bool hidePath) {
  auto checked = std::make_shared<TrustedPath>(what, kind);
  if (hidePath) checked->HidePath();
  std::string detail, why;
  if (!checked->Open(From(base, path), detail, why)) {
    error = label + (hidePath ? ": " : " ") + detail;
    brief = briefLabel + ": " + why;
    return false;
  }
  if (checked->Absent()) return true;
  const std::string shown = label + " " + Printable(checked->RealPath()) + ": ";
  auto tooDeep = [&]() {
    error = shown + "too many levels of interpreters: more than " + std::to_string(kMaxInterpreters) +
            " scripts in a row, which the system does not run";
    brief = briefLabel + ": too many levels of interpreters";
    return false;
  };
  struct stat st;
  if (fstat(checked->Fd(), &st) != 0) {
    error = shown + "cannot be read: " + strerror(errno);
    brief = briefLabel + ": cannot be read: " + strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    // What the kernel would run it with is in its first line.
    std::string head, interpreter, argument;
    if (!checked->Head(head, kInterpreterLineBytes, detail)) {
      // One that may be run but not read: as the command's program it runs
      // through its descriptor, which the kernel runs only as a binary;
      // anything else is run by its path, perhaps as a script whose line
      // could not be checked.
      if (!keep || errno != EACCES) {
        error = shown + "cannot be read to see which interpreter runs it: " + detail;
        brief = briefLabel + ": cannot be read to see which interpreter runs it";
        return false;
      }
    } else if (InterpreterLine(head, interpreter, argument)) {
      if (keep) keep->script = true;
      if (depth >= kMaxInterpreters) return tooDeep();
      std::vector<std::string> interpreterArgs;
      if (!argument.empty()) interpreterArgs.push_back(argument);
      interpreterArgs.push_back(checked->RealPath());
      if (!CheckRun(interpreter, base, interpreterArgs, TrustedPath::Kind::Program,
                    "an interpreter the event handler runs under", shown + "its interpreter",
                    briefLabel + "'s interpreter", depth + 1, nullptr, error, brief))
        return false;
      if (!argument.empty() && !CheckWord(argument, base, shown + "its interpreter's argument",
                                          briefLabel + "'s interpreter's argument", depth + 1, error, brief,
                                          false))
        return false;
    }
    if (BaseName(path) == "env" || BaseName(checked->RealPath()) == "env") {
      if (depth >= kMaxInterpreters) return tooDeep();
      if (!CheckEnv(args, base, shown, briefLabel, depth, error, brief)) return false;
    }
  }
  if (keep) keep->program = checked;
  return true;
}

// Where a list's entries part: ":" and ";" (the loader's LD_LIBRARY_PATH,
// PATH, PERL5LIB, PYTHONPATH), an empty entry being the current folder;
// and blanks and "," (LD_PRELOAD's entries, perl's -Mlib=A,B), where an
// empty piece is none.
bool ListColon(char c) { return c == ':' || c == ';'; }
bool ListBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

// Adds text's parts between the separators sep finds to texts, an empty
// one as "." when emptyIsHere, else not at all.
void AddParts(const std::string& text, bool (*sep)(char), bool emptyIsHere, std::vector<std::string>& texts) {
  size_t at = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && !sep(text[k])) continue;
    if (k > at)
      texts.push_back(text.substr(at, k - at));
    else if (emptyIsHere)
      texts.push_back(".");
    at = k + 1;
  }
}

// The texts of a word that a program may read as a path: the word; what
// follows each "=" ("--opt=DIR", "NAME=VALUE"); in a word of short
// options, what follows each option letter up to the first "/" ("-IDIR",
// "-xfDIR": where an option's value starts is the program's to know); and
// of each of these, every entry of a list and every piece of an entry;
// and of every text that starts with "@", what follows it: many programs
// (compilers, linkers, curl's "-d @FILE" and "--data=@FILE") read the
// file named after "@" as more of their arguments, as a whole path, not a
// list ("@FILE", "--opt=@FILE", "-Wl,@FILE").
// An empty text (an empty word, "NAME=") is the current folder, as an
// empty PATH is to execvp. In order, each once.
std::vector<std::string> PathTexts(const std::string& word) {
  std::vector<std::string> wholes = {word};
  for (size_t eq = word.find('='); eq != std::string::npos; eq = word.find('=', eq + 1))
    wholes.push_back(word.substr(eq + 1));
  if (word.size() > 2 && word[0] == '-' && word[1] != '-')
    for (size_t k = 2; k < word.size() && word[k - 1] != '/'; ++k) wholes.push_back(word.substr(k));
  std::vector<std::string> texts;
  for (const std::string& whole : wholes) {
    texts.push_back(whole.empty() ? "." : whole);
    std::vector<std::string> entries;
    AddParts(whole, ListColon, true, entries);
    for (const std::string& entry : entries) {
      texts.push_back(entry);
      AddParts(entry, ListBlank, false, texts);
    }
    AddParts(whole, ListBlank, false, texts);
  }
  for (size_t k = 0; k < texts.size(); ++k)
    if (texts[k].size() > 1 && texts[k][0] == '@') texts.push_back(texts[k].substr(1));
  std::vector<std::string> once;
  for (const std::string& t : texts)
    if (std::find(once.begin(), once.end(), t) == once.end()) once.push_back(t);
  return once;
}

// Checks every text of a word a program may read as a path (PathTexts),
// each as a path from base whether it names something or not, as
// CheckRun checks a word; one that names nothing is not shown where
// hideAbsent (a word of the settings may be any text). A loader's
// variable whose value holds "$" is refused: the loader expands $ORIGIN,
// $LIB and $PLATFORM in it to folders this check cannot know. label names
// the word in error ("the event handler's argument 2"), briefLabel in
// brief.
bool CheckWord(const std::string& word, const std::string& base, const std::string& label,
               const std::string& briefLabel, int depth, std::string& error, std::string& brief, bool hideAbsent) {
  const size_t eq = word.find('=');
  if (word.compare(0, 3, "LD_") == 0 && eq != std::string::npos && word.find('$', eq) != std::string::npos) {
    error = label + ": the loader expands a \"$\" in " + Printable(word.substr(0, eq)) +
            " ($ORIGIN, $LIB, $PLATFORM) to a folder the check cannot know; fix: write each path in full";
    brief = briefLabel + ": the loader expands a \"$\" in it to a folder the check cannot know";
    return false;
  }
  for (const std::string& text : PathTexts(word)) {
    struct stat st;
    const bool hide = hideAbsent && lstat(From(base, text).c_str(), &st) != 0;
    const bool whole = text == word;
    if (!CheckRun(text, base, {}, TrustedPath::Kind::Word, "what the event handler is given",
                  whole ? label : label + " (a path within it)", whole ? briefLabel : briefLabel + " (a path within it)",
                  depth, nullptr, error, brief, hide))
      return false;
  }
  return true;
}

}  // namespace

TrustedPath::~TrustedPath() {
  if (m_fd >= 0) close(m_fd);
}

bool TrustedPath::Open(const std::string& path, std::string& error, std::string& brief) {
  const std::string shown = m_hidePath ? std::string() : Printable(path) + ": ";
  auto fail = [&](const std::string& detail, const std::string& briefText) {
    error = shown + detail;
    brief = briefText;
    return false;
  };
  auto failErrno = [&](int e) {
    return fail(std::string("cannot be read: ") + strerror(e), std::string("cannot be read: ") + strerror(e));
  };
  if (path.empty()) return failErrno(ENOENT);
  const bool relative = path.front() != '/';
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
      return fail("its folder " + Printable(dir) + " is " + OwnerText(st) + ElsewhereFix(relative, dir),
                  "a folder above it is owned by another user");
    if (!TrustedFolderMode(st))
      return fail("its folder " + Printable(dir) + " may be changed by its group or others (mode " +
                      ModeText(st.st_mode) + "): no one but its owner may write a folder above " + m_what +
                      " (unless it is sticky and owned by root)" +
                      ((st.st_mode & S_ISVTX) ? ElsewhereFix(relative, dir) : "; fix: chmod go-w " + Printable(dir)),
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
    // A folder of another user's, or a sticky one others share, is named
    // elsewhere rather than changed.
    const bool folder = S_ISDIR(own.st_mode);
    if (!TrustedOwner(own))
      return fail("is " + OwnerText(own) + (folder ? ElsewhereFix(relative, m_real) : ChownFix(m_real)),
                  "it is owned by another user");
    // A device is the system's: its mode says who may use it, not who may
    // change what it is.
    const bool device = S_ISCHR(own.st_mode) || S_ISBLK(own.st_mode);
    if (!device && (own.st_mode & (S_IWGRP | S_IWOTH)))
      return fail("its group or others may change it (mode " + ModeText(own.st_mode) +
                      "): no one but its owner may write " + m_what +
                      (folder && (own.st_mode & S_ISVTX) ? ElsewhereFix(relative, m_real)
                                                          : "; fix: chmod go-w " + Printable(m_real)),
                  "its group or others may change it");
    if (m_kind == Kind::File) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
  };
  // A word that names nothing (or nothing the user may look at, which
  // what the command runs as that user cannot use either): the folder
  // the walk stopped in would hold it, and no one but its owner (checked
  // on the way) may write that one, sticky or not. One that others may
  // write passed the walk only as a sticky folder of root's, which others
  // share: the word is to name another.
  auto absent = [&](int e) {
    if (m_kind != Kind::Word || (e != ENOENT && e != EACCES)) return failErrno(e);
    m_absent = true;
    m_real = Joined(names);
    struct stat st;
    if (fstat(fds.back(), &st) != 0) return failErrno(errno);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return fail("names nothing in its folder " + Printable(m_real) +
                      ", which its group or others may change (mode " + ModeText(st.st_mode) +
                      "): what a command names must be there, or its folder one no one but its owner may write" +
                      ElsewhereFix(relative, m_real),
                  "names nothing in a folder its group or others may change");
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
    if (fstatat(fds.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return absent(errno);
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
      if (fd < 0) return absent(errno);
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
      const int e = errno;
      error = strerror(e);
      close(fd);
      errno = e;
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
  const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());
  if (!CheckRun(program, std::string(), args, TrustedPath::Kind::Program, "the event handler's program",
                "the event handler's program", "the event handler's program", 0, &checked, error, brief))
    return false;
  // Any word, and any path within one, may name a file or a folder that
  // the program reads or runs (python3 runs a folder's __main__.py), or
  // one it makes: each is checked as a path from the current folder.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string label = "the event handler's argument " + std::to_string(i);
    if (!CheckWord(words[i], std::string(), label, label, 0, error, brief)) return false;
  }
  return true;
}

std::string FindProgram(const std::string& word) {
  if (word.empty()) return std::string();
  if (word.find('/') != std::string::npos) return word;
  // execvp's search: PATH, or its default.
  const char* env = getenv("PATH");
  for (const std::string& dir : SearchFolders(env ? env : kDefaultPath)) {
    const std::string candidate = dir + "/" + word;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

}  // namespace kro_host
