#include "tools/kro-host/HostSession.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <cstring>
#include <vector>

#include "base/PathSyntax.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "link/QtSubsysKro.h"
#include "link/QtSubsysScp.h"
#include "link/QtSubsysSftp.h"
#include "link/QtSubsysStdErr.h"
#include "platform/ModuleLoader.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/PathMap.h"
#include "platform/WinError.h"
#include "server/StdioRelay.h"
#include "tools/kro-host/HostEventHandler.h"
#include "tools/kro-host/HostKeypair.h"
#include "link/HostFraming.h"
#include "tools/kro-host/HostLog.h"
#include "tools/kro-host/HostSettings.h"
#include "tools/kro-host/HostTrustedPath.h"
#include "vfs/KroPluginModule.h"

namespace kro_host {

namespace {

// The process finds its control pipe on descriptor 3, whose handle value
// is 4 * (3 + 1) (platform/Handle.h).
constexpr int kControlFd = 3;
constexpr const char* kControlHandleHex = "10";
// The descriptors the process is started with: control, standard input,
// output and error, the event handler's query and answer pipes, and, when
// the process relays the client's stream itself (server/StdioRelay.h), the
// other ends of its input and output pipes and the client's input, output
// and error, from kRelayFirstFd on.
constexpr int kRelayFirstFd = kEvAnswerFd + 1;
constexpr int kChildFdCount = 11;
constexpr const char* kRelayEnvironment = StdioRelay::kEnvironmentName;
constexpr int kChildFds[kChildFdCount] = {kControlFd, 0, 1, 2, kEvQueryFd, kEvAnswerFd,
                                          kRelayFirstFd, kRelayFirstFd + 1, kRelayFirstFd + 2,
                                          kRelayFirstFd + 3, kRelayFirstFd + 4};

// Largest frame accepted from the process: its replies carry at most a
// few MiB of data; a log record may quote a client's paths, up to the 8 MiB
// of one packet, in their raw and processed forms as wide text.
constexpr uint32_t kMaxOutFrame = 64u << 20;
constexpr uint32_t kMaxErrFrame = 64u << 20;
// Back-pressure: the client's input is read once the process's pipe took
// all of the previous read, the process's output while less than this
// waits for the client.
constexpr size_t kOutputWindow = 4u << 20;
// Log lines waiting beyond this are dropped (and counted), so that a slow
// log never stops the reading of the process's standard error.
constexpr size_t kLogWindow = 4u << 20;
constexpr size_t kReadChunk = 256u << 10;
// The rest of a reply frame at least this large moves from the process's
// pipe to the client in the kernel; after such a reply the next read takes
// only about a header.
constexpr size_t kSpliceMin = 64u << 10;
constexpr size_t kHeaderRead = 4096;
constexpr int kPipeSize = 1 << 20;
// Log text is written in large pieces: once this much waits, or once the
// oldest waiting line is this old (and when the session ends or the
// launcher is told to stop), so that a busy session makes one write for
// many lines instead of one per line.
constexpr size_t kLogFlushSize = 64u << 10;
constexpr int64_t kLogDelayNs = 10'000'000;
// While the process's log records come along with its replies, its
// standard error is not waited on (a wake-up per record) but read every so
// often, and at once when the process's output ends; once such a read finds
// nothing and no reply came since the read before, it is waited on again.
// The turns are as far apart as the log text may wait: each turn wakes the
// launcher, and frequent wake-ups beside a busy session move its processes
// between processors and slow it down.
constexpr int64_t kErrReadDelayNs = 10'000'000;

// The level as the process reads it from its environment.
const char* LogLevelWord(LogLevel l) {
  return l == LogLevel::Errors ? "errors" : l == LogLevel::Sessions ? "sessions" : "operations";
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A signal that ends the launcher (SIGTERM, SIGHUP, SIGINT) is taken while
// it waits, so that the log text still waiting is written first; the
// signal then ends it as it would have.
volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int sig) { g_stopSignal = sig; }

// Waits for the process to end or a stop signal to come, whichever is
// first; the stop signals are held by the caller and taken only inside the
// wait (with waitMask), so that one that comes after the caller looked at
// g_stopSignal still ends the wait. The process's id when it ended (status
// set), else -1.
pid_t WaitForProcess(pid_t pid, int& status, const sigset_t& waitMask) {
  // Without a descriptor to wait on (a kernel without pidfd_open, or a poll
  // that failed): the signals are let in for the wait; one that comes as
  // they are let in is taken before it, one that comes during it ends it.
  auto waitWithSignals = [&]() {
    sigset_t held;
    sigprocmask(SIG_SETMASK, &waitMask, &held);
    pid_t r = -1;
    if (!g_stopSignal)
      while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR && !g_stopSignal) {
      }
    sigprocmask(SIG_SETMASK, &held, nullptr);
    if (g_stopSignal && r != pid) r = waitpid(pid, &status, WNOHANG);
    return r == pid ? r : -1;
  };
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return waitWithSignals();
  bool failed = false;
  while (!g_stopSignal) {
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &waitMask) >= 0) break;
    if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  close(fd);
  if (failed) return waitWithSignals();
  const pid_t r = waitpid(pid, &status, g_stopSignal ? WNOHANG : 0);
  return r == pid ? r : -1;
}
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
const char* StopSignalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT"; }

