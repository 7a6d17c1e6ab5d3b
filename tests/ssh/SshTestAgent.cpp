/*
 * Sends one request to a Unix-domain socket and waits for one reply, both framed as a big-endian
 * 32-bit length and that many bytes; the caller's reply is written only once a whole frame has
 * arrived.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace logintest {

namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool AgentSocketAsk(const std::string& socketPath, const std::string& request, std::string& reply, uint32_t timeoutMs) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
  std::string framed;
  Put32(framed, static_cast<uint32_t>(request.size()));
  framed += request;
  std::string got;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 50 ms, so the deadline is looked at again even while the peer stays
      // silent.
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() < 4) continue;
      uint32_t len = 0;
      // Bytes 00 00 01 02 give 258. The unsigned cast keeps bytes from 0x80 up from being
      // sign-extended into the length.
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(got[i]);
      if (got.size() - 4 >= len) {
        reply = got.substr(4, len);
        ok = true;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

}  // namespace logintest
