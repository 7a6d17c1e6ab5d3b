/*
 * Gives the proxy tests socket reads and accepts that give up after a silence, a shell runner that
 * captures output, and a Python web server that lives as long as its object. Failure comes back as
 * a value, such as -1 or a false started, so a caller has to check it.
 */
#include "tests/ssh/client/managers/ProxyTestClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/SshdPeer.h"

namespace proxytest {

std::string ReadFor(int fd, uint64_t want, int ms, bool* ended) {
  std::string out;
  if (ended) *ended = false;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The limit restarts with each chunk: with ms 1000, a byte every 900 ms keeps the loop going
    // until want is reached. A timeout leaves *ended false.
    if (poll(&p, 1, ms) <= 0) break;
    char buf[65536];
    // Bytes past want stay in the socket for the next read.
    const uint64_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
    const ssize_t n = recv(fd, buf, room, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int AcceptWithin(int listenFd, int ms) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept(listenFd, nullptr, nullptr);
}

int Run(const std::string& command, std::string* output) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  if (output) *output = out;
  // A shell killed by a signal gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpServer::HttpServer(const std::string& dir) {
  port = sshdpeer::FreePort();
  const std::string p = std::to_string(port);
  // The system's interpreter: a version manager's shim in front of "python3"
  // takes seconds to start on a busy machine.
  const std::string python = paramikopeer::Python();
  const char* argv[] = {python.c_str(), "-m",        "http.server", p.c_str(),
                        "--bind",       "127.0.0.1", "--directory", dir.c_str(), nullptr};
  pid = posixpeer::Spawn(argv);
  started = posixpeer::WaitListening(port, 60000);
}

HttpServer::~HttpServer() { posixpeer::Kill(pid); }

}  // namespace proxytest
