/*
 * Carries Winsock-style socket calls over to Linux sockets, translating addresses, options, flags
 * and error codes at the boundary. Results come back as 0 or an error code, with values passed
 * through pointers. Descriptors made here are non-blocking for the kernel; whether a socket blocks
 * in Windows' sense is a flag in a table keyed by descriptor, and Connect and Accept wait with
 * poll when it is clear. The same table holds a socket's I/O object and its event selection.
 * EventSelect arms an epoll watch, a detached thread records what becomes ready and sets the
 * event, and EnumEvents collects the record and arms the watch again. Forget has to run before the
 * descriptor is closed, because its number can be reused.
 */
#include "platform/SocketSys.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/WinError.h"

#ifndef WSAEAFNOSUPPORT
#define WSAEAFNOSUPPORT 10047L
#endif

namespace plat::sock {
namespace {

// Windows values at the boundary.
constexpr int kWinInet = 2;
constexpr int kWinInet6 = 23;
constexpr int kWinUnix = 1;
constexpr int kWinSolSocket = 0xFFFF;
constexpr int kWinTcp = 6;
constexpr int kWinIpv6 = 41;
constexpr int kWinReuseAddr = 0x0004;
constexpr int kWinKeepAlive = 0x0008;
constexpr int kWinSndBuf = 0x1001;
constexpr int kWinRcvBuf = 0x1002;
constexpr int kWinError = 0x1007;
constexpr int kWinType = 0x1008;
constexpr int kWinExclusiveAddrUse = ~0x0004;
constexpr int kWinNoDelay = 0x0001;
constexpr int kWinV6Only = 27;
constexpr long kFdRead = 0x01, kFdWrite = 0x02, kFdAccept = 0x08, kFdConnect = 0x10, kFdClose = 0x20;
// Bit positions of the kFd masks above, also used as indexes into Entry::codes: 1 << 3 is 0x08,
// which is kFdAccept.
constexpr int kBitRead = 0, kBitWrite = 1, kBitAccept = 3, kBitConnect = 4, kBitClose = 5;
// Length of the code array that EnumEvents copies out, so its caller must provide room for ten
// ints.
constexpr int kMaxEvents = 10;
constexpr int kWsaNoProtoOpt = 10042;
// Bytes a receive may read ahead of the caller's buffer (FileObject::SetReadAhead).
constexpr DWORD kReadAhead = 0x40000;

// An unknown family gives -1, while 0 passes as AF_UNSPEC: Resolve accepts that, Create refuses
// it.
int PosixFamily(int winFamily) {
  switch (winFamily) {
    case 0: return AF_UNSPEC;
    case kWinInet: return AF_INET;
    case kWinInet6: return AF_INET6;
    default: return -1;
  }
}

int WinFamily(int family) {
  switch (family) {
    case AF_INET: return kWinInet;
    case AF_INET6: return kWinInet6;
    case AF_UNIX: return kWinUnix;
    default: return family;
  }
}

// A Windows-layout socket address as a POSIX one: the layouts of IPv4 and
// IPv6 addresses agree except for the family value.
int ToPosix(const void* address, int length, sockaddr_storage* out, socklen_t* outLength) {
  // The first two bytes hold the family and must be there before it can be read.
  if (!address || length < 2) return WSAEFAULT;
  uint16_t family;
  std::memcpy(&family, address, 2);
  std::memset(out, 0, sizeof *out);
  size_t need;
  if (family == kWinInet)
    need = sizeof(sockaddr_in);
  else if (family == kWinInet6)
    need = sizeof(sockaddr_in6);
  else
    return WSAEAFNOSUPPORT;
  // A longer address is accepted and its tail ignored: an IPv4 address passed with length 128 is
  // copied as 16 bytes, and outLength becomes 16.
  if (static_cast<size_t>(length) < need) return WSAEFAULT;
  std::memcpy(out, address, need);
  out->ss_family = static_cast<sa_family_t>(PosixFamily(family));
  *outLength = static_cast<socklen_t>(need);
  return 0;
}

// On entry *length is the room at address, on success the bytes written. A buffer that is too
// small gives WSAEFAULT and leaves both untouched.
int FromPosix(const sockaddr_storage& in, socklen_t inLength, void* address, int* length) {
  if (!address || !length || *length < 0) return WSAEFAULT;
  size_t n = inLength;
  if (in.ss_family == AF_INET) n = sizeof(sockaddr_in);
  if (in.ss_family == AF_INET6) n = sizeof(sockaddr_in6);
  if (static_cast<size_t>(*length) < n) return WSAEFAULT;
  std::memcpy(address, &in, n);
  // The copied bytes still carry the Linux family, so the first two are overwritten: AF_INET6, 10
  // on Linux, becomes 23.
  const uint16_t family = static_cast<uint16_t>(WinFamily(in.ss_family));
  std::memcpy(address, &family, 2);
  *length = static_cast<int>(n);
  return 0;
}

// What the layer keeps of a socket: its overlapped I/O object and its
// network-event selection.
struct Entry {
  std::shared_ptr<FileObject> io;
  // The descriptor itself stays O_NONBLOCK; this flag decides whether Connect and Accept wait or
  // return WSAEWOULDBLOCK.
  bool nonBlocking = false;  // Windows' sense: selected with WSAEventSelect
  HANDLE event = nullptr;
  long mask = 0;
  // Events noticed but not yet collected by EnumEvents, as kFd bits; codes holds their error codes
  // by bit position.
  long recorded = 0;
  int codes[kMaxEvents] = {};
  // Unlike recorded, this survives EnumEvents, so connect, close and write are not noticed a
  // second time until EventSelect clears it.
  long reported = 0;          // one-time events already recorded
  bool connectStarted = false;
  // Stays true while a fired one-shot watch is disabled, since the descriptor is then still a
  // member of the set and needs MOD, not ADD.
  bool inEpoll = false;
  // Tells this use of a descriptor number from a later one after Forget; 0 means not numbered yet.
  uint32_t generation = 0;
};

// Guards g_table and the fields of its entries; functions ending in Locked expect it to be held.
std::mutex g_mutex;
std::unordered_map<int, Entry> g_table;
uint32_t g_nextGeneration = 1;
int g_epoll = -1;

// Creates the entry on first use and numbers it. The caller holds g_mutex, and the reference is
// good until Forget erases the entry.
Entry& EntryOf(int fd) {
  Entry& e = g_table[fd];
  if (e.generation == 0) e.generation = g_nextGeneration++;
  return e;
}

bool IsListening(int fd) {
  int v = 0;
  socklen_t n = sizeof v;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &n) == 0 && v != 0;
}

bool IsConnected(int fd) {
  sockaddr_storage ss;
  socklen_t n = sizeof ss;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0;
}

// Adds one event to the record; a repeat before EnumEvents replaces the earlier code. Bit 4 with
// code 0, for instance, records a successful connect as 0x10.
void RecordLocked(Entry& e, int bit, int code) {
  e.recorded |= 1L << bit;
  e.codes[bit] = code;
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error. The result is a
// Windows code, or 0 when nothing is pending.
int PendingSocketError(int fd) {
  int err = 0;
  socklen_t n = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return WsaFromErrno(errno);
  return err ? WsaFromErrno(err) : 0;
}

void MonitorLoop();

// Puts the socket's watch in the epoll set as far as its selection still
// waits for something; under g_mutex.
void ArmLocked(int fd, Entry& e) {
  // The set and its thread come into being with the first call. The descriptor is stored before
  // the thread starts, because MonitorLoop waits on it at once.
  if (g_epoll < 0) {
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0) return;
    std::thread(MonitorLoop).detach();
  }
  uint32_t interest = 0;
  // An unconnected socket reports a hang-up at once: nothing is watched
  // before connect is called, unless the socket listens or is connected.
  const bool live = e.connectStarted || IsListening(fd) || IsConnected(fd);
  if (live && e.event) {
    // One-time events are watched until they are reported. With mask 0x30 after connect has
    // started, the interest is EPOLLOUT and EPOLLRDHUP; once the connect is reported, EPOLLRDHUP
    // alone remains.
    if ((e.mask & kFdConnect) && e.connectStarted && !(e.reported & kFdConnect)) interest |= EPOLLOUT;
    if ((e.mask & kFdClose) && !(e.reported & kFdClose)) interest |= EPOLLRDHUP;
    // Read and accept depend on recorded instead: the watch pauses while a notice waits to be
    // collected and resumes when it is cleared. As epoll is level-triggered here, unread bytes
    // then raise the event again.
    if ((e.mask & (kFdRead | kFdAccept)) && !(e.recorded & (kFdRead | kFdAccept))) interest |= EPOLLIN;
    if ((e.mask & kFdWrite) && !(e.reported & kFdWrite)) interest |= EPOLLOUT;
  }
  // The descriptor is taken out instead of being left with an empty mask, because epoll reports
  // EPOLLERR and EPOLLHUP even when they are not asked for.
  if (interest == 0) {
    if (e.inEpoll) epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
    e.inEpoll = false;
    return;
  }
  epoll_event ev{};
  // After one report the kernel disables the watch until the next MOD, so a condition that
  // persists does not wake the thread again before the entry has been updated.
  ev.events = interest | EPOLLONESHOT;
  // Generation 3 on descriptor 7 is packed as 0x0000000300000007; MonitorLoop takes the two halves
  // apart again.
  ev.data.u64 = (static_cast<uint64_t>(e.generation) << 32) | static_cast<uint32_t>(fd);
  if (epoll_ctl(g_epoll, e.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    e.inEpoll = true;
  } else if (errno == ENOENT || errno == EEXIST) {
    if (epoll_ctl(g_epoll, e.inEpoll ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) e.inEpoll = true;
  }
}

// The network-event thread: turns readiness of selected sockets into
// recorded network events and sets the selecting event.
void MonitorLoop() {
  epoll_event events[32];
  for (;;) {
    const int n = epoll_wait(g_epoll, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
      const uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
      const uint32_t ev = events[i].events;
      HANDLE toSet = nullptr;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_table.find(fd);
        // Between epoll_wait and the lock, the socket may have been forgotten and its number given
        // to a new one. The generation then differs and the stale report is dropped.
        if (it == g_table.end() || it->second.generation != generation) continue;
        Entry& e = it->second;
        const long before = e.recorded;
        bool connectFailed = false;
        // A finished connect shows up as writable whether it succeeded or failed; the pending
        // socket error tells which. With mask 0x12 and EPOLLOUT, success records 0x10 here and
        // 0x02 further down in the same pass.
        if ((e.mask & kFdConnect) && e.connectStarted && !(e.reported & kFdConnect) &&
            (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          const int code = PendingSocketError(fd);
          RecordLocked(e, kBitConnect, code);
          e.reported |= kFdConnect;
          connectFailed = code != 0;
        }
        // True when something arrived before the outcome of the connect, such as EPOLLRDHUP alone.
        // Close and write are then held back so that they do not precede the connect event.
        const bool connecting = (e.mask & kFdConnect) && e.connectStarted && !(e.reported & kFdConnect);
        // A failed connect has already consumed the socket error, so this pass does not record a
        // close as well. An orderly close gets code 0, and an EPOLLERR gets the pending error.
        if ((e.mask & kFdClose) && !(e.reported & kFdClose) && !connectFailed && !connecting &&
            (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          RecordLocked(e, kBitClose, (ev & EPOLLERR) ? PendingSocketError(fd) : 0);
          e.reported |= kFdClose;
        }
        // EPOLLIN means bytes or end of stream on a connected socket but a waiting client on a
        // listening one, hence the two separate tests.
        if ((e.mask & kFdRead) && (ev & EPOLLIN) && !IsListening(fd)) RecordLocked(e, kBitRead, 0);
        if ((e.mask & kFdAccept) && (ev & EPOLLIN) && IsListening(fd)) RecordLocked(e, kBitAccept, 0);
        if ((e.mask & kFdWrite) && (ev & EPOLLOUT) && !connecting && !connectFailed) {
          RecordLocked(e, kBitWrite, 0);
          e.reported |= kFdWrite;
        }
        e.inEpoll = true;  // disabled by the one-shot, still in the set
        ArmLocked(fd, e);
        // A bit that was already waiting to be collected does not set the event again; a newly
        // added one does.
        if (e.recorded != before) toSet = e.event;
      }
      // Done after g_mutex is released, so a thread that wakes and calls EnumEvents does not run
      // into a lock still held here.
      if (toSet) SetEvent(toSet);
    }
  }
}

}  // namespace

// EINPROGRESS maps to WSAEWOULDBLOCK because that is what Winsock reports for a non-blocking
// connect under way. Values without a case go through Win32FromErrno.
int WsaFromErrno(int err) {
  switch (err) {
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EISCONN: return 10056;
    case ENOPROTOOPT: return kWsaNoProtoOpt;
    case ENOMEM: return WSAENOBUFS;
    case EPIPE: return WSAESHUTDOWN;
    default: return static_cast<int>(Win32FromErrno(err));
  }
}

int Create(int winFamily, int type, int protocol, int* fd) {
  const int family = PosixFamily(winFamily);
  // Refuses both an unknown family (-1) and the unspecified one (0), since a socket needs a
  // concrete family.
  if (family <= 0) return WSAEAFNOSUPPORT;
  int posixType;
  if (type == 1)
    posixType = SOCK_STREAM;
  else if (type == 2)
    posixType = SOCK_DGRAM;
  else
    return 10044;  // WSAESOCKTNOSUPPORT
  // The kernel socket is non-blocking even for a caller that expects blocking calls; the wait is
  // made with poll where it is needed.
  const int s = socket(family, posixType | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (s < 0) return WsaFromErrno(errno);
  // Windows starts IPv6 sockets as IPv6-only, whereas the Linux default depends on a system
  // setting and is usually dual-stack. SetOption can still change it afterwards.
  if (family == AF_INET6) {
    const int on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  *fd = s;
  return 0;
}

namespace {

// The Linux level and name of a Windows socket option both directions
// know; false for any other.
bool MapOption(int winLevel, int winName, int* level, int* name) {
  if (winLevel == kWinSolSocket) {
    *level = SOL_SOCKET;
    switch (winName) {
      case kWinReuseAddr: *name = SO_REUSEADDR; return true;
      case kWinKeepAlive: *name = SO_KEEPALIVE; return true;
      case kWinSndBuf: *name = SO_SNDBUF; return true;
      case kWinRcvBuf: *name = SO_RCVBUF; return true;
      default: return false;
    }
  }
  if (winLevel == kWinTcp && winName == kWinNoDelay) {
    *level = IPPROTO_TCP;
    *name = TCP_NODELAY;
    return true;
  }
  if (winLevel == kWinIpv6 && winName == kWinV6Only) {
    *level = IPPROTO_IPV6;
    *name = IPV6_V6ONLY;
    return true;
  }
  return false;
}

}  // namespace

int SetOption(int fd, int winLevel, int winName, int value) {
  // A port bound without SO_REUSEADDR is exclusive on Linux already.
  if (winLevel == kWinSolSocket && winName == kWinExclusiveAddrUse) return 0;
  int level = -1, name = -1;
  if (!MapOption(winLevel, winName, &level, &name)) return kWsaNoProtoOpt;
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return WsaFromErrno(errno);
  return 0;
}

int GetOption(int fd, int winLevel, int winName, int* value) {
  int level = -1, name = -1;
  // Handled apart from MapOption because the value needs translating to a Windows code. Fetching
  // it clears the error.
  if (winLevel == kWinSolSocket && winName == kWinError) {
    *value = PendingSocketError(fd);
    return 0;
  }
  // The socket type can be read but not set, so it is kept out of the mapping that SetOption
  // shares.
  if (winLevel == kWinSolSocket && winName == kWinType) {
    level = SOL_SOCKET;
    name = SO_TYPE;
  } else if (!MapOption(winLevel, winName, &level, &name)) {
    return kWsaNoProtoOpt;
  }
  socklen_t n = sizeof *value;
  if (getsockopt(fd, level, name, value, &n) != 0) return WsaFromErrno(errno);
  return 0;
}

int Bind(int fd, const void* address, int length) {
  sockaddr_storage ss;
  socklen_t n;
  if (int rc = ToPosix(address, length, &ss, &n)) return rc;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) return WsaFromErrno(errno);
  return 0;
}

// Starts the connection and, for a socket that blocks in Windows' sense, waits for its outcome.
// Otherwise a connection under way gives WSAEWOULDBLOCK and the result arrives as a connect event,
// if one is selected.
int Connect(int fd, const void* address, int length) {
  sockaddr_storage ss;
  socklen_t n;
  if (int rc = ToPosix(address, length, &ss, &n)) return rc;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), n);
  const int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EINPROGRESS) return err == EAGAIN ? WSAEWOULDBLOCK : WsaFromErrno(err);
  bool nonBlocking;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry& e = EntryOf(fd);
    nonBlocking = e.nonBlocking;
    // Set after the kernel call, because ArmLocked takes it as leave to watch the socket, and one
    // that has not begun connecting would report a hang-up. It also makes an immediate success
    // reach the monitor thread.
    e.connectStarted = true;
    ArmLocked(fd, e);
  }
  if (rc == 0) return 0;
  if (nonBlocking) return WSAEWOULDBLOCK;
  // A blocking socket in Windows' sense waits for the outcome here.
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  // Poll returns for success and failure alike, so the socket error decides between 0 and a code.
  return PendingSocketError(fd);
}

