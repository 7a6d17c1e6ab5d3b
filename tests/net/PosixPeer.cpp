/*
 * Small blocking wrappers over the system's calls, used as the far end of a connection or to run
 * helper programs. Descriptors travel as plain ints that the caller closes with Close. A pid from
 * Spawn must be reaped once, either by Kill or by a true result from Ended. Waiting for a
 * connection or a listener is done by polling with short sleeps.
 */
#include "tests/net/PosixPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace posixpeer {

bool SocketPair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // fds[1] keeps its blocking mode: ReadAll and WriteAll treat EAGAIN as an error, so on a
  // non-blocking end they would stop early.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Close(int fd) { close(fd); }
void ShutdownSend(int fd) { shutdown(fd, SHUT_WR); }

void SmallReceiveBuffer(int fd) {
  const int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int Accept(int listenFd) {
  for (;;) {
    const int s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // EAGAIN comes from a non-blocking listener with nobody waiting yet; it is polled every 2 ms
    // with no time limit.
    if (s >= 0 || errno != EAGAIN) {
      if (s >= 0) fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Spawn(const char* const argv[]) {
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

void Kill(int pid) {
  // kill with 0 or -1 would signal a whole process group or every reachable process, so a failed
  // Spawn must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool Ended(int pid, int* exitCode) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs. After a true result the pid is free for
  // reuse and must not go to Kill.
  if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return false;
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

int ConnectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool WaitListening(uint16_t port, int ms, const char* address) {
  in_addr a{};
  if (inet_pton(AF_INET, address, &a) != 1) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // A probe connection would be taken by a one-shot peer: look at the
    // listening table instead.
    // The table shows the address as the 32-bit word in host order.
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "grep -qi ' %08X:%04X 00000000:0000 0A ' /proc/net/tcp", a.s_addr, port);
    if (std::system(cmd) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace posixpeer
