/*
 * Gives Winsock-style calls on top of plat::sock, with the socket handle being the plain
 * descriptor number. Most entry points follow one path: check the pointers, turn the SOCKET into a
 * descriptor with FdOf, call the matching plat::sock function, then store a non-zero code as the
 * last error and return SOCKET_ERROR. Sends and receives go through the overlapped I/O object that
 * plat::sock::IoObject keeps for the descriptor, and WSAGetOverlappedResult drives that same
 * object until the transfer ends. Name lookup builds its own result list, which must be released
 * with the freeaddrinfo defined here. The TCP table functions parse the kernel's text tables under
 * /proc/net afresh on every call.
 */
#include "platform/Sockets.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/SocketSys.h"

namespace {

// SOCKET is unsigned, so INVALID_SOCKET and anything else above INT_MAX becomes -1, which callers
// report as WSAENOTSOCK. The test must come before the cast, because a truncated large value could
// name some other open descriptor.
int FdOf(SOCKET s) { return s <= static_cast<SOCKET>(INT_MAX) ? static_cast<int>(s) : -1; }

// Returns SOCKET_ERROR so that a caller can store the code and leave in one return statement.
// Functions that return a SOCKET or a BOOL can't use it and set the last error themselves.
int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// 0 or SOCKET_ERROR with the code as the last error.
int Result(int code) { return code ? Fail(code) : 0; }

// A BOOL option value as Windows reads it: 1 to 4 bytes, any non-zero
// value true.
bool ReadOptionValue(const char* value, int length, int* out) {
  if (!value || length < 1) return false;
  // Starting from zero matters for short values, since memcpy then fills just the low bytes on a
  // little-endian machine: the two bytes 01 00 give 1. Bytes past the fourth are ignored. The
  // number is kept whole rather than reduced to 0 or 1, so options that carry a size or count pass
  // through too.
  uint32_t v = 0;
  std::memcpy(&v, value, static_cast<size_t>(length < 4 ? length : 4));
  if (length == 1) v &= 0xFF;
  if (length == 2) v &= 0xFFFF;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// The protocol record fills in only those arguments passed as FROM_PROTOCOL_INFO; explicit
// arguments win over it. The flags argument is not looked at, and a socket group other than 0 is
// refused before a descriptor is made.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, unsigned group, DWORD) {
  if (info) {
    // No catalogue: a protocol record only names family, type and protocol.
    if (af == FROM_PROTOCOL_INFO) af = info->iAddressFamily;
    if (type == FROM_PROTOCOL_INFO) type = info->iSocketType;
    if (protocol == FROM_PROTOCOL_INFO) protocol = info->iProtocol;
  }
  if (group != 0) {
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  int fd = -1;
  if (int rc = plat::sock::Create(af, type, protocol, &fd)) {
    WSASetLastError(rc);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

SOCKET socket(int af, int type, int protocol) { return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED); }

// Reports success with an empty catalogue: the needed length is 0 and the return value, the number
// of protocols, is 0 as well.
int WSAEnumProtocolsW(const int*, LPWSAPROTOCOL_INFOW, LPDWORD length) {
  if (!length) return Fail(WSAEFAULT);
  *length = 0;
  return 0;
}

// The value is checked before the socket, so a null value on a bad socket yields WSAEFAULT and not
// WSAENOTSOCK.
int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  int v = 0;
  if (!ReadOptionValue(value, length, &v)) return Fail(WSAEFAULT);
  const int fd = FdOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  return Result(plat::sock::SetOption(fd, level, name, v));
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (!value || !length || *length < 1) return Fail(WSAEFAULT);
  const int fd = FdOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int v = 0;
  if (int rc = plat::sock::GetOption(fd, level, name, &v)) return Fail(rc);
  // Writes at most four bytes and reports how many: a caller with a 16-byte buffer gets *length =
  // 4, one with a single byte gets the low byte on a little-endian machine.
  const int n = *length < 4 ? *length : 4;
  std::memcpy(value, &v, static_cast<size_t>(n));
  *length = n;
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int length) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::Bind(fd, name, length));
}

int connect(SOCKET s, const sockaddr* name, int length) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::Connect(fd, name, length));
}

int listen(SOCKET s, int backlog) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::Listen(fd, backlog));
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  const int fd = FdOf(s);
  if (fd < 0) {
    WSASetLastError(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  int accepted = -1;
  // The descriptor is handed out only on success; on failure the code goes to the last error and
  // INVALID_SOCKET is returned, since SOCKET_ERROR belongs to the functions returning int.
  if (int rc = plat::sock::Accept(fd, address, length, &accepted)) {
    WSASetLastError(rc);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(accepted);
}

int getsockname(SOCKET s, sockaddr* name, int* length) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::LocalName(fd, name, length));
}

