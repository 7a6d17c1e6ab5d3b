// The socket side of the sshd fixture, kept out of the header so that
// tests which also use the system's own socket layer can include it.
#include "tests/ssh/SshdPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sshdpeer {

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Waits until something listens on the loopback port.
bool WaitListening(uint16_t port, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (up) return true;
    usleep(20000);
  }
  return false;
}

Connection::Connection(int port) {
  m_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(m_fd);
    m_fd = -1;
  }
}

Connection::~Connection() {
  if (m_fd >= 0) close(m_fd);
}

void Connection::Send(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(m_fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string Connection::ReadSome(int ms) {
  std::string out;
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return out;
  char b[65536];
  const ssize_t got = read(m_fd, b, sizeof b);
  if (got > 0) out.assign(b, static_cast<size_t>(got));
  return out;
}

}  // namespace sshdpeer
