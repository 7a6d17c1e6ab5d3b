// Starts KroServer64 the way the SSH server does: the command line as the
// argument words, the control pipe on descriptor 3 (handle value 0x10) and
// pipes on the standard handles, and collects what it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace proctest {

inline std::string ServerExe() { return std::string(KRO_BINARY_DIR) + "/KroServer64"; }

// The handle value of descriptor 3 (platform/Handle.h: 4 * (fd + 1)).
inline constexpr const char* kControlHandleHex = "10";

struct Spawned {
  pid_t pid = -1;
  int ctrl = -1;  // write end of the control pipe
  int in = -1;    // write end of standard input
  int out = -1;   // read end of standard output
  int err = -1;   // read end of standard error
};

struct Options {
  std::string exe = ServerExe();
  std::vector<std::string> args = {"TssSubsys", kControlHandleHex};
  std::vector<std::string> env;  // NAME=VALUE added to the environment
  // Descriptors put in place of a pipe (-1: a pipe).
  int ctrlFd = -1, inFd = -1, outFd = -1;
  bool closeErrReadEnd = false;
};

inline Spawned Spawn(const Options& o) {
  int c[2], i[2], out[2], e[2];
  if (pipe(c) || pipe(i) || pipe(out) || pipe(e)) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Lifted above the target numbers first, so that no source is
    // overwritten before it is placed.
    const int src[4] = {fcntl(o.ctrlFd >= 0 ? o.ctrlFd : c[0], F_DUPFD, 100),
                        fcntl(o.inFd >= 0 ? o.inFd : i[0], F_DUPFD, 100),
                        fcntl(o.outFd >= 0 ? o.outFd : out[1], F_DUPFD, 100), fcntl(e[1], F_DUPFD, 100)};
    dup2(src[0], 3);
    dup2(src[1], 0);
    dup2(src[2], 1);
    dup2(src[3], 2);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    for (const std::string& v : o.env) putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(o.exe.c_str(), argv.data());
    _exit(127);
  }
  close(c[0]);
  close(i[0]);
  close(out[1]);
  close(e[1]);
  if (o.closeErrReadEnd) {
    close(e[0]);
    e[0] = -1;
  }
  return Spawned{pid, c[1], i[1], out[0], e[0]};
}

inline void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Ended {
  std::string out, err;
  int exitCode = -1;  // -1: did not exit normally within the time
};

// Reads standard output and error until both end, then waits for the exit
// (at most timeoutMs in all).
inline Ended Collect(Spawned& s, int timeoutMs = 20000) {
  Ended r;
  int fds[2] = {s.out, s.err};
  std::string* sinks[2] = {&r.out, &r.err};
  const int64_t step = 50;
  int64_t left = timeoutMs;
  while ((fds[0] >= 0 || fds[1] >= 0) && left > 0) {
    pollfd p[2];
    int n = 0, which[2];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        which[n++] = k;
      }
    const int rc = poll(p, n, step);
    left -= step;
    if (rc <= 0) continue;
    for (int j = 0; j < n; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = read(p[j].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[j]]->append(buf, static_cast<size_t>(got));
      } else {
        CloseFd(fds[which[j]]);
      }
    }
  }
  s.out = fds[0];
  s.err = fds[1];
  CloseFd(s.out);
  CloseFd(s.err);
  int status = 0;
  for (; left > 0; left -= step) {
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
      CloseFd(s.ctrl);
      CloseFd(s.in);
      return r;
    }
    usleep(step * 1000);
  }
  kill(s.pid, SIGKILL);
  waitpid(s.pid, &status, 0);
  CloseFd(s.ctrl);
  CloseFd(s.in);
  return r;
}

inline void PutWord32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
}
inline uint32_t GetWord32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// One frame: size (counting itself), type name, body.
inline std::string Frame(const std::string& type, const std::string& body) {
  std::string f;
  PutWord32(f, static_cast<uint32_t>(4 + 4 + type.size() + body.size()));
  PutWord32(f, static_cast<uint32_t>(type.size()));
  return f + type + body;
}

// A frame stream cut into {type, body}; false when it does not divide into
// whole frames.
struct RawFrame {
  std::string type, body;
};
inline bool SplitFrames(const std::string& s, std::vector<RawFrame>& frames) {
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 8) return false;
    const uint32_t size = GetWord32(s, at), nameLen = GetWord32(s, at + 4);
    if (size < 8 || size > s.size() - at || nameLen > size - 8) return false;
    frames.push_back({s.substr(at + 8, nameLen), s.substr(at + 8 + nameLen, size - 8 - nameLen)});
    at += size;
  }
  return true;
}

}  // namespace proctest