int Listen(int fd, int backlog) {
  // Negative or oversized values, such as 0x7FFFFFFF, become the largest backlog the system
  // headers name.
  if (backlog < 0 || backlog > SOMAXCONN) backlog = SOMAXCONN;
  if (::listen(fd, backlog) != 0) return WsaFromErrno(errno);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table.find(fd);
  // A selection made before listen was not watched, as the socket was neither listening nor
  // connected; it can be armed now.
  if (it != g_table.end()) ArmLocked(fd, it->second);
  return 0;
}

// Takes one client, waiting if the socket blocks in Windows' sense. The address is optional: it is
// filled in when both address and length are given.
int Accept(int fd, void* address, int* length, int* accepted) {
  sockaddr_storage ss;
  for (;;) {
    // Reset on every round, because accept4 overwrites it with the size of the address.
    socklen_t n = sizeof ss;
    const int s = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      if (address && length) {
        if (int rc = FromPosix(ss, n, address, length)) {
          // The client cannot be handed over without its address, so its descriptor is closed here
          // and not leaked.
          close(s);
          return rc;
        }
      }
      *accepted = s;
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = g_table.find(fd);
      if (it != g_table.end()) {
        // Accepting re-enables FD_ACCEPT.
        it->second.recorded &= ~kFdAccept;
        ArmLocked(fd, it->second);
      }
      return 0;
    }
    if (errno == EINTR) continue;
    // Saved first, since the locking and epoll calls below may change errno.
    const int err = errno;
    {
      // A call that takes nobody re-enables FD_ACCEPT as well: a notice
      // recorded for a client that an earlier call already took must not
      // keep the next client from being noticed.
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = g_table.find(fd);
      if (it != g_table.end() && (it->second.recorded & kFdAccept)) {
        it->second.recorded &= ~kFdAccept;
        ArmLocked(fd, it->second);
      }
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return WsaFromErrno(err);
    bool nonBlocking;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      nonBlocking = EntryOf(fd).nonBlocking;
    }
    if (nonBlocking) return WSAEWOULDBLOCK;
    // A readable socket is no promise of a client: another thread may accept it first. The loop
    // therefore tries again instead of assuming success.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

int LocalName(int fd, void* address, int* length) {
  sockaddr_storage ss;
  socklen_t n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return WsaFromErrno(errno);
  return FromPosix(ss, n, address, length);
}

int PeerName(int fd, void* address, int* length) {
  sockaddr_storage ss;
  socklen_t n = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return WsaFromErrno(errno);
  return FromPosix(ss, n, address, length);
}

int Shutdown(int fd, int how) {
  if (::shutdown(fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR) != 0) return WsaFromErrno(errno);
  return 0;
}

// Changes the flag in the table, not the descriptor's mode: O_NONBLOCK is switched on whatever the
// caller asks for.
int SetNonBlocking(int fd, bool on) {
  if (fcntl(fd, F_GETFD) == -1) return WSAENOTSOCK;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry& e = EntryOf(fd);
  // A socket with an event selection stays non-blocking (as on Windows).
  if (!on && e.mask) return WSAEINVAL;
  e.nonBlocking = on;
  return 0;
}

// Replaces the whole selection. A mask of 0 cancels it: the event is dropped and ArmLocked removes
// the watch, but the socket stays non-blocking until SetNonBlocking turns that off.
int EventSelect(int fd, HANDLE event, long mask) {
  if (fcntl(fd, F_GETFD) == -1) return WSAENOTSOCK;
  if (mask != 0 && !LookupHandleAs<EventObject>(event)) return 6;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool heldToRead = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry& e = EntryOf(fd);
    e.nonBlocking = true;
    e.event = mask ? event : nullptr;
    e.mask = mask;
    e.recorded = 0;
    std::memset(e.codes, 0, sizeof e.codes);
    // Lets one-time events be noticed anew: selecting 0x02 again on a connected, writable socket
    // records another write event.
    e.reported = 0;
    if ((mask & kFdRead) && e.io) {
      // Readiness is watched from now on: no more reading ahead, and bytes
      // read ahead already count as something to read.
      e.io->SetReadAhead(0);
      if (e.io->ReadAheadHeld()) {
        RecordLocked(e, kBitRead, 0);
        heldToRead = true;
      }
    }
    ArmLocked(fd, e);
  }
  // Bytes already taken from the kernel do not raise EPOLLIN, so the monitor thread may have
  // nothing to notice and the event is set here.
  if (heldToRead) SetEvent(event);
  return 0;
}