RefPtr<QtStr> Text(const std::string& s) {
  const std::u16string w = plat::Utf8ToUtf16(s);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

std::string Body(const QuantumS& q) {
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  if (!q.Encode(ctx).ok) return std::string();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Bytes waiting for a descriptor. Writes stay below a pipe's atomic size
// on a descriptor that may block, so that a write after POLLOUT returns.
// On a descriptor that does not block, Send and SendPieces write at once
// from the caller's memory and keep only what did not fit.
struct OutBuf {
  int fd = -1;
  bool blocking = false;
  bool closed = false;  // the reader went away, or it was closed on purpose
  std::string data;
  size_t at = 0;

  size_t Waiting() const { return data.size() - at; }
  void Add(std::string_view s) {
    if (closed) return;
    if (at > (1u << 20) && at * 2 > data.size()) {
      data.erase(0, at);
      at = 0;
    }
    data.append(s);
  }
  void Failed() {
    closed = true;
    data.clear();
    at = 0;
  }
  // False when the descriptor failed (the bytes are dropped then).
  bool Flush() {
    while (Waiting()) {
      const size_t n = blocking ? std::min<size_t>(Waiting(), PIPE_BUF) : Waiting();
      const ssize_t w = write(fd, data.data() + at, n);
      if (w > 0) {
        at += static_cast<size_t>(w);
        // One write per readiness on a descriptor that blocks; a short
        // write means a full one, which the next poll waits for.
        if (blocking || static_cast<size_t>(w) < n) break;
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      Failed();
      return false;
    }
    if (!Waiting()) {
      data.clear();  // keeps its memory for the next time
      at = 0;
    }
    return true;
  }
  // The pieces in order, after what already waits. False when the
  // descriptor failed.
  bool SendPieces(const std::string_view* pieces, size_t count) {
    if (closed) return true;
    size_t i = 0, off = 0;
    if (!blocking && !Waiting()) {
      while (i < count) {
        iovec iov[64];
        int n = 0;
        size_t asked = 0;
        for (size_t j = i; j < count && n < 64; ++j, ++n) {
          const size_t skip = j == i ? off : 0;
          iov[n] = {const_cast<char*>(pieces[j].data() + skip), pieces[j].size() - skip};
          asked += iov[n].iov_len;
        }
        const ssize_t w = writev(fd, iov, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          Failed();
          return false;
        }
        size_t left = static_cast<size_t>(w);
        while (i < count && left >= pieces[i].size() - off) {
          left -= pieces[i].size() - off;
          off = 0;
          ++i;
        }
        off += left;
        if (static_cast<size_t>(w) < asked) break;  // full: the next write would not take more
      }
    }
    for (; i < count; ++i, off = 0) Add(pieces[i].substr(off));
    return true;
  }
  bool Send(std::string_view s) { return SendPieces(&s, 1); }
};

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPipeOrSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Puts the launcher's own descriptor in non-blocking mode for the session
// when it is a pipe or socket, and back as it was afterwards.
struct OwnFdMode {
  int fd;
  int saved = -1;
  explicit OwnFdMode(int f) : fd(f) {
    if (IsPipeOrSocket(fd)) {
      saved = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, saved | O_NONBLOCK);
    }
  }
  ~OwnFdMode() {
    if (saved != -1) fcntl(fd, F_SETFL, saved);
  }
  bool Blocking() const { return saved == -1; }
};

// What the new process does between its start and the program's: it runs
// on a stack of its own in the launcher's memory (the launcher waits until
// it has started the program), so it only makes system calls.
struct Spawn {
  const char* exe;
  char* const* argv;
  // Descriptors and the numbers they get: control, standard input, output
  // and error, event query and answer, then the relay's five (-1: none).
  int src[kChildFdCount];
  sigset_t mask;
  int error;   // errno when the program could not be started
};

int SpawnChild(void* arg) {
  Spawn& s = *static_cast<Spawn*>(arg);
  // The process ends with the launcher.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // In a process group of its own: a signal sent to the launcher's group
  // (a terminal's hang-up or Ctrl-C, a client such as lftp ending its
  // connect program) reaches the launcher alone, which ends the process's
  // input and takes in its last records before it goes.
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
  // Moved out of the way first: a source may be a descriptor that another
  // one is to become.
  int moved[kChildFdCount];
  int firstFree = kControlFd + 1;
  for (int i = 0; i < kChildFdCount; ++i) moved[i] = s.src[i] >= 0 ? fcntl(s.src[i], F_DUPFD, 64) : -1;
  for (int i = 0; i < kChildFdCount; ++i) {
    if (moved[i] < 0) continue;
    dup2(moved[i], kChildFds[i]);
    firstFree = std::max(firstFree, kChildFds[i] + 1);
  }
  // Everything else closes: in one call where the system has close_range,
  // else one by one.
  if (close_range(static_cast<unsigned>(firstFree), ~0u, 0) != 0)
    for (int fd = firstFree; fd < 4096; ++fd) close(fd);
  sigprocmask(SIG_SETMASK, &s.mask, nullptr);
  execv(s.exe, s.argv);
  s.error = errno;
  _exit(127);
}

// src holds the descriptors for kChildFds, -1 for those left out.
pid_t StartProcess(const std::string& exe, const std::vector<std::string>& args, const int (&src)[kChildFdCount],
                   std::string& error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Spawn s{exe.c_str(), argv.data(), {}, {}, 0};
  std::copy(std::begin(src), std::end(src), s.src);
  // The new process shares the launcher's memory until it starts the
  // program (the launcher waits for that): nothing is copied, and whether
  // the start failed is read from s.error. No signal handler may run in it
  // meanwhile.
  constexpr size_t kStack = 64u << 10;
  std::unique_ptr<char[]> stack(new char[kStack]);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &s.mask);
  const pid_t pid = clone(SpawnChild, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
  const int cloneErrno = errno;
  sigprocmask(SIG_SETMASK, &s.mask, nullptr);
  if (pid < 0) {
    error = std::string("fork: ") + strerror(cloneErrno);
    return -1;
  }
  if (s.error) {
    error = "cannot start " + exe + ": " + strerror(s.error);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

std::string StartErrorLine(const StartError& e) {
  if (!getenv("SSH_CONNECTION")) return e.Whole();
  const std::string brief = e.Brief();
  return brief.empty() ? "could not start the session (the server's log has the whole line)"
                       : brief + " (the server's log has the whole line)";
}

void TellSftpClient(const std::string& line) {
  // SFTP's numbers: the packet types, the status code, and a bound on a
  // request's length well above any a client sends before its first
  // answer.
  constexpr unsigned char kInit = 1, kVersion = 2, kStatus = 101;
  constexpr uint32_t kFailure = 4, kMaxPacket = 256u << 10;
  // INIT, then one request: a client that went on asking would be told
  // the same, and one that shows no message would be led to another
  // reading of it (scp in SFTP mode reads a failed STAT as "no such
  // file").
  constexpr uint32_t kMaxRequests = 1;
  auto readAll = [](void* to, size_t size) {
    for (size_t got = 0; got < size;) {
      const ssize_t n = read(0, static_cast<char*>(to) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  auto put32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  auto get32 = [](const unsigned char* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
  };
  std::vector<unsigned char> body;
  uint32_t version = 3;
  for (uint32_t packets = 0; packets <= kMaxRequests; ++packets) {
    unsigned char head[4];
    if (!readAll(head, sizeof head)) return;
    const uint32_t size = get32(head);
    // A type and a 32-bit number (INIT's version, a request's id).
    if (size < 5 || size > kMaxPacket) return;
    body.resize(size);
    if (!readAll(body.data(), size)) return;
    const uint32_t number = get32(body.data() + 1);
    std::string reply;
    if (packets == 0) {
      if (body[0] != kInit) return;
      version = std::min<uint32_t>(number, 3);
      reply += static_cast<char>(kVersion);
      put32(reply, version);
    } else {
      reply += static_cast<char>(kStatus);
      put32(reply, number);
      put32(reply, kFailure);
      // A status carries a message from version 3 on.
      if (version >= 3) {
        put32(reply, static_cast<uint32_t>(line.size()));
        reply += line;
        put32(reply, 2);
        reply += "en";
      }
    }
    std::string packet;
    put32(packet, static_cast<uint32_t>(reply.size()));
    packet += reply;
    for (size_t sent = 0; sent < packet.size();) {
      const ssize_t n = write(1, packet.data() + sent, packet.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

void ReportStartError(const HostOptions& o, const StartError& e, bool protocolKnown,
                      const std::function<void(const std::string&)>& log) {
  if (log)
    log(e.Whole());
  else
    LogRefusedSession(o.logFile, ServedText(o), e.Whole());
  const std::string line = o.program + ": " + StartErrorLine(e);
  const std::string shown = line + "\n";
  (void)!write(2, shown.data(), shown.size());
  if (protocolKnown && o.protocol == Protocol::Sftp && getenv("SSH_CONNECTION")) TellSftpClient(line);
}

namespace {

// An absolute POSIX path with "." and ".." resolved by its text alone, as
// the loader resolves an absolute module name ("/.." is "/"): the drive
// table carries no such name.
std::string ResolvedByText(const std::string& path) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& name : names) out += "/" + name;
  return out.empty() ? "/" : out;
}

// The files of the plug-in folder a module's name loads, by the loader's
// own rule (KroPluginModules::FileOf): the name's and its 64-bit build's,
// each lying directly in the folder, as the folder's entry (its last name
// in the file system's spelling, a ".dll" name loading the ".so" file of
// its stem). The loader's error for a name that names no file of the
// folder; 0 otherwise.
DWORD ModuleEntries(const KroPluginModules& loader, const std::string& name, std::vector<std::string>& entries) {
  std::vector<std::u16string> names = {plat::Utf8ToUtf16(name)};
  if (const RefPtr<QtStr> name64 = KroPluginModules::GetPluginFileName64(SeqPtr<WCHAR>(names[0].data(), names[0].size())))
    names.emplace_back(name64->data(), name64->size());
  for (size_t i = 0; i < names.size(); ++i) {
    ncwstring file;
    if (const DWORD error = loader.FileOf(SeqPtr<WCHAR>(names[i].data(), names[i].size()), file)) {
      if (i == 0) return error;
      continue;
    }
    size_t start = file.size();
    while (start > 0 && file[start - 1] != u'\\') --start;
    entries.push_back(LoadedModuleFile(
        plat::Utf16ToUtf8(plat::FromWindowsText(std::u16string_view(file.data() + start, file.size() - start)))));
  }
  return 0;
}

// The settings file read through a descriptor after its owner and modes
// and those of the folders above it passed (HostTrustedPath.h), its tree
// checked and made ready, and what it makes the launcher run and the
// process load checked the same way. False with the error as for
// BuildSelectionFrame.
bool ReadSettingsFile(const HostOptions& o, const plat::DriveTable& drives, const std::string& cwd, SettingNode& root,
                      EventHandlerCommand& handler, StartError& e) {
  const std::string& file = o.settingsFile;
  e = StartError{};
  e.option = "--settings";
  // A refusal whose detail names the file itself, or (named) the file.
  auto refuse = [&](const std::string& whole, const std::string& what) {
    e.detail = whole;
    e.what = what;
    return false;
  };
  auto refuseFile = [&](const std::string& detail, const std::string& what) {
    e.file = file;
    return refuse(detail, what);
  };
  // A refusal at a line of the file, named as the line may show it.
  auto refuseAt = [&](const ShownLine& at, const std::string& detail, const std::string& what) {
    e = StartError::AtLine(file, at, detail);
    e.what = what;
    return false;
  };
  std::string text, why, error;
  TrustedPath settings("a settings file", TrustedPath::Kind::File);
  if (!settings.Open(o.settingsFile, error, why)) return refuse(error, why);
  if (!settings.ReadAll(text, why)) return refuseFile("cannot be read: " + why, "cannot be read: " + why);
  e.file = file;
  if (!ParseSettingsText(text, root, error, &e)) return false;
  e = StartError{};
  e.option = "--settings";
  // A file without a mount would start a process that serves nothing.
  if (root.children.empty())
    return refuseFile(std::string(text.empty() ? "is empty" : "holds no setting, only blank lines and comments") +
                          "; a settings file names its mounts (Provider = KIND, with MountPath and MountMode below it)",
                      text.empty() ? "the file is empty" : "the file holds no setting");
  if (!root.Find("Provider"))
    return refuseFile("holds no mount; a settings file names its mounts (Provider = KIND, with MountPath and "
                      "MountMode below it)",
                      "the file holds no mount");
  if (!CheckSecretFileAccess(o.settingsFile, root, error, settings.Fd()))
    return refuse(error, "the file holds a secret and its group or others may read it");
  size_t line = 0;
  std::string option;
  bool missing = false;
  if (!PrepareSettingsFile(root, o.home, cwd, drives, error, &missing, &line, &option)) {
    // The setting at fault is named by its file and line; --home by itself
    // (its text escaped where it is made).
    if (const ShownLine* at = line ? LineAt(root, line) : nullptr) {
      refuseAt(*at, error, "not accepted");
    } else if (option.empty()) {
      refuseFile(Printable(error), "not accepted");
    } else {
      e.option = option;
      e.detail = error;
    }
    e.folderMissing = missing;
    return false;
  }
  // The plug-in folder and the module files its mounts name.
  if (SettingNode* plugins = root.Find("PluginFolder"); plugins && !plugins->value.empty()) {
    std::string posix;
    if (plugins->value.front() == '/' ? (posix = plugins->value, false)
                                      : drives.ToPosix(plat::Utf8ToUtf16(plugins->value), &posix) != 0)
      return refuseAt(plugins->shown, "PluginFolder: lies on no drive of the drive table (KRO_DRIVES)",
                      "not accepted");
    TrustedPath folder("the plug-in folder", TrustedPath::Kind::Folder);
    if (!folder.Open(posix, error, why))
      return refuseAt(plugins->shown, "PluginFolder: " + (plugins->shown.ValueShown() ? error : why),
                      "the plug-in folder: " + why);
    // Which files a module's name loads is the loader's answer: the
    // launcher asks it with the folder the process gets, and a module
    // named by its POSIX path is sent in its Windows form, as the folder.
    const std::u16string folderText = plat::Utf8ToUtf16(plugins->value);
    const KroPluginModules loader(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(folderText.data(), folderText.size()))));
    for (SettingNode& p : root.children) {
      if (p.name != "Provider" || IsBuiltInProvider(p.value)) continue;
      const std::string named = p.shown.ValueShown() ? p.shown.Setting() : std::string("Provider");
      std::u16string windows;
      if (!p.value.empty() && p.value.front() == '/') {
        if (!drives.ToWindows(ResolvedByText(p.value), &windows))
          return refuseAt(p.shown, named + ": lies on no drive of the drive table (KRO_DRIVES)", "not accepted");
        p.value = plat::Utf16ToUtf8(windows);
      }
      std::vector<std::string> entries;
      if (const DWORD refused = ModuleEntries(loader, p.value, entries))
        return refuseAt(p.shown,
                        named + (refused == ERROR_ACCESS_DENIED
                                     ? ": names no file of the plug-in folder; a module is named by its file name "
                                       "there or by an absolute path directly in it"
                                     : ": the module's file name cannot be loaded"),
                        "not accepted");
      // A module loads only from a plain file of the folder: a symbolic
      // link there (or a folder) is refused.
      bool found = false, other = false;
      for (const std::string& name : entries) {
        if (!folder.CheckEntry(name, "the plug-in module", error, why)) {
          // Its whole line names the module's file, made of the folder's
          // value and the mount's: only where both lines may show them.
          refuseAt(p.shown, p.shown.ValueShown() && plugins->shown.ValueShown() ? error : why, why);
          e.wholeNamesSetting = true;
          return false;
        }
        struct stat st;
        const bool there = fstatat(folder.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        found = found || (there && S_ISREG(st.st_mode));
        other = other || (there && !S_ISREG(st.st_mode));
      }
      if (!found)
        return refuseAt(p.shown,
                        named + (other ? ": the module is a symbolic link or a folder in the plug-in folder; a "
                                         "module loads only from a plain file there"
                                       : ": unknown provider; expected " + JoinedWords({SettingWords::kProviderKinds}) +
                                             " or a module file in " + plugins->shown.Setting()),
                        "not accepted");
    }
  }
  std::string command;
  const SettingNode* handlerNode = root.Find("EventHandler");
  const ShownLine handlerLine = handlerNode ? handlerNode->shown : ShownLine();
  if (TakeEventHandler(root, command)) {
    handler.command = command;
    // Every error of the event handler is this record with its own detail
    // and what; its program is named where its line may show it.
    handler.at = StartError::AtLine(file, handlerLine, "EventHandler");
    handler.programShown = handlerLine.ValueShown();
    const auto refuseHandler = [&](const std::string& detail, const std::string& what) {
      e = handler.at;
      e.detail += ": " + detail;
      e.what = what;
      return false;
    };
    std::vector<std::string> words;
    if (!SplitWords(command, words) || words.empty())
      return refuseHandler("not a command (PROGRAM ARGUMENTS...)", "not a command");
    // Its program only is named: an argument may be a secret.
    const std::string program = FindProgram(words[0]);
    struct stat st;
    const int missing = program.empty() ? ENOENT : stat(program.c_str(), &st) != 0 ? errno : 0;
    if (missing)
      return refuseHandler("cannot start the event handler" +
                               (handler.programShown ? " " + Printable(words[0]) : std::string()) + ": " +
                               strerror(missing),
                           std::string("cannot start the event handler: ") + strerror(missing));
    // The program, the interpreters it runs under and the files its words
    // name; the whole line names the file at fault where the line may show
    // its value.
    if (!CheckCommand(words, program, handler.checked, error, why))
      return refuseHandler(handler.programShown ? error : why, why);
    handler.program = handler.checked.program->RealPath();
  }
  return true;
}

}  // namespace

bool BuildSelectionFrame(const HostOptions& o, std::string& frame, StartError& error,
                         EventHandlerCommand* eventHandler, std::vector<LogMount>* mounts, std::string* note,
                         RecordedSettings* settings) {
  error = StartError{};
  const char* drivesSetting = getenv("KRO_DRIVES");
  const plat::DriveTable drives(drivesSetting ? drivesSetting : "");
  if (!drives.Valid()) {
    error.option = "KRO_DRIVES";
    error.detail = "KRO_DRIVES is not a drive table such as C=/,D=/srv/data";
    return false;
  }
  char cwdBuf[PATH_MAX];
  const std::string cwd = getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "/";
  SettingNode root;
  if (!o.settingsFile.empty()) {
    EventHandlerCommand handler;
    if (!ReadSettingsFile(o, drives, cwd, root, handler, error)) return false;
    if (note) *note = IneffectiveSettingsNote(root);
    if (eventHandler) *eventHandler = handler;
  } else if (!BuildMountSettings(o.mounts, o.home, cwd, drives, root, error.detail, &error.folderMissing,
                                 &error.option)) {
    return false;
  }
  if (mounts) {
    mounts->clear();
    for (SettingNode& p : root.children) {
      if (p.name != "Provider" || p.value == "StrellKroEv" || ServesDriveView(p)) continue;
      const SettingNode* mp = p.Find("MountPath");
      const SettingNode* rp = p.Find("RootPath");
      if (!mp || !rp || rp->value.empty()) continue;
      // A remote mount's folder is a path of the other server, which its
      // records name as written: where its line may not show it, they name
      // it by its line (LogMount).
      if (p.value == "StrellKroSftp") {
        if (!rp->shown.ValueShown()) mounts->push_back(LogMount{rp->value, mp->value, rp->shown.ForField(rp->value)});
        continue;
      }
      std::string posix;
      if (drives.ToPosix(plat::Utf8ToUtf16(rp->value), &posix) != 0) posix = rp->value;
      // The records name the mount's folder where its line may show it.
      mounts->push_back(LogMount{rp->value, mp->value, rp->shown.ForField(posix)});
    }
  }
  if (settings) *settings = RecordedSettings(root);
  const RefPtr<QtNameValueTree> tree = ToNameValueTree(root);
  std::string body;
  const char* type = nullptr;
  switch (o.protocol) {
    case Protocol::Kro: {
      QtSubsysKro q;
      q.m_kroParams = tree;
      body = Body(q);
      type = "QtSubsysKro";
      break;
    }
    case Protocol::Sftp: {
      QtSubsysSftp q;
      q.m_remoteVersionUnsanitized = Text(o.clientVersion);
      q.m_limitToSftp3 = o.limitV3;
      q.m_posixPermDir = o.permDir;
      q.m_posixPermFile = o.permFile;
      q.m_kroParams = tree;
      body = Body(q);
      type = "QtSubsysSftp";
      break;
    }
    case Protocol::Scp: {
      QtSubsysScp q;
      std::string command;
      for (const std::string& w : o.scpCommand) command += (command.empty() ? "" : " ") + w;
      q.m_remoteVersionUnsanitized = Text(o.clientVersion);
      q.m_posixPermDir = o.permDir;
      q.m_posixPermFile = o.permFile;
      q.m_kroParams = tree;
      q.m_command = Text(command);
      body = Body(q);
      type = "QtSubsysScp";
      break;
    }
  }
  if (body.empty()) {
    error.detail = "the settings could not be encoded";
    error.what.clear();
    return false;
  }
  frame = MakeFrame(type, body);
  return true;
}

std::string ServedText(const HostOptions& o) {
  std::string served = o.protocol == Protocol::Sftp ? "sftp" : o.protocol == Protocol::Kro ? "kro" : "scp";
  for (const std::string& w : o.scpCommand) served += " " + w;
  return served;
}

int RunSession(const HostOptions& o, const std::string& exe, const std::string& selectionFrame,
               const EventHandlerCommand& eventHandler, const std::vector<LogMount>& mounts, const std::string& note,
               const RecordedSettings* settings) {
  LogTarget target;
  {
    std::string error;
    if (!target.Open(o.logFile, error)) {
      StartError e;
      e.option = "--log";
      e.detail = Printable(error);
      e.what = "the log cannot be opened";
      // The whole line goes to the log kro-host takes without --log.
      ReportStartError(o, e, true, [&](const std::string& whole) { LogRefusedSession("", ServedText(o), whole); });
      return 2;
    }
  }
  const char* drivesSetting = getenv("KRO_DRIVES");
  const plat::DriveTable drives(drivesSetting ? drivesSetting : "");
  const LogView view{o.logLevel, mounts, &drives, settings};
  OutBuf log;
  log.fd = target.Fd();
  OwnFdMode errMode(2);
  // A regular file takes any write at once; a terminal may not.
  log.blocking = log.fd != 2 ? false : errMode.Blocking() && !IsRegularFile(2);
  // Text for the client's standard error: the launcher's own, shared with
  // the log when both are standard error, so that lines stay whole.
  OutBuf clientErrOwn;
  clientErrOwn.fd = 2;
  clientErrOwn.blocking = errMode.Blocking();
  OutBuf& clientErr = log.fd == 2 ? log : clientErrOwn;
  uint64_t droppedLines = 0;
  auto logAt = [&](LogLevel level, const std::string& line) {
    if (level > o.logLevel || line.empty()) return;
    if (target.IsSyslog()) {
      // A full syslog socket drops the line rather than hold the session.
      (void)target.SendSyslog(level, line);
      return;
    }
    if (log.Waiting() > kLogWindow) {
      ++droppedLines;
      return;
    }
    if (droppedLines) {
      log.Add(target.FileLine(std::to_string(droppedLines) + " log lines dropped: the log is too slow"));
      droppedLines = 0;
    }
    log.Add(target.FileLine(line));
  };
  // The launcher's own reports are errors.
  auto logLine = [&](const std::string& line) { logAt(LogLevel::Errors, Printable(line)); };
  const int64_t startNs = NowNs();
  logAt(LogLevel::Sessions, SessionStartText(ServedText(o)));
  // A setting that has no effect is told once, at the start.
  for (size_t at = 0; at < note.size();) {
    const size_t nl = note.find('\n', at);
    logAt(LogLevel::Sessions, Printable(note.substr(at, nl == std::string::npos ? std::string::npos : nl - at)));
    at = nl == std::string::npos ? note.size() : nl + 1;
  }

  // A start error's whole line goes out to the log at once: telling an
  // SFTP client next waits for that client.
  auto logStartError = [&](const std::string& whole) {
    logLine(whole);
    const bool blocking = log.blocking;
    log.blocking = true;
    while (log.Waiting() && log.Flush()) {
    }
    log.blocking = blocking;
  };
  int ctrlPipe[2], inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(ctrlPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) ||
      pipe2(errPipe, O_CLOEXEC)) {
    StartError e;
    e.what.clear();
    e.detail = std::string("pipe: ") + strerror(errno);
    ReportStartError(o, e, true, logStartError);
    return 255;
  }
  // Larger pipe buffers to and from the process: a 255 KiB reply or
  // request crosses in one write, and either side runs longer between
  // wake-ups. Where the system refuses, the default size stays.
  for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) (void)fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  std::vector<std::string> args = {"TssSubsys", kControlHandleHex};
  if (!o.traceLevel.empty()) args.push_back("-strellDebug=" + o.traceLevel);
  std::string error;
  EventHandlerProcess handler;
  std::string why;
  // A binary runs through the descriptor it was checked by; a script by
  // its path, which its interpreter opens.
  const int programFd =
      eventHandler.checked.program && !eventHandler.checked.script ? eventHandler.checked.program->Fd() : -1;
  if (!eventHandler.command.empty() &&
      !handler.Start(eventHandler.program, eventHandler.command, error, why, programFd)) {
    // A session whose mounts cannot be served never starts. The setting is
    // named by its file and line, the handler by its program alone.
    StartError e = eventHandler.at;
    e.detail += ": " + (eventHandler.programShown ? error : why);
    e.what = why;
    ReportStartError(o, e, true, logStartError);
    for (int fd : {ctrlPipe[0], ctrlPipe[1], inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      close(fd);
    return 2;
  }
  // The process leaves out the records the level drops instead of sending
  // them to be dropped here.
  setenv("KROSERVER_LOG_LEVEL", LogLevelWord(o.logLevel), 1);
  // The process frames the client's stream itself (server/StdioRelay.h)
  // and the client talks to it alone, unless the launcher is asked to relay
  // (KRO_HOST_RELAY=launcher, for a process that reads only the framed
  // streams) or the log shares the client's standard error, where only the
  // launcher keeps log lines and the process's error text apart.
  const char* relayChoice = getenv("KRO_HOST_RELAY");
  const bool processRelays = !(relayChoice && strcmp(relayChoice, "launcher") == 0) && log.fd != 2;
  if (processRelays)
    setenv(kRelayEnvironment, std::to_string(kRelayFirstFd).c_str(), 1);
  else
    unsetenv(kRelayEnvironment);
  int childFds[kChildFdCount] = {ctrlPipe[0], inPipe[0], outPipe[1], errPipe[1], handler.QueryEnd(), handler.AnswerEnd(),
                                 -1, -1, -1, -1, -1};
  if (processRelays) {
    const int relayFds[] = {inPipe[1], outPipe[0], 0, 1, 2};
    std::copy(std::begin(relayFds), std::end(relayFds), childFds + 6);
  }
  // A larger send buffer toward a client on a socket: bursts of replies
  // leave in fewer writes, and the relay wakes less often to go on.
  int sendBuffer = kPipeSize;
  (void)setsockopt(1, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const pid_t pid = StartProcess(exe, args, childFds, error);
  handler.CloseProcessEnds();
  close(ctrlPipe[0]);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    // As every start error, told while the client's input and output are
    // still the launcher's: run by hand, the whole line; under sshd the
    // client learns only that the session could not start, and whether
    // --exe was at fault.
    StartError e;
    e.option = o.exe.empty() ? "" : "--exe";
    e.what = o.exe.empty() ? "" : "cannot start the process";
    e.detail =
        Printable(error) + (o.exe.empty() ? " (KroServer64 is looked for next to kro-host; give --exe PATH)" : "");
    ReportStartError(o, e, true, logStartError);
  }
  if (processRelays) {
    close(inPipe[1]);
    close(outPipe[0]);
    inPipe[1] = outPipe[0] = -1;
    // The client's input and output are the process's alone: its output
    // ends when the process ends it. The numbers stay taken.
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      close(devNull);
    }
  }

  OwnFdMode inMode(processRelays ? -1 : 0), outMode(processRelays ? -1 : 1);
  OutBuf ctrl{ctrlPipe[1], false, false, selectionFrame, 0};
  OutBuf toProc{inPipe[1], false, false, {}, 0};
  OutBuf toClient{1, outMode.Blocking(), false, {}, 0};
  SetNonBlocking(ctrl.fd);
  if (!processRelays) {
    SetNonBlocking(toProc.fd);
    SetNonBlocking(outPipe[0]);
  }
  SetNonBlocking(errPipe[0]);
  int procOut = outPipe[0], procErr = errPipe[0];
  if (pid < 0) {
    if (procOut >= 0) close(procOut);
    close(procErr);
    procOut = procErr = -1;
  }

  FrameReader outFrames(kMaxOutFrame), errFrames(kMaxErrFrame);
  bool clientEof = false;     // the client's input has ended
  bool clientOutEnd = false;  // the process ended the client's output
  bool haveExitMsg = false;
  uint32_t exitMsg = 0;
  int failureExit = 0;  // a session the process ended for a failure
  // The client's bytes are read just behind room for their frame header,
  // so that each read goes on as one frame without being copied.
  std::unique_ptr<char[]> inBuf(new char[kBytesHeaderSize + kReadChunk]);
  std::vector<std::string_view> pieces;
  // Large replies: what one read did not bring of a "QtBytes" frame goes
  // from the process's pipe to the client's pipe or socket by splice,
  // without passing through the launcher's memory. A client descriptor that
  // blocks (a file, a terminal) gets every byte read and written.
  const bool canSplice = !outMode.Blocking();
  bool spliceWorks = true;    // false once the system refused a splice
  size_t spliceLeft = 0;      // payload bytes of that frame still in the pipe
  bool largeReplies = false;  // the last reply was large
  enum class SpliceWait { Either, In, Out } spliceWait = SpliceWait::Either;
  std::unique_ptr<char[]> passBuf;

  // Large client writes: a header for what the client's descriptor holds,
  // then those bytes from it to the process's pipe by splice.
  const bool canSpliceIn = !inMode.Blocking();
  size_t inLeft = 0;          // bytes announced by a header, still to move
  // What the client's descriptor holds is asked for (a system call) only
  // while its writes are large: after a splice, or a read of at least
  // kSpliceMin bytes. Small requests are read at once.
  bool largeInput = false;
  bool eofAfterIn = false;    // the end of input follows them
  SpliceWait inWait = SpliceWait::Either;
  auto endClientInput = [&] {
    if (clientEof) return;
    clientEof = true;
    if (inLeft)
      eofAfterIn = true;
    else
      toProc.Add(StdEofFrame());
  };
  // The client can no longer take replies (its end of the output failed or
  // hung up): the session is over. Closing the control pipe tells the
  // process so ahead of the requests still queued in its input, which it
  // then never takes; it answers those it already works on and ends. What
  // waits for the client or the process is dropped; the process's output
  // is still read (and dropped) until it ends.
  bool clientGone = false;
  auto endClientGone = [&] {
    if (clientGone) return;
    clientGone = true;
    clientEof = true;
    eofAfterIn = false;
    inLeft = 0;
    toClient.Failed();
    for (OutBuf* b : {&ctrl, &toProc}) {
      b->Failed();
      close(b->fd);
      b->fd = -1;
    }
  };
  // Whether the client's end of the output has gone, asked without waiting.
  auto clientOutputGone = [&] {
    pollfd q{1, 0, 0};
    return !toClient.closed && poll(&q, 1, 0) == 1 && (q.revents & (POLLERR | POLLHUP));
  };
  // The log's text goes out to the descriptor that takes it now (the
  // fallback file rolls over at its size cap).
  auto flushLog = [&] {
    log.fd = target.BoundedFd();
    log.Flush();
  };
  // Writes what the log holds without waiting, when its descriptor allows.
  auto logNow = [&] {
    if (!log.blocking && !log.closed) flushLog();
  };
  auto malformed = [&](const char* stream, const std::string& why) {
    logLine(std::string("malformed frame from the process on ") + stream + ": " + why + "; ending it");
    logNow();
    if (pid > 0) kill(pid, SIGTERM);
  };
  // The log text waiting since logSince (-1: none waits) goes out at
  // logSince + kLogDelayNs at the latest.
  int64_t now = NowNs();
  int64_t logSince = -1;
  bool errLazy = false;  // standard error is read at errDue instead of waited on
  int64_t errDue = 0;
  bool repliedSinceErrRead = false;
  // The bytes read, 0 at the end or on an error.
  auto readErr = [&]() -> size_t {
    const ssize_t r = read(procErr, errFrames.Space(kReadChunk), kReadChunk);
    if (r > 0) {
      errFrames.Commit(static_cast<size_t>(r));
      std::string_view type, body;
      FrameReader::Result res;
      while ((res = errFrames.Next(type, body)) == FrameReader::Result::Frame) {
        // The process's relay passes the exit-code message on here.
        if (processRelays && type == "QtExitCode") {
          if (ExitCodeValue(body, exitMsg)) haveExitMsg = true;
          continue;
        }
        FrameInfo info;
        std::string line = DescribeErrFrame(type, body, view, &info);
        if (!line.empty()) logAt(info.level, line);
        failureExit = std::max(failureExit, info.failureExit);
      }
      if (res == FrameReader::Result::Malformed) {
        malformed("standard error", errFrames.Error());
        close(procErr);
        procErr = -1;
      }
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (errFrames.Pending()) logLine("the process's standard error ended inside a frame");
      close(procErr);
      procErr = -1;
    }
    return r > 0 ? static_cast<size_t>(r) : 0;
  };

  sigset_t waitMask;
  struct sigaction stopAction {};
  stopAction.sa_handler = OnStopSignal;
  sigemptyset(&stopAction.sa_mask);
  struct sigaction savedActions[std::size(kStopSignals)];
  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &savedActions[i]);
    // One that is ignored stays ignored.
    if (savedActions[i].sa_handler == SIG_IGN) continue;
    sigaddset(&stopSet, kStopSignals[i]);
    sigaction(kStopSignals[i], &stopAction, nullptr);
  }
  // Taken only while the launcher waits in ppoll.
  sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
  auto restoreSignals = [&] {
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      if (sigismember(&stopSet, kStopSignals[i])) sigaction(kStopSignals[i], &savedActions[i], nullptr);
    sigprocmask(SIG_SETMASK, &waitMask, nullptr);
  };

  while (procOut >= 0 || procErr >= 0 || (toClient.Waiting() && !toClient.closed)) {
    // A stop signal ends the session; what the log holds goes out below.
    if (g_stopSignal) break;
    if (!log.Waiting())
      logSince = -1;
    else if (logSince < 0)
      logSince = now;
    const bool logDue =
        log.Waiting() && !log.closed && (log.Waiting() >= kLogFlushSize || now - logSince >= kLogDelayNs);
    if (logDue) {
      logNow();
      if (!log.Waiting()) logSince = -1;
    }
    pollfd p[14];
    int n = 0;
    int iIn = -1, iProcIn = -1, iOut = -1, iErr = -1, iClient = -1, iLog = -1, iCtrl = -1, iClientErr = -1;
    int iHandlerErr = -1;
    int iPassIn = -1, iPassOut = -1, iInPassIn = -1, iInPassOut = -1, iClientHup = -1;
    if (inLeft) {
      if (!toProc.Waiting()) {
        if (inWait != SpliceWait::Out || toProc.closed) p[iInPassIn = n++] = {0, POLLIN, 0};
        if (inWait != SpliceWait::In && !toProc.closed) p[iInPassOut = n++] = {toProc.fd, POLLOUT, 0};
      }
    } else if (!clientEof && procOut >= 0 && !toProc.Waiting()) {
      p[iIn = n++] = {0, POLLIN, 0};
    }
    if (toProc.Waiting() && !toProc.closed) p[iProcIn = n++] = {toProc.fd, POLLOUT, 0};
    if (spliceLeft) {
      // Both ends must be ready; after a refusal only the one that was not
      // is waited for.
      if (!toClient.Waiting()) {
        if (spliceWait != SpliceWait::Out || toClient.closed) p[iPassIn = n++] = {procOut, POLLIN, 0};
        if (spliceWait != SpliceWait::In && !toClient.closed) p[iPassOut = n++] = {1, POLLOUT, 0};
      }
    } else if (procOut >= 0 && toClient.Waiting() < kOutputWindow) {
      p[iOut = n++] = {procOut, POLLIN, 0};
    }
    // Standard error is read lazily while the process's output, which its
    // records go along with, is waited on, and always when the process
    // serves the client itself (its standard error is all the launcher
    // reads then). Waiting lazily still notices at once that the process
    // closed it: a wait for no event wakes only at the hang-up, not at
    // each record.
    const bool lazyErr = errLazy && procErr >= 0 && (iOut >= 0 || iPassIn >= 0 || processRelays);
    int iErrHup = -1;
    if (procErr >= 0 && !lazyErr) p[iErr = n++] = {procErr, POLLIN, 0};
    if (lazyErr && processRelays) p[iErrHup = n++] = {procErr, 0, 0};
    if (toClient.Waiting() && !toClient.closed) p[iClient = n++] = {1, POLLOUT, 0};
    // After the client's input has ended, its output going away is noticed
    // even while no reply waits for it.
    else if (clientEof && !clientGone && !toClient.closed && !outMode.Blocking()) p[iClientHup = n++] = {1, 0, 0};
    if (logDue && log.Waiting()) p[iLog = n++] = {log.fd, POLLOUT, 0};
    if (&clientErr != &log && clientErr.Waiting() && !clientErr.closed) p[iClientErr = n++] = {2, POLLOUT, 0};
    if (ctrl.Waiting() && !ctrl.closed) p[iCtrl = n++] = {ctrl.fd, POLLOUT, 0};
    // The event handler's standard error, read as it comes: a handler
    // that writes there must never wait for the launcher.
    if (handler.ErrEnd() >= 0) p[iHandlerErr = n++] = {handler.ErrEnd(), POLLIN, 0};
    if (n == 0) break;
    // The wait ends in time for the log text's and standard error's turns.
    bool timed = false;
    int64_t wait = 0;
    auto until = [&](int64_t due) {
      const int64_t w = std::max<int64_t>(0, due - now);
      wait = timed ? std::min(wait, w) : w;
      timed = true;
    };
    if (logSince >= 0 && !logDue) until(logSince + kLogDelayNs);
    if (lazyErr) until(errDue);
    const timespec waitTime{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    const int polled = ppoll(p, static_cast<nfds_t>(n), timed ? &waitTime : nullptr, &waitMask);
    now = NowNs();
    if (polled < 0) {
      if (errno == EINTR) continue;
      logLine(std::string("poll: ") + strerror(errno));
      break;
    }
    auto ready = [&](int i) { return i >= 0 && (p[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)); };

    if (ready(iCtrl)) ctrl.Flush();
    if (ready(iHandlerErr)) handler.ReadErr(logLine);
    if (ready(iInPassIn) || ready(iInPassOut)) {
      ssize_t m = -1;
      if (toProc.closed) {
        // The process no longer reads: the announced bytes are dropped.
        m = read(0, inBuf.get(), std::min(inLeft, kReadChunk));
      } else {
        m = splice(0, nullptr, toProc.fd, nullptr, inLeft, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (m < 0 && (errno == EINVAL || errno == ENOSYS)) {
          spliceWorks = false;
          m = read(0, inBuf.get(), std::min(inLeft, kReadChunk));
          if (m > 0 && !toProc.Send(std::string_view(inBuf.get(), static_cast<size_t>(m)))) clientEof = true;
        }
      }
      if (m > 0) {
        inLeft -= static_cast<size_t>(m);
        inWait = SpliceWait::Either;
      } else if (m < 0 && errno == EAGAIN) {
        inWait = ready(iInPassIn) ? SpliceWait::Out : SpliceWait::In;
      } else if (m == 0 || errno != EINTR) {
        // The process closed its input, or the client's bytes counted a
        // moment ago are gone: the stream to the process cannot go on.
        if (m == 0) logLine("the client's input ended inside a frame");
        inLeft = 0;
        toProc.Failed();
        clientEof = true;
      }
      if (!inLeft && eofAfterIn) {
        eofAfterIn = false;
        toProc.Add(StdEofFrame());
      }
    }
    int avail = 0;
    if (ready(iIn) && canSpliceIn && spliceWorks && largeInput && ioctl(0, FIONREAD, &avail) == 0 &&
        static_cast<size_t>(avail) >= kSpliceMin) {
      // What the client's descriptor holds is announced by a header and
      // moved by splice.
      inLeft = std::min(static_cast<size_t>(avail), kReadChunk);
      inWait = SpliceWait::Either;
      PutBytesHeader(inBuf.get(), static_cast<uint32_t>(inLeft));
      if (!toProc.Send(std::string_view(inBuf.get(), kBytesHeaderSize))) {
        inLeft = 0;
        clientEof = true;
      }
    } else if (ready(iIn)) {
      const ssize_t r = read(0, inBuf.get() + kBytesHeaderSize, kReadChunk);
      largeInput = r >= static_cast<ssize_t>(kSpliceMin);
      if (r > 0) {
        PutBytesHeader(inBuf.get(), static_cast<uint32_t>(r));
        // Passed on at once: the pipe is non-blocking, and what a full one
        // does not take waits for the next poll.
        if (!toProc.Send(std::string_view(inBuf.get(), kBytesHeaderSize + static_cast<size_t>(r)))) clientEof = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A client that closed both of its ends has gone, not just
        // finished sending.
        if (clientOutputGone())
          endClientGone();
        else
          endClientInput();
      }
    }
    if (ready(iProcIn) && !toProc.closed && !toProc.Flush()) clientEof = true;  // the process closed its input
    if (ready(iPassIn) || ready(iPassOut)) {
      ssize_t m = -1;
      bool copy = toClient.closed || !spliceWorks;
      if (!copy) {
        m = splice(procOut, nullptr, 1, nullptr, spliceLeft, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (m < 0 && (errno == EINVAL || errno == ENOSYS)) spliceWorks = false, copy = true;
      }
      if (copy) {
        // Read and passed on, or dropped when the client is gone.
        if (!passBuf) passBuf.reset(new char[kReadChunk]);
        m = read(procOut, passBuf.get(), std::min(spliceLeft, kReadChunk));
        if (m > 0 && !toClient.Send(std::string_view(passBuf.get(), static_cast<size_t>(m)))) endClientGone();
      }
      if (m > 0) {
        spliceLeft -= static_cast<size_t>(m);
        spliceWait = SpliceWait::Either;
      } else if (m == 0) {
        logLine("the process's standard output ended inside a frame");
        spliceLeft = 0;
        close(procOut);
        procOut = -1;
      } else if (errno == EAGAIN) {
        spliceWait = ready(iPassIn) ? SpliceWait::Out : SpliceWait::In;
      } else if (errno != EINTR) {
        // The client's end failed: its session is over, the rest is dropped.
        endClientGone();
      }
    }
    if (ready(iOut)) {
      const size_t want = canSplice && spliceWorks && largeReplies && !outFrames.Pending() ? kHeaderRead : kReadChunk;
      const ssize_t r = read(procOut, outFrames.Space(want), want);
      if (r > 0) {
        repliedSinceErrRead = true;
        outFrames.Commit(static_cast<size_t>(r));
        pieces.clear();
        std::string_view type, body;
        FrameReader::Result res;
        while ((res = outFrames.Next(type, body)) == FrameReader::Result::Frame) {
          std::string_view payload;
          if (type == "QtBytes") {
            if (!BytesPayload(body, payload)) {
              malformed("standard output", "a QtBytes body whose count does not match");
              break;
            }
            if (!clientOutEnd) pieces.push_back(payload);
            largeReplies = payload.size() >= kSpliceMin;
          } else if (type == "QtSubsysStdErr") {
            QtSubsysStdErr q;
            StaticDecodeContext ctx(body.data(), body.size());
            if (q.Decode(ctx).ok && q.m_data) {
              const SeqPtr<unsigned char> d = q.m_data->GetData();
              clientErr.Add(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
            }
          } else if (type == "QtSubsysStdEof") {
            clientOutEnd = true;
          } else if (type == "QtExitCode") {
            if (ExitCodeValue(body, exitMsg)) haveExitMsg = true;
          } else {
            logLine("frame " + Printable(type, 256) + " on standard output ignored");
          }
        }
        if (res == FrameReader::Result::Malformed) {
          malformed("standard output", outFrames.Error());
          close(procOut);
          procOut = -1;
        }
        std::string_view head;
        size_t rest = 0;
        if (res == FrameReader::Result::NeedMore && canSplice && spliceWorks && !clientOutEnd &&
            outFrames.PartialBytes(head, rest) && rest >= kSpliceMin) {
          pieces.push_back(head);
          outFrames.TakePartial();
          spliceLeft = rest;
          spliceWait = SpliceWait::Either;
          largeReplies = true;
        }
        // Replies go on to the client at once, straight from the read
        // buffer, when its descriptor does not block; a blocking one is
        // written only after POLLOUT.
        if (!toClient.SendPieces(pieces.data(), pieces.size())) endClientGone();
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(procOut);
        procOut = -1;
      }
    }
    if (ready(iErr) || ready(iErrHup) ||
        (lazyErr && procErr >= 0 && (now >= errDue || (procOut < 0 && !processRelays)))) {
      // Records that arrive are fetched along with the replies from then on;
      // a turn that finds nothing while no reply came either means they
      // have stopped, and standard error is waited on again. (A record may
      // follow its reply by a moment: a turn between the two finds nothing
      // although records still come.) A full read is followed by another
      // at once.
      const size_t r = readErr();
      if (r || !ready(iErr)) errLazy = r != 0 || repliedSinceErrRead;
      repliedSinceErrRead = false;
      errDue = r == kReadChunk ? now : now + kErrReadDelayNs;
    }
    if (ready(iClient) && !toClient.Flush()) {
      // The client stopped reading: its session is over.
      endClientGone();
    }
    if (ready(iClientHup)) endClientGone();
    if (ready(iLog)) flushLog();
    if (ready(iClientErr)) clientErr.Flush();
    // The process's end of output reaches the client once the data before
    // it has.
    if (clientOutEnd && !toClient.Waiting() && !toClient.closed) {
      toClient.closed = true;
      close(1);
    }
    if (procOut < 0 && procErr < 0) break;
  }

  // The process has closed its output, or a stop signal came; what is
  // left goes out blocking. From here on a stop signal interrupts the
  // waits (the handler stays), and the log's text gets two more seconds.
  for (int fd : {ctrl.fd, toProc.fd})
    if (fd >= 0) close(fd);
  int64_t stopDeadline = -1;
  auto stopLeftMs = [&]() -> int {
    if (!g_stopSignal) return 5000;
    if (stopDeadline < 0) stopDeadline = NowNs() + 2'000'000'000;
    return static_cast<int>(std::max<int64_t>(0, stopDeadline - NowNs()) / 1'000'000);
  };
  int status = 0;
  int code = 255;
  bool processEnded = false;
  if (g_stopSignal) {
    sigprocmask(SIG_SETMASK, &waitMask, nullptr);
    // The process's input has ended: it finishes the requests it has and
    // writes their records (a client such as lftp sends the signal right
    // after its last request). They are taken in until it closes its
    // standard error, for the first half of the time the stop allows; the
    // rest is the log's.
    while (procErr >= 0) {
      const int ms = stopLeftMs() - 1000;
      if (ms <= 0) break;
      pollfd p{procErr, POLLIN, 0};
      const int r = poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      readErr();
      logNow();
    }
  } else if (pid > 0) {
    logNow();
    const pid_t r = WaitForProcess(pid, status, waitMask);
    processEnded = r == pid;
    if (r == pid && WIFEXITED(status)) {
      code = WEXITSTATUS(status);
      if (code == 0 && haveExitMsg) code = static_cast<int>(exitMsg & 0xFF);
      if (code == 0) code = failureExit;
      if (WEXITSTATUS(status) != 0) logLine("the process ended with exit code " + std::to_string(code));
    } else if (r == pid && WIFSIGNALED(status)) {
      code = 128 + WTERMSIG(status);
      logLine("the process was ended by signal " + std::to_string(WTERMSIG(status)));
    }
  }
  sigprocmask(SIG_SETMASK, &waitMask, nullptr);
  if (!g_stopSignal) {
    logNow();
    handler.Finish(logLine);
  } else {
    // The handler ends with the launcher, and so does every program of
    // its group; what it wrote so far is kept.
    handler.EndWithLauncher();
    if (handler.ErrEnd() >= 0) handler.ReadErr(logLine);
  }
  {
    const int64_t ms = (NowNs() - startNs) / 1'000'000;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    // A client (or the SSH server) that ends the session with a stop
    // signal ends it normally: lftp does so at the end of every session.
    // What the session itself reported still counts.
    std::string end = "session end: exitCode=";
    if (const int sig = g_stopSignal; sig && !processEnded)
      end += std::to_string(failureExit) + "; endedBy=" + StopSignalName(sig);
    else
      end += std::to_string(code);
    logAt(LogLevel::Sessions, end + "; seconds=" + seconds);
  }
  if (!log.closed && log.Waiting()) log.fd = target.BoundedFd();
  for (OutBuf* b : {&toClient, &clientErr, &log}) {
    if (b->closed) continue;
    while (b->Waiting()) {
      // After a stop signal the client's bytes are dropped.
      if (g_stopSignal && b == &toClient) break;
      const int ms = stopLeftMs();
      pollfd p{b->fd, POLLOUT, 0};
      const int r = ms > 0 ? poll(&p, 1, ms) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || !b->Flush()) break;
    }
  }
  restoreSignals();
  if (const int sig = g_stopSignal) {
    // The signal ends the launcher as it would have; the process follows
    // (PR_SET_PDEATHSIG).
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return code;
}

}  // namespace kro_host
