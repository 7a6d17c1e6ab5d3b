// plat::sock::TcpProgress: the kernel's own counts of a TCP connection. Its
// own file: the byte counts of TCP_INFO (kernel 4.1 and later) are declared
// by the kernel's header only, which does not go with the C library's
// netinet/tcp.h that the rest of the socket layer uses.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "platform/SocketSys.h"

namespace plat::sock {

int TcpProgress(int fd, uint64_t* bytesOut, uint64_t* inFlight, uint64_t* bytesIn) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return WsaFromErrno(errno);
  // A kernel older than the byte counts leaves them out of the answer.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return WsaFromErrno(EOPNOTSUPP);
  // In flight: what waits in the send queue less what was never sent.
  int queued = 0, unsent = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return WsaFromErrno(errno);
  const uint64_t flying = queued > unsent ? static_cast<uint64_t>(queued - unsent) : 0;
  *inFlight = flying;
  *bytesOut = info.tcpi_bytes_acked + flying;
  *bytesIn = info.tcpi_bytes_received;
  return 0;
}

}  // namespace plat::sock