// Hands over the recorded events with their codes and clears them in one step under the lock, so
// an event the monitor thread adds is seen either now or next time.
int EnumEvents(int fd, HANDLE event, long* events, int* codes) {
  if (fcntl(fd, F_GETFD) == -1) return WSAENOTSOCK;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry& e = EntryOf(fd);
    *events = e.recorded;
    std::memcpy(codes, e.codes, sizeof e.codes);
    e.recorded = 0;
    std::memset(e.codes, 0, sizeof e.codes);
    // With recorded cleared, read and accept are watched again; reported is kept, so a close or
    // write already delivered is not repeated.
    ArmLocked(fd, e);
  }
  if (event && !ResetEvent(event)) return 6;
  return 0;
}

// A frequency of 1 asks for an acknowledgement at once; 2 to 255 all select the delayed mode, and
// the exact number is not kept.
int SetAckFrequency(int fd, unsigned long frequency) {
  if (frequency < 1 || frequency > 255) return WSAEINVAL;
  const int on = frequency == 1 ? 1 : 0;
  // Quick-ack mode on, or (0) back to the delayed mode; either fails on a
  // socket that is not TCP.
  if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) return WsaFromErrno(errno);
  std::shared_ptr<FileObject> io = IoObject(fd);
  if (!io) return WSAENOTSOCK;
  // Linux does not keep quick-ack mode permanently, so setting the socket option once is not
  // enough and the I/O object is told as well.
  io->SetAckEachRead(on != 0);
  return 0;
}