int getpeername(SOCKET s, sockaddr* name, int* length) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::PeerName(fd, name, length));
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) {
  if (!argument) return Fail(WSAEFAULT);
  // FIONBIO is the one command handled; any non-zero argument turns non-blocking mode on.
  if (command != FIONBIO) return Fail(WSAEINVAL);
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::SetNonBlocking(fd, *argument != 0));
}

// Handles two codes, SIO_TCP_INFO and SIO_TCP_SET_ACK_FREQUENCY, and refuses others with
// WSAEINVAL. Both finish before the call returns, so the OVERLAPPED is not used and a completion
// routine is rejected. *returned starts at 0 and changes only when SIO_TCP_INFO has written its
// record.
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD returned,
             LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (returned) *returned = 0;
  if (routine) return Fail(WSAEINVAL);
  if (code == SIO_TCP_INFO) {
    if (!in || inLength < sizeof(DWORD) || !out || outLength < sizeof(TCP_INFO_v0)) return Fail(WSAEFAULT);
    DWORD version = 0;
    // Input and output are caller buffers of unknown alignment, so they are copied through locals
    // rather than read through a cast pointer.
    std::memcpy(&version, in, sizeof version);
    if (version != 0) return Fail(WSAEINVAL);
    const int fd = FdOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // Zeroed first, because just the three byte counts are filled in; the other fields of the
    // record reach the caller as 0.
    TCP_INFO_v0 info{};
    uint64_t inFlight = 0;
    if (int rc = plat::sock::TcpProgress(fd, &info.BytesOut, &inFlight, &info.BytesIn)) return Fail(rc);
    // The field is 32 bits wide while the count has 64, so larger counts stick at 0xFFFFFFFF
    // instead of wrapping to a small number.
    info.BytesInFlight = inFlight > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(inFlight);
    std::memcpy(out, &info, sizeof info);
    if (returned) *returned = sizeof info;
    return 0;
  }
  if (code != SIO_TCP_SET_ACK_FREQUENCY) return Fail(WSAEINVAL);
  if (!in || inLength < sizeof(ULONG)) return Fail(WSAEFAULT);
  ULONG frequency = 0;
  std::memcpy(&frequency, in, sizeof frequency);
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::SetAckFrequency(fd, frequency));
}

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) {
  const int fd = FdOf(s);
  return fd < 0 ? Fail(WSAENOTSOCK) : Result(plat::sock::EventSelect(fd, event, networkEvents));
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, LPWSANETWORKEVENTS events) {
  if (!events) return Fail(WSAEFAULT);
  const int fd = FdOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  // EnumEvents writes through a long, so the mask is taken in a local and narrowed to LONG
  // afterwards. The per-event codes go straight into the caller's iErrorCode array, but
  // lNetworkEvents is set only on success.
  long recorded = 0;
  if (int rc = plat::sock::EnumEvents(fd, event, &recorded, events->iErrorCode)) return Fail(rc);
  events->lNetworkEvents = static_cast<LONG>(recorded);
  return 0;
}

