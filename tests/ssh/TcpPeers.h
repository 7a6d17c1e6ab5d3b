// Plain TCP peers for the tunnel tests, written against the system's own
// socket calls (kept out of the test files, which see the Windows shapes):
// a loopback listener, an echo server, and a client that sends a stream of
// pseudo-random bytes and reads back what comes, hashing both.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tcppeers {

// A listening socket on 127.0.0.1 with a port the system chose; -1 on
// failure.
int ListenLoopback(uint16_t* port);
// Accepts one connection (blocking); the accepted socket is non-blocking,
// as the socket components expect. -1 on failure.
int AcceptNonBlocking(int listenFd);
void Close(int fd);

// Echoes every connection it accepts on 127.0.0.1 until the peer's end of
// stream, then ends its own sending side.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return m_port; }
  bool Ok() const { return m_fd >= 0; }
  // Connections accepted so far.
  int Accepted() const { return m_accepted.load(); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
  std::vector<std::thread> m_echoes;
};

struct Exchange {
  uint64_t sent = 0, received = 0;
  std::string sentSha, receivedSha, error;
};

// Sends `total` bytes of a seeded stream to the connected socket (from a
// second thread), then ends the sending side; reads until the end of
// stream. Closes the socket. With echoFirst the sending side ends only once
// `total` bytes came back (for relays that close both ways at the first
// end of stream, as some SOCKS servers do).
Exchange Talk(int fd, uint64_t total, uint64_t seed, bool echoFirst = false);
// Connects to 127.0.0.1:port and talks as above.
Exchange TalkTo(uint16_t port, uint64_t total, uint64_t seed, bool echoFirst = false);

}  // namespace tcppeers