void AckNow(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Returns the socket's shared I/O object, creating it on first use, or null when the descriptor is
// not open. The table keeps its own reference until Forget.
std::shared_ptr<FileObject> IoObject(int fd) {
  {
    // Every send and receive asks for the object: once it exists, the
    // table answers without a system call (closing the socket forgets it).
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(fd);
    if (it != g_table.end() && it->second.io) return it->second.io;
  }
  if (fcntl(fd, F_GETFD) == -1) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  Entry& e = EntryOf(fd);
  // Checked again because the lock was released for the fcntl call, and another thread may have
  // created the object meanwhile.
  if (!e.io) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // A character-device object: a read of 0 bytes is the end of the
    // stream (a pipe object would call it a broken pipe), while a reset
    // still fails the read.
    e.io = std::make_shared<FileObject>(fd, FILE_TYPE_CHAR);
    // Receives read ahead unless readiness to read is reported as a
    // network event (bytes held here would never make the socket readable).
    if (!(e.mask & kFdRead)) e.io->SetReadAhead(kReadAhead);
  }
  return e.io;
}

// Drops what the table knows of a socket. It must come before close: afterwards the number may
// belong to a new socket, which would lose its entry instead.
void Forget(int fd) {
  std::shared_ptr<FileObject> io;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(fd);
    if (it == g_table.end()) return;
    if (it->second.inEpoll && g_epoll >= 0) epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
    // Moved out of the entry so that cancelling and detaching run without g_mutex, which other
    // sockets' calls need.
    io = std::move(it->second.io);
    g_table.erase(it);
  }
  if (io) {
    // Detaching comes last, after pending operations are cancelled and reading ahead is ended.
    // Other holders of the shared pointer may outlive this call, and the object must not keep a
    // number that can be reused.
    io->Cancel(nullptr, true);
    io->EndReadAhead();
    io->Attach(-1);  // the caller closes the descriptor
  }
}

