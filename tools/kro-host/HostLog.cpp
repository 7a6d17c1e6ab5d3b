#include "tools/kro-host/HostLog.h"

#include "framework/DecodeContext.h"
#include "base/WException.h"
#include "framework/ServiceLog.h"
#include "fsproto/KroEnums.h"
#include "link/KroLogEvents.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysPasswd.h"
#include "link/QtSubsysUpload.h"
#include "platform/CodePage.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/PathMap.h"
#include "platform/RuntimeFolder.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/KroStartFailure.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kro_host {

namespace {

std::string Utf8(SeqPtr<WCHAR> s) { return plat::Utf16ToUtf8(std::u16string_view(s.data(), s.size())); }

// Sets out to the text in UTF-8, in out's own buffer: a record's items
// reuse one buffer instead of making a string each. A UTF-16 unit gives at
// most three bytes, so one pass writes it all.
void Utf8Into(std::string& out, SeqPtr<WCHAR> s) {
  out.resize(s.size() * 3);
  out.resize(plat::Utf16ToUtf8Bytes(s.data(), s.size(), out.data()));
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(b, static_cast<size_t>(e - b));
}

// Appends the text escaped (see Printable; with field, also the field
// delimiters) while out stays within max bytes; returns
// how many bytes of text went in. An escape or character is never cut (the
// last one may end past max).
size_t AppendEscaped(std::string& out, std::string_view text, bool field, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  auto plain = [field](unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '\\' && !(field && (c == ';' || c == '=' || c == '{' || c == '}'));
  };
  size_t i = 0;
  while (i < text.size() && out.size() < max) {
    // A run of characters that pass as they are goes across at once (as
    // far as the limit).
    size_t run = i;
    const size_t runEnd = i + std::min(text.size() - i, max - out.size());
    while (run < runEnd && plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string esc;
    size_t len = 1;
    if (c == '\n') {
      esc = "\\n";
    } else if (c == '\r') {
      esc = "\\r";
    } else if (c == '\t') {
      esc = "\\t";
    } else if (c == '\\') {
      esc = "\\\\";
    } else if (c < 0x80) {
      esc = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else {
      // A whole UTF-8 sequence passes; anything else is escaped byte by
      // byte, so that no terminal control sequence gets through.
      len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = len && i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      // C1 controls (U+0080 to U+009F) are escaped as well.
      if (ok && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) ok = false;
      // The line and paragraph separators end a line for some readers
      // of the log: a line holding one would show as two.
      if (ok && len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        esc = text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      } else if (ok) {
        esc.assign(text.substr(i, len));
      } else {
        len = 1;
        esc = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      }
    }
    out += esc;
    i += len;
  }
  return i;
}

// Appends "... (N more bytes)" for a text cut that many bytes short.
void AppendCutMark(std::string& out, size_t missing) {
  out += "... (";
  AppendNumber(out, missing);
  out += " more bytes)";
}

// Appends a field's name or value escaped (AppendEscaped) within max
// bytes of its own, and the cut mark when it did not fit.
void AppendField(std::string& out, std::string_view text, size_t max) {
  const size_t used = AppendEscaped(out, text, true, max > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + max);
  if (used < text.size()) AppendCutMark(out, text.size() - used);
}

// The value's name without its type ("Client"), or its number for a value
// without one.
template <class E>
std::string EnumName(E value) {
  const ncwstring text = EnumTextOf(E{}).Text(uint32_t(value));
  const std::string s = Utf8(text.AsSeq());
  const size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

template <class Q>
bool DecodeBody(Q& q, std::string_view body) {
  StaticDecodeContext ctx(body.data(), body.size());
  return q.Decode(ctx).ok;
}

bool IsWindowsPath(std::string_view s) {
  return (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
          s[2] == '\\') ||
         s.rfind("\\\\?\\", 0) == 0;
}

// A Windows path as the view shows it (see LogView).
std::string ClientPath(std::string_view name, std::string_view path, const LogView& view) {
  std::string_view p = path;
  if (p.rfind("\\\\?\\", 0) == 0) p.remove_prefix(4);
  const LogMount* best = nullptr;
  for (const LogMount& m : view.mounts) {
    const std::string& r = m.windowsRoot;
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) continue;
    if (p.size() > r.size() && p[r.size()] != '\\' && r.back() != '\\') continue;
    if (!best || r.size() > best->windowsRoot.size()) best = &m;
  }
  if (best) {
    // Its names as the file system has them (platform/NameMap.h).
    std::u16string wide = plat::Utf8ToUtf16(p.substr(best->windowsRoot.size()));
    plat::FromWindowsPathText(wide.data(), wide.size());
    std::string rest = plat::Utf16ToUtf8(wide);
    if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
    const bool own = name == "rootPath";
    std::string base = own ? best->posixRoot : best->virtualPath;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/" && !rest.empty()) base.clear();
    return base + rest;
  }
  std::string posix;
  if (view.drives && view.drives->ToPosix(plat::Utf8ToUtf16(p), &posix) == 0) return posix;
  return std::string(path);
}

// The remote mount of the view (LogMount) whose folder holds a path of
// the other server, or null.
const LogMount* RemoteMountOf(std::string_view path, const LogView& view) {
  for (const LogMount& m : view.mounts) {
    const std::string& r = m.windowsRoot;
    if (r.empty() || IsWindowsPath(r) || path.compare(0, r.size(), r) != 0) continue;
    if (path.size() == r.size() || r.back() == '/' || path[r.size()] == '/') return &m;
  }
  return nullptr;
}

// Appends a record's items to a line as the decoder reads them: each item
// in order, groups in braces, numbers in decimal, names and text escaped
// as fields; paths as the view shows them. The line stays within max
// bytes: once full, the groups still open are closed and "cut=true" says
// that items are missing.
class RecordText final : public ServiceLog::ItemSink {
 public:
  RecordText(std::string& out, const LogView& view, size_t max)
      : m_out(out), m_start(out.size()), m_view(view), m_max(max > 64 ? max - 64 : 0) {}

  void Take(const ServiceLog::ItemView& it) override {
    if (m_full) return;
    if (it.type == ServiceLog::EndType) {
      if (m_depth) --m_depth;
      m_out += " }";
      return;
    }
    m_out += m_out.size() == m_start || m_out.back() == '{' ? " " : "; ";
    Utf8Into(m_name, it.name);
    Add(m_name);
    switch (it.type) {
      case ServiceLog::GrpType:
        m_out += " {";
        ++m_depth;
        break;
      case ServiceLog::NumType:
        m_out += '=';
        AppendNumber(m_out, it.value);
        break;
      case ServiceLog::UtcType:
        m_out += "=@";
        AppendNumber(m_out, it.value);
        break;
      case ServiceLog::BlnType:
        m_out += it.value ? "=true" : "=false";
        break;
      case ServiceLog::StrType: {
        m_out += '=';
        Utf8Into(m_text, it.text);
        // The process's settings show as their lines may show them, never
        // as the record spells them.
        if (m_name == "settings") {
          static const RecordedSettings kNone;
          Add((m_view.settings ? *m_view.settings : kNone).Shown(m_text));
          break;
        }
        // A remote mount's folder (no Windows path) that its line may not
        // show, and the paths below it: the folder as the view shows it,
        // the paths as the client writes them.
        if (!IsWindowsPath(m_text)) {
          if (const LogMount* m = RemoteMountOf(m_text, m_view)) {
            if (m_name == "rootPath" || m_text.size() == m->windowsRoot.size()) {
              Add(m_name == "rootPath" ? m->posixRoot : m->virtualPath);
            } else {
              std::string base = m->virtualPath;
              while (!base.empty() && base.back() == '/') base.pop_back();
              Add(base + m_text.substr(m->windowsRoot.size() - (m->windowsRoot.back() == '/' ? 1 : 0)));
            }
            break;
          }
        }
        // The path a client sent is shown as sent: there "C:\\x" is a
        // relative name below the home folder, not a path of the drive.
        if (m_name != "pathRaw" && IsWindowsPath(m_text))
          Add(ClientPath(m_name, m_text, m_view));
        else
          Add(m_text);
        break;
      }
      case ServiceLog::BinType:
        m_out += "=<";
        AppendNumber(m_out, it.bytes.size());
        m_out += " bytes>";
        break;
      default:
        break;
    }
    if (m_out.size() >= m_max) m_full = true;
  }

  // Closes the groups the record left open, and says when it was cut.
  void Finish() {
    for (; m_depth; --m_depth) m_out += " }";
    if (m_full) m_out += "; cut=true";
  }

 private:
  // A name or value, cut at its own bound with a mark, or at the line's,
  // which ends the line.
  void Add(std::string_view text) {
    const size_t fieldEnd = m_out.size() + kMaxFieldBytes;
    if (fieldEnd < m_max)
      AppendField(m_out, text, kMaxFieldBytes);
    else if (AppendEscaped(m_out, text, true, m_max) < text.size())
      m_full = true;
  }

  std::string& m_out;
  const size_t m_start;
  const LogView& m_view;
  const size_t m_max;
  std::string m_name;
  std::string m_text;
  size_t m_depth = 0;
  bool m_full = false;
};

// Appends the record's items to out; false, with out as it was, for bytes
// that are not a record.
bool AppendRecordText(std::string& out, SeqPtr<unsigned char> bytes, const LogView& view) {
  const size_t start = out.size();
  RecordText text(out, view, kMaxLineBytes);
  if (ServiceLog::ReadEach(bytes, text)) {
    text.Finish();
    return true;
  }
  out.resize(start);
  return false;
}

// Makes a folder the user's own ones may be made in, when it is missing.
bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Opens the log file in a private folder (made 0700 where missing, and
// only used when it is the user's own and closed to others): created 0600,
// appended to, never through a symbolic link.
int OpenInPrivateFolder(const std::string& folder, std::string* path) {
  if (plat::PrivateFolder(folder) != 0) return -1;
  const std::string file = folder + "/kro-host.log";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd >= 0) *path = file;
  return fd;
}

}  // namespace

namespace {

// The fallback folder, and where it starts below a folder that must exist
// already (the home folder, or the parent of $XDG_STATE_HOME): the folders
// from there on are made where missing.
std::string FallbackLogFolder(size_t* madeFrom) {
  const char* state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/') {
    base = state;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    *madeFrom = base.rfind('/');
    return base + "/kro-host";
  }
  const char* home = getenv("HOME");
  base = home && home[0] == '/' ? home : "";
  if (base.empty())
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') base = pw->pw_dir;
  if (base.empty()) return std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  *madeFrom = base.size();
  return base + "/.local/state/kro-host";
}

}  // namespace

std::string FallbackLogFolder() {
  size_t madeFrom = 0;
  return FallbackLogFolder(&madeFrom);
}

int OpenFallbackLog(std::string* path) {
  size_t madeFrom = 0;
  std::string folder = FallbackLogFolder(&madeFrom);
  if (!folder.empty()) {
    for (size_t slash = folder.find('/', madeFrom + 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
      MakeFolder(folder.substr(0, slash));
    const int fd = OpenInPrivateFolder(folder, path);
    if (fd >= 0) return fd;
  }
  // A home folder the user cannot write to: the per-user runtime folder.
  if (plat::RuntimeFolder("log", &folder) != 0) return -1;
  return OpenInPrivateFolder(folder, path);
}

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 16);
  const size_t used = AppendEscaped(out, text, false, max);
  if (used < text.size()) AppendCutMark(out, text.size() - used);
  return out;
}

std::string EscapeField(std::string_view utf8, size_t max) {
  std::string out;
  AppendField(out, utf8, max);
  return out;
}

bool ParseLogLevel(std::string_view word, LogLevel& level) {
  static const std::pair<std::string_view, LogLevel> kWords[] = {
      {"errors", LogLevel::Errors}, {"sessions", LogLevel::Sessions}, {"operations", LogLevel::Operations}};
  for (const auto& [w, l] : kWords)
    if (w == word) {
      level = l;
      return true;
    }
  return false;
}

LogLevel LevelOfEvent(uint32_t eventId, bool lookupMiss) { return LevelOfSubsysEvent(eventId, 0, lookupMiss); }

LogLevel LevelOfRecord(uint32_t eventId, SeqPtr<unsigned char> record, LogLevel kept) {
  const LogLevel l = LevelOfEvent(eventId);
  if (l > kept || kept == LogLevel::Operations || !SubsysEventMayBeLookupMiss(eventId)) return l;
  return LevelOfEvent(eventId, KroLogRecordIsLookupMiss(record));
}

namespace {

// Whether a failure record of a module's start (event 270286) says that its
// module did not start. A module that gives up its start says so on the
// record itself: with the code every module uses for that (InitFailure), or
// on a record of a code of its own with the flag kKroLogNotStarted. Any
// other failure at the start is one the module goes on from (a remote
// mount's attempt to connect at its start, which fails its own requests
// while it cannot connect and tries again at the next one). Which module
// wrote the record plays no part.
bool ModuleDidNotStart(SeqPtr<unsigned char> record) {
  try {
    ServiceLog log;
    log.AddLogs(record);
    const uint64_t flag = log.FindItem(kKroLogNotStarted);
    if (flag != ServiceLog::kNotFound && log.At(flag).type == ServiceLog::FlgType) return true;
    const uint64_t code = log.FindItem(u"code");
    return code != ServiceLog::kNotFound && log.At(code).type == ServiceLog::NumType &&
           log.At(code).value == static_cast<uint64_t>(KroLogCode::InitFailure);
  } catch (const WException&) {
    return true;
  }
}

}  // namespace

int FailureExitOfRecord(uint32_t eventId, SeqPtr<unsigned char> record) {
  switch (eventId) {
    case 270286:  // a module (the root or a mount) failed at its start
      return ModuleDidNotStart(record) ? 2 : 0;
    case 170285:  // a component of the file system (the root or a mount) ended with an error
    case 160234:  // the error that ended the process (such as a trace file it could not create)
    case 264278:  // SFTP: a packet too large or unreadable
    case 264457:  // SFTP: a version the server does not speak
    case 266579:  // the file-system protocol: a packet that cannot be decoded
      return 1;
    default:
      return 0;
  }
}

std::string DescribeErrFrame(std::string_view type, std::string_view body, const LogView& view, FrameInfo* info) {
  LogLevel l = LogLevel::Errors;
  std::string line;
  if (type == "QtSubsysLog") {
    QtSubsysLog q;
    if (DecodeBody(q, body)) {
      if (info) {
        info->event = q.m_code;
        info->failureExit = FailureExitOfRecord(q.m_code, q.m_data ? q.m_data->GetData() : SeqPtr<unsigned char>());
      }
      l = LevelOfRecord(q.m_code, q.m_data ? q.m_data->GetData() : SeqPtr<unsigned char>(), view.level);
      if (info) info->level = l;
      if (l > view.level) return std::string();
      line = "log " + std::to_string(q.m_code);
      if (q.m_suppressTo) line += " (as " + std::to_string(q.m_suppressTo) + ")";
      line += ":";
      if (q.m_data && !AppendRecordText(line, q.m_data->GetData(), view)) line += " undecodable record";
    } else {
      line = "log: undecodable record of " + std::to_string(body.size()) + " bytes";
    }
  } else if (type == "QtSubsysUpload") {
    QtSubsysUpload q;
    l = LogLevel::Sessions;
    if (l > view.level) return std::string();
    if (DecodeBody(q, body)) {
      auto str = [&](const char* name, const RefPtr<QtStr>& s) {
        std::string text = s ? Utf8(s->AsSeq()) : std::string();
        if (IsWindowsPath(text)) text = ClientPath(name, text, view);
        return std::string(name) + "=" + EscapeField(text);
      };
      line = "upload: provider=" + EnumName(q.m_provider) + "; " + str("mountPath", q.m_mountPath) + "; " +
             str("rootPath", q.m_rootPath) + "; " + str("nativePath", q.m_nativePath) +
             "; bytesWritten=" + std::to_string(q.m_bytesWritten) +
             "; createdNewFile=" + (q.m_createdNewFile ? "yes" : "no") +
             "; resizedFile=" + (q.m_resizedFile ? "yes" : "no") + "; removed=" + (q.m_removed ? "yes" : "no") +
             "; endedBy=" + EnumName(q.m_endedBy);
      if (line.size() > kMaxLineBytes) line = Printable(line.substr(0, kMaxLineBytes - 16), kMaxLineBytes) + "; cut=true";
    } else {
      line = "upload: undecodable notice";
    }
  } else if (type == "QtSubsysPasswd") {
    line = "password change requested: not supported here, left unanswered";
  } else {
    line = Printable("frame " + std::string(type) + " of " + std::to_string(body.size()) + " bytes (not expected here)");
  }
  if (info) info->level = l;
  return line;
}

LogTarget::~LogTarget() {
  if (m_fd > 2) close(m_fd);
}

bool LogTarget::Open(const std::string& path, std::string& error) {
  unsigned char id[6];
  if (getrandom(id, sizeof id, 0) != sizeof id) {
    const uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 24);
    memcpy(id, &t, sizeof id);
  }
  static const char kHex[] = "0123456789abcdef";
  m_session.clear();
  for (unsigned char b : id) {
    m_session += kHex[b >> 4];
    m_session += kHex[b & 15];
  }
  if (path.empty()) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      m_syslog = true;
      return true;
    }
    if (m_fd >= 0) close(m_fd);
    // No syslog daemon: the lines go to the user's own log file instead,
    // never to standard error, which may reach the client.
    m_fd = OpenFallbackLog(&m_path);
    // Where neither can take them, the lines are dropped as a syslog
    // without a daemon drops them.
    m_syslog = m_fd < 0;
    return true;
  }
  if (path == "-" || path == "/dev/stderr") {
    m_fd = 2;
    return true;
  }
  m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    error = "--log " + path + ": " + strerror(errno);
    return false;
  }
  // A regular file that the path names itself rolls over as the fallback
  // file does; what the path reaches through a link, or a device or pipe,
  // is written as it is.
  struct stat own, named;
  if (fstat(m_fd, &own) == 0 && S_ISREG(own.st_mode) && lstat(path.c_str(), &named) == 0 &&
      named.st_dev == own.st_dev && named.st_ino == own.st_ino)
    m_path = path;
  return true;
}

