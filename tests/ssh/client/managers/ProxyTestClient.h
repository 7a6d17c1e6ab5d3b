// Plain socket and process helpers of the proxy server tests, written
// against the system's own calls (the test files see the Windows shapes).
#pragma once

#include <cstdint>
#include <string>

namespace proxytest {

// Reads until `want` bytes came, the peer ended the stream or `ms` passed;
// *ended tells whether the stream ended (or failed).
std::string ReadFor(int fd, uint64_t want, int ms, bool* ended = nullptr);
// Accepts one connection (a blocking socket) within ms; -1 if none came.
int AcceptWithin(int listenFd, int ms);
// Runs a shell command, its standard output captured; the exit status.
int Run(const std::string& command, std::string* output = nullptr);
// `python3 -m http.server` on a free loopback port serving `dir`.
struct HttpServer {
  explicit HttpServer(const std::string& dir);
  ~HttpServer();
  int pid = -1;
  uint16_t port = 0;
  bool started = false;
};

}  // namespace proxytest