namespace {

// The WSA code of a finished overlapped transfer's Win32 error; a receive
// that ended at the peer's end of stream is a success of 0 bytes.
int WsaFromTransferError(DWORD error) {
  // Codes without a case of their own pass through unchanged. An aborted operation keeps its
  // number because Winsock uses the same value for it.
  switch (error) {
    case ERROR_BROKEN_PIPE: return WSAECONNRESET;
    case ERROR_OPERATION_ABORTED: return ERROR_OPERATION_ABORTED;
    case ERROR_ACCESS_DENIED: return WSAENOTSOCK;
    default: return static_cast<int>(error);
  }
}

// Shared body of WSARecv and WSASend. Exactly one buffer is accepted; a completion routine with an
// otherwise valid call gives WSAEOPNOTSUPP, a bad buffer list WSAEINVAL. *done is non-zero only if
// the transfer finished at once. A pending one returns SOCKET_ERROR with WSA_IO_PENDING, and its
// count is fetched later through WSAGetOverlappedResult.
int Transfer(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD done, LPWSAOVERLAPPED ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, bool write) {
  if (done) *done = 0;
  if (!buffers || count != 1 || routine) return Fail(count == 1 && buffers ? WSAEOPNOTSUPP : WSAEINVAL);
  const int fd = FdOf(s);
  auto io = fd < 0 ? nullptr : plat::sock::IoObject(fd);
  if (!io) return Fail(WSAENOTSOCK);
  DWORD n = 0;
  const BOOL ok = write ? io->Write(io, buffers[0].buf, buffers[0].len, &n, ov)
                        : io->Read(io, buffers[0].buf, buffers[0].len, &n, ov);
  if (ok) {
    if (done) *done = n;
    return 0;
  }
  // Read before anything else runs, since a later call could replace the last error.
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return Fail(WSA_IO_PENDING);
  // Winsock reports the peer's orderly close as a receive of 0 bytes, not as an error. Clearing
  // both OVERLAPPED fields leaves the same answer there, success with no bytes, for a caller that
  // looks at it afterwards.
  if (!write && error == ERROR_HANDLE_EOF) {
    if (ov) {
      ov->Internal = 0;
      ov->InternalHigh = 0;
    }
    return 0;
  }
  return Fail(WsaFromTransferError(error));
}

}  // namespace

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (flags && *flags != 0) return Fail(WSAEOPNOTSUPP);
  return Transfer(s, buffers, count, received, ov, routine, false);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  return Transfer(s, buffers, count, sent, ov, routine, true);
}

// Advances the operation itself while it is still pending, then takes the outcome from the
// OVERLAPPED. With wait false, one unsuccessful Progress attempt ends the call with
// WSA_IO_INCOMPLETE.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED ov, LPDWORD transferred, BOOL wait, LPDWORD flags) {
  if (flags) *flags = 0;
  const int fd = FdOf(s);
  auto f = fd < 0 ? nullptr : plat::sock::IoObject(fd);
  if (!f || !ov) {
    WSASetLastError(f ? WSAEFAULT : WSAENOTSOCK);
    return FALSE;
  }
  if (auto io = f->FindPending(ov)) {
    while (!f->Progress(io.get())) {
      if (!wait) {
        WSASetLastError(WSA_IO_INCOMPLETE);
        return FALSE;
      }
      // Sleeps without a time limit until the descriptor is ready for what this operation needs,
      // then loops to try Progress again. A signal (EINTR) just leads to another attempt; other
      // poll failures end the call.
      pollfd p{fd, plat::PollEventsFor(*io), 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        WSASetLastError(plat::sock::WsaFromErrno(errno));
        return FALSE;
      }
    }
  }
  // The acquire load keeps the read of InternalHigh below from moving ahead of the read of the
  // status.
  const ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  const DWORD error = plat::Win32FromIoStatus(status);
  if (error == ERROR_IO_INCOMPLETE) {
    WSASetLastError(WSA_IO_INCOMPLETE);
    return FALSE;
  }
  // End of stream counts as success here too, with the byte count forced to 0, matching what
  // Transfer reports for an immediate end.
  if (error == ERROR_SUCCESS || error == ERROR_HANDLE_EOF) {
    if (error == ERROR_HANDLE_EOF && transferred) *transferred = 0;
    return TRUE;
  }
  WSASetLastError(WsaFromTransferError(error));
  return FALSE;
}

