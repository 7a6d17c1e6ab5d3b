// Peers for the socket component tests, written against the system's own
// socket calls (kept out of the test files, which see the Windows shapes).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/net/PeerMissing.h"

namespace posixpeer {

// A connected AF_UNIX stream pair, close-on-exec; the first end is for the
// component (non-blocking), the second for the test.
bool SocketPair(int fds[2]);
// Reads until the end of the stream (or an error); returns what came.
std::string ReadAll(int fd);
// Writes everything (blocking); false on error.
bool WriteAll(int fd, const std::string& data);
void Close(int fd);
// shutdown(SHUT_WR).
void ShutdownSend(int fd);
// Sets SO_RCVBUF small so that a writer's sends stay pending.
void SmallReceiveBuffer(int fd);
// Accepts one connection on a listening socket (blocking).
int Accept(int listenFd);
// Starts a program with arguments (no shell); returns its pid.
int Spawn(const char* const argv[]);
void Kill(int pid);
// True once the program has ended (it is then reaped), with its exit code
// (-1 when a signal ended it); false while it runs.
bool Ended(int pid, int* exitCode);
// Connects a blocking TCP socket to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);
// Waits up to ms for something to accept on 127.0.0.1:port (or on another
// IPv4 address, given dotted).
bool WaitListening(uint16_t port, int ms, const char* address = "127.0.0.1");
bool HaveProgram(const char* name);

// n bytes of a fixed pseudo-random pattern that depends on the seed.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace posixpeer
