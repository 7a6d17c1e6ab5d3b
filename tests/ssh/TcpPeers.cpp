/*
 * Moves bytes over loopback TCP sockets so that both ends of a stream can be compared. One side
 * accepts connections and echoes each on its own thread; the other sends a seeded byte stream
 * while reading the replies, and returns counts and SHA-256 digests of both directions. Sockets
 * handed to the echo or talk routines are closed by them, so callers must not close them again.
 */
#include "tests/ssh/TcpPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cryptopp/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tcppeers {

namespace {

std::string Hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Repeats write because a stream socket may take only part of the buffer; false means some of the
// bytes may already have gone out.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Echo(int fd) {
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) break;
  }
  shutdown(fd, SHUT_WR);
  // Wait for the peer to close so that nothing sent is lost to a reset.
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  close(fd);
}

}  // namespace

int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind picks a free one and getsockname writes it back into `a`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int AcceptNonBlocking(int listenFd) {
  int fd;
  do fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

EchoServer::EchoServer() {
  m_fd = ListenLoopback(&m_port);
  if (m_fd < 0) return;
  m_thread = std::thread([this] {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed while no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++m_accepted;
      m_echoes.emplace_back(Echo, c);
    }
  });
}

EchoServer::~EchoServer() {
  m_stop = true;
  // The accept thread must end first: it appends to m_echoes without a lock and uses m_fd. It was
  // never started if listening failed.
  if (m_thread.joinable()) m_thread.join();
  // Blocks until each client has closed its connection.
  for (auto& t : m_echoes) t.join();
  Close(m_fd);
}

Exchange Talk(int fd, uint64_t total, uint64_t seed, bool echoFirst) {
  Exchange x;
  std::string sentSha;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> readEnded{false};
  // Sending needs its own thread: with a large total, an echoing peer would fill both directions'
  // buffers and neither side could go on.
  std::thread sender([&] {
    CryptoPP::SHA256 h;
    // Xorshift never leaves a zero state, so the low bit is forced on; seeds 6 and 7 therefore
    // give the same stream.
    uint64_t state = seed | 1;
    std::vector<unsigned char> buf(32768);
    uint64_t sent = 0;
    while (sent < total) {
      // A total of 70000 goes out as 32768, 32768 and 4464 bytes.
      const size_t n = total - sent < buf.size() ? static_cast<size_t>(total - sent) : buf.size();
      for (size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        buf[i] = static_cast<unsigned char>(state);
      }
      h.Update(buf.data(), n);
      if (!WriteAll(fd, buf.data(), n)) break;
      sent += n;
    }
    // readEnded ends this wait when the peer stops early; otherwise the join below would hang.
    while (echoFirst && received.load() < total && !readEnded.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shutdown(fd, SHUT_WR);
    unsigned char d[32];
    h.Final(d);
    sentSha = Hex(d, 32);
    x.sent = sent;
  });
  CryptoPP::SHA256 h;
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) x.error = std::strerror(errno);
    if (n <= 0) break;
    h.Update(buf, static_cast<size_t>(n));
    received += static_cast<uint64_t>(n);
  }
  readEnded = true;
  // sentSha and x.sent are complete only after this join.
  sender.join();
  unsigned char d[32];
  h.Final(d);
  x.receivedSha = Hex(d, 32);
  x.sentSha = sentSha;
  x.received = received.load();
  close(fd);
  return x;
}

Exchange TalkTo(uint16_t port, uint64_t total, uint64_t seed, bool echoFirst) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Exchange x;
    x.error = std::string("connect: ") + std::strerror(errno);
    Close(fd);
    return x;
  }
  return Talk(fd, total, seed, echoFirst);
}

}  // namespace tcppeers