BOOL CancelIo(SOCKET s) {
  const int fd = FdOf(s);
  auto io = fd < 0 ? nullptr : plat::sock::IoObject(fd);
  if (!io) {
    WSASetLastError(WSAENOTSOCK);
    return FALSE;
  }
  io->Cancel(nullptr, false);
  return TRUE;
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result) {
  if (!result) {
    WSASetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  // Null hints behave like hints of all zeros. *result is already null at this point, so error
  // returns leave the caller no list to free.
  std::vector<plat::sock::Resolved> found;
  const int rc = plat::sock::Resolve(node, service, hints ? hints->ai_flags : 0, hints ? hints->ai_family : 0,
                                     hints ? hints->ai_socktype : 0, hints ? hints->ai_protocol : 0, &found);
  if (rc) {
    WSASetLastError(rc);
    return rc;
  }
  ADDRINFOA* head = nullptr;
  ADDRINFOA** tail = &head;
  for (const auto& r : found) {
    // One block per record: the record, its address and its name.
    const size_t size = sizeof(ADDRINFOA) + r.address.size() + (r.canonName.empty() ? 0 : r.canonName.size() + 1);
    // calloc's zeros supply the null ai_next that ends the list, and null address and name
    // pointers where the record has none. With a 16-byte address and the name "host", the block is
    // sizeof(ADDRINFOA) + 16 + 5 bytes, the last being the terminator.
    auto* block = static_cast<char*>(std::calloc(1, size));
    if (!block) {
      // Releases the records linked so far; the last one's ai_next is null, so the partial list is
      // well formed.
      freeaddrinfo(head);
      WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    auto* ai = reinterpret_cast<ADDRINFOA*>(block);
    ai->ai_family = r.family;
    ai->ai_socktype = r.socktype;
    ai->ai_protocol = r.protocol;
    ai->ai_addrlen = r.address.size();
    if (!r.address.empty()) {
      ai->ai_addr = reinterpret_cast<SOCKADDR*>(block + sizeof(ADDRINFOA));
      std::memcpy(ai->ai_addr, r.address.data(), r.address.size());
    }
    if (!r.canonName.empty()) {
      ai->ai_canonname = block + sizeof(ADDRINFOA) + r.address.size();
      std::memcpy(ai->ai_canonname, r.canonName.c_str(), r.canonName.size() + 1);
    }
    *tail = ai;
    // tail points at the link to fill next, which keeps the records in Resolve's order without a
    // special case for the first.
    tail = &ai->ai_next;
  }
  *result = head;
  WSASetLastError(0);
  return 0;
}

// One free per record is enough because address and name lie inside the record's block. For the
// same reason, only lists made by the getaddrinfo above belong here. The next pointer is read
// before its block goes; a null list does nothing.
void freeaddrinfo(PADDRINFOA list) {
  while (list) {
    ADDRINFOA* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

int getnameinfo(const sockaddr* address, int length, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags) {
  // The return value is the error code itself, not SOCKET_ERROR, and the last error is set to it
  // even when it is 0.
  const int rc = plat::sock::NameInfo(address, length, host, hostLength, service, serviceLength, flags);
  WSASetLastError(rc);
  return rc;
}

int WSAStringToAddressW(LPWSTR text, int family, LPWSAPROTOCOL_INFOW, sockaddr* address, int* length) {
  if (!text || !address || !length) return Fail(WSAEFAULT);
  if (family != AF_INET) return Fail(WSAEINVAL);
  if (*length < static_cast<int>(sizeof(SOCKADDR_IN))) {
    *length = sizeof(SOCKADDR_IN);
    return Fail(WSAEFAULT);
  }
  // Four decimal parts of at most 255 separated by dots, then optionally
  // ":" and a decimal port of at most 65535; nothing else.
  uint8_t parts[4];
  const WCHAR* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return Fail(WSAEINVAL);
      ++p;
    }
    if (*p < '0' || *p > '9') return Fail(WSAEINVAL);
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      // Checked after every digit, so v can't overflow: "256" fails on its third digit and "0001"
      // on its fourth. Leading zeros don't mean octal; "010" is 10.
      if (++digits > 3 || v > 255) return Fail(WSAEINVAL);
    }
    parts[i] = static_cast<uint8_t>(v);
  }
  uint32_t port = 0;
  if (*p == ':') {
    ++p;
    if (*p < '0' || *p > '9') return Fail(WSAEINVAL);
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      port = port * 10 + static_cast<uint32_t>(*p++ - '0');
      if (++digits > 5 || port > 65535) return Fail(WSAEINVAL);
    }
  }
  if (*p != 0) return Fail(WSAEINVAL);
  SOCKADDR_IN sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  // Swaps the two bytes so that the port lies in memory in network order on a little-endian
  // machine: 80 is 0x0050 and becomes 0x5000. Without a port in the text the field is 0.
  sin.sin_port = static_cast<uint16_t>(((port & 0xFF) << 8) | (port >> 8));
  std::memcpy(sin.sin_addr.S_un.Byte, parts, 4);
  std::memcpy(address, &sin, sizeof sin);
  *length = sizeof sin;
  return 0;
}