namespace {
// For EAI_SYSTEM the cause is in errno, so this has to be called before anything else can change
// it.
int WsaFromEai(int rc) {
  switch (rc) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    case EAI_MEMORY: return 8;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_SYSTEM: return WsaFromErrno(errno);
    default: return 11003;
  }
}
}  // namespace

// Appends one entry per result to out without clearing it first. On failure nothing is added and
// the code is a Windows one.
int Resolve(const char* node, const char* service, int flags, int winFamily, int socktype, int protocol,
            std::vector<Resolved>* out) {
  addrinfo hints{};
  hints.ai_flags = ((flags & 0x01) ? AI_PASSIVE : 0) | ((flags & 0x04) ? AI_NUMERICHOST : 0) |
                   ((flags & 0x02) ? AI_CANONNAME : 0);
  hints.ai_family = PosixFamily(winFamily);
  // Family 0 is allowed here and asks for addresses of either kind; an unknown family is refused.
  if (hints.ai_family < 0) return WSAEAFNOSUPPORT;
  // Types other than 1 and 2 become 0, which leaves the type open for getaddrinfo.
  hints.ai_socktype = socktype == 1 ? SOCK_STREAM : socktype == 2 ? SOCK_DGRAM : 0;
  hints.ai_protocol = protocol;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(node, service, &hints, &list);
  if (rc != 0) return WsaFromEai(rc);
  for (addrinfo* p = list; p; p = p->ai_next) {
    Resolved r;
    r.family = WinFamily(p->ai_family);
    r.socktype = p->ai_socktype == SOCK_STREAM ? 1 : p->ai_socktype == SOCK_DGRAM ? 2 : p->ai_socktype;
    r.protocol = p->ai_protocol;
    if (p->ai_addr && p->ai_addrlen) {
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
      int len = sizeof ss;
      char buf[sizeof ss];
      // An address that cannot be converted leaves r.address empty, but the entry is still added.
      if (FromPosix(ss, p->ai_addrlen, buf, &len) == 0) r.address.assign(buf, static_cast<size_t>(len));
    }
    // getaddrinfo sets this on the first result alone, and only when the canonical name was asked
    // for.
    if (p->ai_canonname) r.canonName = p->ai_canonname;
    out->push_back(std::move(r));
  }
  freeaddrinfo(list);
  return 0;
}

int NameInfo(const void* address, int length, char* host, size_t hostLength, char* service,
             size_t serviceLength, int winFlags) {
  sockaddr_storage ss;
  socklen_t n;
  if (int rc = ToPosix(address, length, &ss, &n)) return rc;
  // The Windows bits are translated one by one because the Linux constants differ: 0x0A becomes
  // NI_NUMERICHOST with NI_NUMERICSERV. Other bits are ignored.
  int flags = 0;
  if (winFlags & 0x01) flags |= NI_NOFQDN;
  if (winFlags & 0x02) flags |= NI_NUMERICHOST;
  if (winFlags & 0x04) flags |= NI_NAMEREQD;
  if (winFlags & 0x08) flags |= NI_NUMERICSERV;
  if (winFlags & 0x10) flags |= NI_DGRAM;
  const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), n, host, static_cast<socklen_t>(hostLength),
                             service, static_cast<socklen_t>(serviceLength), flags);
  return WsaFromEai(rc);
}

}  // namespace plat::sock
