#include "tools/kro-host/HostEventHandler.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/kro-host/HostOptions.h"

namespace kro_host {

namespace {

// The handle value of an inherited descriptor (platform/Handle.h), in hex.
std::string HandleHex(int fd) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", (fd + 1) * 4);
  return buf;
}

int64_t NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Whether a process of the group pgid runs (one that has ended and waits
// to be reaped does not): the kernel says which group each process is in
// (/proc/PID/stat, the fifth field, after the state and the parent).
bool GroupRuns(pid_t pgid) {
  DIR* d = opendir("/proc");
  if (!d) return true;
  bool runs = false;
  while (!runs) {
    const dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // The command name in parentheses may hold anything: the fields
    // follow its last ")".
    const char* close = strrchr(buf, ')');
    char state = 0;
    long parent = 0, group = 0;
    if (!close || sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    runs = group == pgid && state != 'Z' && state != 'X';
  }
  closedir(d);
  return runs;
}

}  // namespace

bool TakeEventHandler(SettingNode& root, std::string& command, size_t* line) {
  for (auto it = root.children.begin(); it != root.children.end(); ++it) {
    if (it->name != "EventHandler") continue;
    command = it->value;
    if (line) *line = it->line;
    root.children.erase(it);
    root.Add("EvmQuery", HandleHex(kEvQueryFd));
    root.Add("EvmAnswer", HandleHex(kEvAnswerFd));
    return true;
  }
  return false;
}

EventHandlerProcess::~EventHandlerProcess() {
  CloseProcessEnds();
  if (m_errRead >= 0) close(m_errRead);
}

bool EventHandlerProcess::Start(const std::string& program, const std::string& command, std::string& error,
                                std::string& why, int programFd) {
  std::vector<std::string> words;
  if (!SplitWords(command, words) || words.empty()) {
    why = "not a command";
    error = why;
    return false;
  }
  int query[2] = {-1, -1}, answer[2] = {-1, -1}, status[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(query, O_CLOEXEC) || pipe2(answer, O_CLOEXEC) || pipe2(status, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    why = std::string("pipe: ") + strerror(errno);
    error = why;
    for (int fd : {query[0], query[1], answer[0], answer[1], status[0], status[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // In a process group of its own, whose id is its process id: the
    // programs it starts are in it too, and the session's end ends them
    // all (Finish). Where that cannot be, it does not start.
    if (setpgid(0, 0) != 0) {
      const int e = errno;
      (void)!write(status[1], &e, sizeof e);
      _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);
    dup2(query[0], 0);
    dup2(answer[1], 1);
    dup2(err[1], 2);
    // The program that was checked: the file its descriptor holds, else
    // its real path.
    if (programFd >= 0)
      fexecve(programFd, argv.data(), environ);
    else
      execv(program.c_str(), argv.data());
    const int e = errno;
    (void)!write(status[1], &e, sizeof e);
    _exit(127);
  }
  const int forkErrno = errno;
  // Made here as well, so that the group is the handler's whichever of
  // the two runs first (once it has started its program, this call fails
  // and the group is already made).
  if (pid > 0) (void)setpgid(pid, pid);
  close(query[0]);
  close(answer[1]);
  close(status[1]);
  close(err[1]);
  if (pid < 0) {
    why = std::string("fork: ") + strerror(forkErrno);
    error = why;
    close(query[1]);
    close(answer[0]);
    close(status[0]);
    close(err[0]);
    return false;
  }
  int e = 0;
  ssize_t n;
  do {
    n = read(status[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n == sizeof e) {
    // Through its descriptor the kernel runs no script (its interpreter
    // would be given a name that is gone): where the program cannot be
    // read, no "#!" line was checked, and only a binary may run so.
    std::string reason = strerror(e);
    if (e == ENOENT && programFd >= 0) {
      const int fd = open(("/proc/self/fd/" + std::to_string(programFd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0)
        close(fd);
      else if (errno == EACCES)
        reason += " (it cannot be read, and a program that cannot be read runs only as a binary, not as a script)";
    }
    why = "cannot start the event handler: " + reason;
    error = "cannot start the event handler " + Printable(words[0]) + ": " + reason;
    close(query[1]);
    close(answer[0]);
    close(err[0]);
    waitpid(pid, nullptr, 0);
    return false;
  }
  m_pid = pid;
  m_queryWrite = query[1];
  m_answerRead = answer[0];
  m_errRead = err[0];
  fcntl(m_errRead, F_SETFL, fcntl(m_errRead, F_GETFL) | O_NONBLOCK);
  return true;
}

void EventHandlerProcess::EndLine(const std::function<void(const std::string&)>& log) {
  if (!m_errLine.empty() && m_errLine.back() == '\r') m_errLine.pop_back();
  if (!m_errLine.empty() || m_errCut)
    log("the event handler: " + m_errLine +
        (m_errCut ? " ... (" + std::to_string(m_errCut) + " more bytes of this line left out)" : std::string()));
  m_errLine.clear();
  m_errCut = 0;
}

void EventHandlerProcess::CloseErr(const std::function<void(const std::string&)>& log) {
  EndLine(log);
  close(m_errRead);
  m_errRead = -1;
}

void EventHandlerProcess::ReadErr(const std::function<void(const std::string&)>& log) {
  // A handler that writes without pause is read in turns, so that the
  // session's other streams get theirs.
  constexpr int kReadsPerTurn = 4;
  char buf[16384];
  for (int turn = 0; turn < kReadsPerTurn && m_errRead >= 0; ++turn) {
    const ssize_t n = read(m_errRead, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      CloseErr(log);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n')
        EndLine(log);
      else if (m_errLine.size() < kMaxHandlerLineBytes)
        m_errLine += buf[i];
      else
        ++m_errCut;
    }
  }
}

void EventHandlerProcess::CloseProcessEnds() {
  if (m_queryWrite >= 0) close(m_queryWrite);
  if (m_answerRead >= 0) close(m_answerRead);
  m_queryWrite = m_answerRead = -1;
}

void EventHandlerProcess::WaitStep(const std::function<void(const std::string&)>& log) {
  if (m_errRead >= 0) {
    pollfd p{m_errRead, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) ReadErr(log);
  } else {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
}

void EventHandlerProcess::EndGroup(const std::function<void(const std::string&)>& log, bool handlerRuns) {
  // The group's id is the handler's process id, which stays its own (and
  // no other group's) while the handler is not reaped: every signal here
  // goes before the reaping, and never to a group of id 0 or 1.
  if (m_pid <= 1) return;
  // What the handler wrote to its standard error is taken in while its
  // group ends: a program of the group that writes much there is never
  // held by a full pipe.
  auto waitGroup = [&](int64_t ms) {
    const int64_t deadline = NowMs() + ms;
    while (GroupRuns(m_pid)) {
      if (NowMs() >= deadline) return false;
      WaitStep(log);
    }
    return true;
  };
  const bool othersRun = !handlerRuns && GroupRuns(m_pid);
  // Sent even where no process of the group shows: one this user may not
  // see in /proc is ended too where it may be signalled.
  kill(-m_pid, SIGTERM);
  if (!waitGroup(kGroupTermMs)) {
    kill(-m_pid, SIGKILL);
    log("the event handler's process group did not end within " + std::to_string(kGroupTermMs / 1000) +
        " s of SIGTERM and was killed");
    waitGroup(kGroupTermMs);
  } else if (othersRun) {
    log("a program the event handler started still ran after it and was ended");
  }
}

EventHandlerProcess::State EventHandlerProcess::Look() const {
  siginfo_t info;
  info.si_pid = 0;
  int r;
  while ((r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return r < 0 ? State::Gone : info.si_pid == m_pid ? State::Ended : State::Runs;
}

void EventHandlerProcess::EndWithLauncher() {
  if (m_pid > 1 && Look() != State::Gone) kill(-m_pid, SIGTERM);
}

void EventHandlerProcess::Finish(const std::function<void(const std::string&)>& log) {
  CloseProcessEnds();
  if (m_pid <= 0) return;
  // With the process gone its query pipe is closed: a handler ends at that
  // end of input. One that does not is ended after five seconds, with the
  // programs it started (its process group). What it writes to its
  // standard error meanwhile is taken in, so that a handler that writes
  // much there is never held by a full pipe. It is reaped only once its
  // group has ended (Look sees its end and leaves it).
  const int64_t deadline = NowMs() + 5000;
  State state;
  while ((state = Look()) == State::Runs && NowMs() < deadline) {
    // The wait for its end is in steps: the pipe may stay open after it
    // ended (a program it started holds it).
    WaitStep(log);
  }
  const bool endedItself = state != State::Runs;
  if (!endedItself) log("the event handler did not end with its input and was ended");
  // A handler reaped already (by no wait of this process: one that
  // inherited SIGCHLD ignored) leaves no proof that its group's id is
  // still its own: no signal goes there.
  int status = 0;
  pid_t r = -1;
  if (state != State::Gone) {
    EndGroup(log, !endedItself);
    while ((r = waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  // All it wrote before it ended is in the pipe now, no more than the
  // pipe holds: taken in up to the end of the pipe, or where a program it
  // started holds the pipe open still (one that left its group), up to
  // what waits there (and no more than such a pipe holds, should that
  // program go on writing).
  constexpr int kLastTurns = 64;
  for (int turn = 0; turn < kLastTurns && m_errRead >= 0; ++turn) {
    pollfd p{m_errRead, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ReadErr(log);
  }
  if (m_errRead >= 0) CloseErr(log);
  if (endedItself && r == m_pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log("the event handler ended with exit code " + std::to_string(WEXITSTATUS(status)));
  } else if (endedItself && r == m_pid && WIFSIGNALED(status)) {
    log("the event handler was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  m_pid = -1;
}

}  // namespace kro_host