namespace {

// Linux's TCP states (include/net/tcp_states.h) as MIB states.
DWORD MibState(unsigned linuxState) {
  switch (linuxState) {
    case 1: return MIB_TCP_STATE_ESTAB;
    case 2: return MIB_TCP_STATE_SYN_SENT;
    case 3: return MIB_TCP_STATE_SYN_RCVD;
    case 4: return MIB_TCP_STATE_FIN_WAIT1;
    case 5: return MIB_TCP_STATE_FIN_WAIT2;
    case 6: return MIB_TCP_STATE_TIME_WAIT;
    case 7: return MIB_TCP_STATE_CLOSED;
    case 8: return MIB_TCP_STATE_CLOSE_WAIT;
    case 9: return MIB_TCP_STATE_LAST_ACK;
    case 10: return MIB_TCP_STATE_LISTEN;
    case 11: return MIB_TCP_STATE_CLOSING;
    default: return MIB_TCP_STATE_CLOSED;
  }
}

// /proc/net/tcp writes each 32-bit word of an address as the kernel holds
// it (network order bytes read as a host-order number) in hexadecimal.
bool ParseHexWords(const char* hex, size_t words, BYTE* out) {
  for (size_t w = 0; w < words; ++w) {
    char part[9];
    std::memcpy(part, hex + w * 8, 8);
    part[8] = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(part, &end, 16);
    if (end != part + 8) return false;
    const uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(out + w * 4, &word, 4);
  }
  return true;
}

// One connection, in a form shared by both families. Addresses are in network order; an IPv4
// address takes the first 4 bytes and leaves the rest 0.
struct TcpLine {
  BYTE local[16];
  BYTE remote[16];
  DWORD localPort;
  DWORD remotePort;
  DWORD state;
};

// Reads the table of one family; the ports come back as in a socket
// address (network order in the low 16 bits).
bool ReadProcTcp(bool v6, std::vector<TcpLine>* rows) {
  FILE* f = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!f) return false;
  char line[512];
  const size_t words = v6 ? 4 : 1;
  bool first = true;
  while (std::fgets(line, sizeof line, f)) {
    // The table's first line holds column titles.
    if (first) {
      first = false;
      continue;
    }
    char local[40], remote[40];
    unsigned lport, rport, state;
    // The widths of 39 leave room for the terminator in the 40-byte buffers. All numbers are
    // hexadecimal, so a state of 0A is 10, listening.
    if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x", local, &lport, remote, &rport, &state) != 5)
      continue;
    // ParseHexWords relies on this: 8 digits for IPv4, 32 for IPv6. Lines that don't fit are
    // skipped and the reading goes on.
    if (std::strlen(local) != words * 8 || std::strlen(remote) != words * 8) continue;
    TcpLine row{};
    if (!ParseHexWords(local, words, row.local) || !ParseHexWords(remote, words, row.remote)) continue;
    row.localPort = ((lport & 0xFF) << 8) | ((lport >> 8) & 0xFF);
    row.remotePort = ((rport & 0xFF) << 8) | ((rport >> 8) & 0xFF);
    row.state = MibState(state);
    rows->push_back(row);
  }
  std::fclose(f);
  return true;
}

template <class Table, class Row>
DWORD FillTable(Table* table, PULONG size, bool v6, void (*fill)(Row&, const TcpLine&)) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<TcpLine> rows;
  if (!ReadProcTcp(v6, &rows)) return ERROR_NOT_SUPPORTED;
  // Room for one row is asked for even when there are none, so the buffer covers the declared row
  // array's first element.
  const size_t need = offsetof(Table, table) + (rows.empty() ? 1 : rows.size()) * sizeof(Row);
  if (!table || *size < need) {
    *size = static_cast<ULONG>(need);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) fill(table->table[i], rows[i]);
  return 0;
}

void FillRow4(MIB_TCPROW& row, const TcpLine& l) {
  row.dwState = l.state;
  std::memcpy(&row.dwLocalAddr, l.local, 4);
  std::memcpy(&row.dwRemoteAddr, l.remote, 4);
  row.dwLocalPort = l.localPort;
  row.dwRemotePort = l.remotePort;
}

void FillRow6(MIB_TCP6ROW& row, const TcpLine& l) {
  // Same data as the IPv4 row, but with all 16 address bytes.
  row.State = l.state;
  std::memcpy(row.LocalAddr.u.Byte, l.local, 16);
  std::memcpy(row.RemoteAddr.u.Byte, l.remote, 16);
  // The table does not show scope ids; link-local rows match with 0.
  row.dwLocalScopeId = 0;
  row.dwRemoteScopeId = 0;
  row.dwLocalPort = l.localPort;
  row.dwRemotePort = l.remotePort;
}

}  // namespace

DWORD GetTcpTable(PMIB_TCPTABLE table, PULONG size, BOOL) {
  return FillTable<MIB_TCPTABLE, MIB_TCPROW>(table, size, false, FillRow4);
}

DWORD GetTcp6Table(PMIB_TCP6TABLE table, PULONG size, BOOL) {
  return FillTable<MIB_TCP6TABLE, MIB_TCP6ROW>(table, size, true, FillRow6);
}
