#include "platform/Winsock.h"

#include "platform/LastError.h"
#include "platform/SocketSys.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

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

// Graceful ends of TCP connections. Once this side has sent its end of
// stream (shutdown SD_SEND), closing the descriptor while the peer still
// sends would make the kernel answer with a reset, and a peer whose write
// then fails may drop what it has not yet read from us (an SSH server
// never reads the DISCONNECT that preceded our end). A TCP socket whose
// sending side was shut down is therefore closed by a lingerer: it keeps
// reading and discarding until the peer ends its stream, fails, or the
// linger time is over, then closes the descriptor. Shutting down both
// directions afterwards leaves the receiving side open for it.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::mutex g_sentEndMutex;
std::unordered_set<int>& SentEnd() {
  static auto* set = new std::unordered_set<int>();  // never destroyed: used until the process ends
  return *set;
}

bool IsTcp(int fd) {
  int type = 0, protocol = 0;
  socklen_t n = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return false;
  n = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &n) == 0 && protocol == IPPROTO_TCP;
}

class Lingerer {
 public:
  static Lingerer& Get() {
    static auto* one = new Lingerer();  // its thread outlives static destruction
    return *one;
  }

  // Takes fd over: it is closed by the lingerer's thread.
  // The thread runs only while a socket lingers.
  void Add(int fd) {
    bool start;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_added.push_back({fd, std::chrono::steady_clock::now() + kLingerTime});
      start = !m_running;
      m_running = true;
    }
    if (start) {
      std::thread([this] { Run(); }).detach();
    } else {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }
  }

 private:
  struct Item {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  Lingerer() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Run() {
    std::vector<Item> items;
    std::vector<pollfd> fds;
    char sink[4096];
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        items.insert(items.end(), m_added.begin(), m_added.end());
        m_added.clear();
        if (items.empty()) {
          m_running = false;
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      int timeout = -1;
      fds.assign(1, pollfd{m_wake, POLLIN, 0});
      for (const Item& it : items) {
        fds.push_back(pollfd{it.fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it.deadline - now).count() + 1;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left < 0 ? 0 : left);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) timeout = 10;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(m_wake, &count, sizeof count);
      }
      const auto after = std::chrono::steady_clock::now();
      std::vector<Item> kept;
      for (uint64_t i = 0; i < items.size(); ++i) {
        bool done = after >= items[i].deadline;
        if (!done && fds[i + 1].revents) {
          for (;;) {
            const ssize_t got = ::recv(items[i].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (got > 0) continue;
            done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
          }
        }
        if (done)
          ::close(items[i].fd);
        else
          kept.push_back(items[i]);
      }
      items.swap(kept);
    }
  }

  const int m_wake;
  std::mutex m_mutex;
  std::vector<Item> m_added;
  bool m_running = false;
};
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
  if (how == SD_BOTH) {
    std::lock_guard<std::mutex> lock(g_sentEndMutex);
    // The receiving side stays open for the lingering close.
    if (SentEnd().count(fd) != 0) posixHow = SHUT_WR;
  }
  if (::shutdown(fd, posixHow) != 0) return SocketFailure(errno);
  if (how == SD_SEND && IsTcp(fd)) {
    std::lock_guard<std::mutex> lock(g_sentEndMutex);
    SentEnd().insert(fd);
  }
  return 0;
}

int closesocket(SOCKET s) {
  const int fd = DescriptorOf(s);
  if (!IsSocketDescriptor(fd)) return SocketFailure(errno);
  // Pending overlapped operations end and the event selection goes before
  // the descriptor number can be reused.
  plat::sock::Forget(fd);
  bool linger;
  {
    std::lock_guard<std::mutex> lock(g_sentEndMutex);
    linger = SentEnd().erase(fd) != 0;
  }
  if (linger) {
    // A mark left by a descriptor closed some other way must not hold back
    // the end of a later socket with the same number.
    ::shutdown(fd, SHUT_WR);
    Lingerer::Get().Add(fd);
    return 0;
  }
  // The descriptor is released even when close reports an error (EINTR
  // included), so it is never closed a second time.
  if (::close(fd) != 0 && errno != EINTR) return SocketFailure(errno);
  return 0;
}
