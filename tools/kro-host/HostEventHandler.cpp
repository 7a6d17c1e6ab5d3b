#include "tools/kro-host/HostEventHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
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

EventHandlerProcess::~EventHandlerProcess() { CloseProcessEnds(); }

bool EventHandlerProcess::Start(const std::string& program, const std::string& command, std::string& error,
                                std::string& why, int programFd) {
  std::vector<std::string> words;
  if (!SplitWords(command, words) || words.empty()) {
    why = "not a command";
    error = why;
    return false;
  }
  int query[2], answer[2], status[2];
  if (pipe2(query, O_CLOEXEC) || pipe2(answer, O_CLOEXEC) || pipe2(status, O_CLOEXEC)) {
    why = std::string("pipe: ") + strerror(errno);
    error = why;
    return false;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGPIPE, SIG_DFL);
    dup2(query[0], 0);
    dup2(answer[1], 1);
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
  close(query[0]);
  close(answer[1]);
  close(status[1]);
  if (pid < 0) {
    why = std::string("fork: ") + strerror(errno);
    error = why;
    close(query[1]);
    close(answer[0]);
    close(status[0]);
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
    waitpid(pid, nullptr, 0);
    return false;
  }
  m_pid = pid;
  m_queryWrite = query[1];
  m_answerRead = answer[0];
  return true;
}

void EventHandlerProcess::CloseProcessEnds() {
  if (m_queryWrite >= 0) close(m_queryWrite);
  if (m_answerRead >= 0) close(m_answerRead);
  m_queryWrite = m_answerRead = -1;
}

void EventHandlerProcess::Finish(const std::function<void(const std::string&)>& log) {
  CloseProcessEnds();
  if (m_pid <= 0) return;
  // With the process gone its query pipe is closed: a handler ends at that
  // end of input. One that does not is ended after five seconds.
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && (r = waitpid(m_pid, &status, WNOHANG)) == 0; ++i) {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  if (r == 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    log("the event handler did not end with its input and was killed");
  } else if (r > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    log("the event handler ended with exit code " + std::to_string(WEXITSTATUS(status)));
  } else if (r > 0 && WIFSIGNALED(status)) {
    log("the event handler was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  m_pid = -1;
}

}  // namespace kro_host
