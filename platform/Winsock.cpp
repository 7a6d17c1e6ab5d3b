#include "platform/Winsock.h"

#include "platform/LastError.h"
#include "platform/SocketSys.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
std::atomic<int> g_startups{0};

// The descriptor behind a SOCKET value, or -1 when the value cannot be one.
int DescriptorOf(SOCKET s) { return s <= static_cast<SOCKET>(INT_MAX) ? static_cast<int>(s) : -1; }

// Sets the WSA code for errno after a failed socket call: a descriptor that
// is not open or not a socket is reported as "not a socket".
int SocketFailure(int err) {
  SetLastError(err == EBADF || err == ENOTSOCK ? WSAENOTSOCK : Win32FromErrno(err));
  return SOCKET_ERROR;
}

// Whether fd is an open descriptor of a socket; sets errno when it is not.
bool IsSocketDescriptor(int fd) {
  struct stat st;
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    return false;
  }
  return true;
}
}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
  const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = MAKEWORD(2, 2);
  if (major < 2) {
    data->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = (major == 2 && minor < 2) ? versionRequested : MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

int shutdown(SOCKET s, int how) {
  int posixHow;
  switch (how) {
    case SD_RECEIVE: posixHow = SHUT_RD; break;
    case SD_SEND: posixHow = SHUT_WR; break;
    case SD_BOTH: posixHow = SHUT_RDWR; break;
    default:
      SetLastError(WSAEINVAL);
      return SOCKET_ERROR;
  }
  const int fd = DescriptorOf(s);
  if (!IsSocketDescriptor(fd)) return SocketFailure(errno);
  if (::shutdown(fd, posixHow) != 0) return SocketFailure(errno);
  return 0;
}

int closesocket(SOCKET s) {
  const int fd = DescriptorOf(s);
  if (!IsSocketDescriptor(fd)) return SocketFailure(errno);
  // Pending overlapped operations end and the event selection goes before
  // the descriptor number can be reused.
  plat::sock::Forget(fd);
  // The descriptor is released even when close reports an error (EINTR
  // included), so it is never closed a second time.
  if (::close(fd) != 0 && errno != EINTR) return SocketFailure(errno);
  return 0;
}