int LogTarget::BoundedFd() {
  if (m_path.empty() || m_fd < 0) return m_fd;
  struct stat own;
  if (fstat(m_fd, &own) != 0 || own.st_size < kLogFileCap) return m_fd;
  // Several sessions may write to the file. Under a lock on the full file,
  // only the first that still finds it under its name moves it aside; the
  // others, and this one, then go on in the file that now has the name.
  while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat named;
  if (lstat(m_path.c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino)
    (void)rename(m_path.c_str(), (m_path + ".1").c_str());
  flock(m_fd, LOCK_UN);
  const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  // Where no new file can be made, the lines still go to the full one.
  if (fd >= 0) {
    close(m_fd);
    m_fd = fd;
  }
  return m_fd;
}

std::string LogTarget::FileLine(std::string_view text) const {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  tm u;
  gmtime_r(&t.tv_sec, &u);
  // YYYY-MM-DDTHH:MM:SS.mmmZ, written digit by digit: a busy session
  // writes a line per file, and a formatted print cost more than the rest
  // of the line.
  char stamp[24];
  auto put = [&stamp](size_t at, int value, int digits) {
    for (int k = digits - 1; k >= 0; --k, value /= 10)
      stamp[at + static_cast<size_t>(k)] = static_cast<char>('0' + value % 10);
  };
  put(0, (u.tm_year + 1900) % 10000, 4);
  stamp[4] = '-';
  put(5, u.tm_mon + 1, 2);
  stamp[7] = '-';
  put(8, u.tm_mday, 2);
  stamp[10] = 'T';
  put(11, u.tm_hour, 2);
  stamp[13] = ':';
  put(14, u.tm_min, 2);
  stamp[16] = ':';
  put(17, u.tm_sec, 2);
  stamp[19] = '.';
  put(20, static_cast<int>(t.tv_nsec / 1000000) % 1000, 3);
  stamp[23] = 'Z';
  std::string line;
  line.reserve(text.size() + 64);
  line.append(stamp, sizeof stamp);
  line += " kro-host: ";
  line += m_session;
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

bool LogTarget::SendSyslog(LogLevel level, std::string_view text) {
  if (m_fd < 0) return false;
  // Facility daemon (3); errors at severity err (3), the rest at info (6).
  const int priority = 3 * 8 + (level == LogLevel::Errors ? 3 : 6);
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  tm local;
  localtime_r(&t.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %T", &local);
  std::string msg = "<" + std::to_string(priority) + ">" + stamp + " kro-host[" + std::to_string(getpid()) +
                    "]: " + m_session + " ";
  msg += text;
  return send(m_fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

void LogRefusedSession(const std::string& path, std::string_view served, std::string_view error,
                       std::string_view command) {
  LogTarget target;
  std::string ignored;
  if (!target.Open(path, ignored)) return;
  std::string refused = "session not started: ";
  if (!command.empty()) refused += "command=" + EscapeField(command) + "; ";
  refused += "error=" + EscapeField(error);
  for (const std::string& text : {SessionStartText(served), refused}) {
    if (target.IsSyslog()) {
      (void)target.SendSyslog(LogLevel::Errors, text);
    } else if (target.BoundedFd() >= 0) {
      const std::string line = target.FileLine(text);
      (void)!write(target.Fd(), line.data(), line.size());
    }
  }
}

std::string SessionStartText(std::string_view served) {
  std::string user;
  if (const passwd* pw = getpwuid(geteuid())) user = pw->pw_name;
  else user = std::to_string(geteuid());
  std::string line = "session start: user=" + EscapeField(user);
  // SSH_CONNECTION: client address, client port, server address, server
  // port.
  const char* conn = getenv("SSH_CONNECTION");
  std::vector<std::string> f;
  if (conn) {
    std::string_view c = conn;
    while (!c.empty()) {
      const size_t sp = c.find(' ');
      if (sp != 0) f.emplace_back(c.substr(0, sp));
      c = sp == std::string_view::npos ? std::string_view() : c.substr(sp + 1);
    }
  }
  if (f.size() >= 2)
    line += "; client=" + EscapeField(f[0]) + "; clientPort=" + EscapeField(f[1]);
  else
    line += "; client=local";
  if (f.size() >= 4) line += "; server=" + EscapeField(f[2]) + "; serverPort=" + EscapeField(f[3]);
  line += "; served=" + EscapeField(served) + "; pid=" + std::to_string(getpid());
  return line;
}

}  // namespace kro_host
