// Windows Sockets on Linux: addresses, socket creation and options,
// connect/bind/listen/accept, network-event selection, overlapped send and
// receive, name lookups and the TCP connection tables.
//
// The values at this boundary are the Windows ones: AF_INET6 is 23,
// SOL_SOCKET 0xFFFF, option numbers and FD_* bits as documented. A SOCKET
// is the descriptor number (Winsock.h). Every socket made here is
// close-on-exec (never inherited) and, for AF_INET6, IPV6_V6ONLY is on as
// on Windows. Failures return SOCKET_ERROR (or the documented failure
// value) with a WSA code as the last error.
//
// Overlapped WSARecv/WSASend run on the same overlapped path as pipes
// (Overlapped.h): tried at once, otherwise pending and finished by whoever
// waits on the OVERLAPPED's event once the descriptor is ready. A receive
// that finds the peer's end of stream completes with 0 bytes.
//
// WSAEventSelect: the selected network events are watched by the layer's
// network-event thread (one epoll set for the process); when one occurs it
// is recorded for the socket and the event is set, as the Windows kernel
// does. WSAEnumNetworkEvents hands the recorded events over, clears them
// and resets the event. FD_CONNECT is watched from the connect call on,
// FD_CLOSE once per selection.
//
// This header includes no system socket header: the Windows shapes below
// would collide with the POSIX ones. The POSIX side lives in SocketSys.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Overlapped.h"
#include "platform/Winsock.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41

#define SOL_SOCKET 0xFFFF
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
// On Linux a port bound without SO_REUSEADDR is already exclusive: this
// option is accepted and recorded as Linux's own bind rule.
#define SO_EXCLUSIVEADDRUSE (static_cast<int>(~SO_REUSEADDR))
#define TCP_NODELAY 0x0001
#define IPV6_V6ONLY 27

#define SOMAXCONN 0x7FFFFFFF

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

#define WSA_IO_PENDING 997L
#define WSA_IO_INCOMPLETE 996L
#define WSA_INVALID_HANDLE 6L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEISCONN 10056L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSATYPE_NOT_FOUND 10109L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEPROTONOSUPPORT 10043L

// Network events.
#define FD_READ_BIT 0
#define FD_WRITE_BIT 1
#define FD_OOB_BIT 2
#define FD_ACCEPT_BIT 3
#define FD_CONNECT_BIT 4
#define FD_CLOSE_BIT 5
#define FD_MAX_EVENTS 10
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE (1 << FD_CLOSE_BIT)

#define NI_NUMERICHOST 0x02
#define NI_NUMERICSERV 0x08
#define NI_MAXHOST 1025
#define AI_PASSIVE 0x01
#define AI_NUMERICHOST 0x04

// Socket addresses, in the Windows layout (family first, 16 bits, host
// order; ports and addresses in network order).
struct IN_ADDR {
  union {
    BYTE Byte[4];
    ULONG S_addr;
  } S_un;
};
struct IN6_ADDR {
  union {
    BYTE Byte[16];
    WORD Word[8];
  } u;
};
struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};
struct SOCKADDR_IN {
  uint16_t sin_family;
  uint16_t sin_port;
  IN_ADDR sin_addr;
  char sin_zero[8];
};
struct SOCKADDR_IN6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
};
struct SOCKADDR_STORAGE {
  uint16_t ss_family;
  char ss_pad1[6];
  int64_t ss_align;
  char ss_pad2[112];
};
static_assert(sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR_IN6) == 28 && sizeof(SOCKADDR_STORAGE) == 128);
typedef SOCKADDR sockaddr;
typedef SOCKADDR_IN sockaddr_in;
typedef SOCKADDR_IN6 sockaddr_in6;
typedef IN_ADDR in_addr;
typedef IN6_ADDR in6_addr;

struct ADDRINFOA {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};
typedef ADDRINFOA* PADDRINFOA;

struct WSABUF {
  ULONG len;
  CHAR* buf;
};
typedef WSABUF* LPWSABUF;
typedef OVERLAPPED WSAOVERLAPPED;
typedef OVERLAPPED* LPWSAOVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD transferred, LPWSAOVERLAPPED ov,
                                                   DWORD flags);

struct WSANETWORKEVENTS {
  LONG lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};
typedef WSANETWORKEVENTS* LPWSANETWORKEVENTS;

// The protocol record of the provider catalogue. There is no catalogue
// here: WSAEnumProtocolsW reports none, and a record passed to WSASocketW
// is read for its family, type and protocol only.
struct WSAPROTOCOL_INFOW {
  DWORD dwServiceFlags1;
  DWORD dwProviderFlags;
  BYTE ProviderId[16];
  DWORD dwCatalogEntryId;
  int iVersion;
  int iAddressFamily;
  int iSocketType;
  int iProtocol;
  WCHAR szProtocol[256];
};
typedef WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;
#define FROM_PROTOCOL_INFO (-1)

inline void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

// Creation: close-on-exec always; non-blocking once selected or used
// overlapped. Group must be 0.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, unsigned group, DWORD flags);
SOCKET socket(int af, int type, int protocol);
// No provider catalogue: 0 entries (a null buffer reports the length 0).
int WSAEnumProtocolsW(const int* protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length);

// Options: BOOL options (SO_REUSEADDR, SO_KEEPALIVE, TCP_NODELAY,
// IPV6_V6ONLY, SO_EXCLUSIVEADDRUSE) take 1 to 4 bytes, any non-zero value
// being true, as Windows reads them.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);

int bind(SOCKET s, const sockaddr* name, int length);
// A non-blocking socket (selected with WSAEventSelect) answers
// WSAEWOULDBLOCK while the connection is in progress; FD_CONNECT reports
// the outcome.
int connect(SOCKET s, const sockaddr* name, int length);
int listen(SOCKET s, int backlog);
// The new socket is close-on-exec; it inherits nothing of the listener's
// event selection.
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int getsockname(SOCKET s, sockaddr* name, int* length);
int getpeername(SOCKET s, sockaddr* name, int* length);

// FIONBIO: a non-zero value makes the socket non-blocking in Windows' sense
// (connect and accept answer WSAEWOULDBLOCK instead of waiting).
#define FIONBIO static_cast<long>(0x8004667EUL)
int ioctlsocket(SOCKET s, long command, ULONG* argument);

// WSAIoctl knows two control codes. SIO_TCP_SET_ACK_FREQUENCY, whose input
// is a ULONG from 1 to 255: 1 acknowledges every segment at once (no
// delayed acknowledgement), more goes back to the delayed one; it has no
// output. SIO_TCP_INFO, whose input is the DWORD version 0 and whose output
// is a TCP_INFO_v0 of a connected TCP socket: here only BytesOut (the
// bytes sent, acknowledged or still in flight), BytesInFlight (sent, not
// yet acknowledged) and BytesIn are filled, the rest is 0. Both finish at
// once (an OVERLAPPED is not used). Any other code fails with WSAEINVAL.
#define SIO_TCP_SET_ACK_FREQUENCY 0x98000017UL
#define SIO_TCP_INFO 0xD8000027UL
struct TCP_INFO_v0 {
  int State;
  ULONG Mss;
  uint64_t ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  uint64_t BytesOut;
  uint64_t BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  unsigned char SynRetrans;
};
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD returned,
             LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// 0 with a null event and mask 0 cancels the selection.
int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents);
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, LPWSANETWORKEVENTS events);

// One buffer per call (count must be 1); no completion routines.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED ov, LPDWORD transferred, BOOL wait, LPDWORD flags);
// Cancels the calling thread's pending operations on the socket; each
// finishes with ERROR_OPERATION_ABORTED and signals its event.
BOOL CancelIo(SOCKET s);

// Name lookups. The EAI codes come back as WSA codes (WSAHOST_NOT_FOUND,
// WSATRY_AGAIN, WSANO_RECOVERY, WSAEAFNOSUPPORT, WSA_NOT_ENOUGH_MEMORY...),
// also set as the last error.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA list);
int getnameinfo(const sockaddr* address, int length, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags);
// AF_INET only: dotted decimal, optionally ":" and a decimal port.
int WSAStringToAddressW(LPWSTR text, int family, LPWSAPROTOCOL_INFOW info, sockaddr* address, int* length);

// The TCP connection tables (read from /proc/net/tcp and tcp6), with the
// MIB states: 1 CLOSED ... 5 ESTAB, 6 FIN_WAIT1, 7 FIN_WAIT2, 8 CLOSE_WAIT,
// 9 CLOSING, 10 LAST_ACK, 11 TIME_WAIT, 12 DELETE_TCB. Addresses and ports
// as in a socket address (network order; ports in the low 16 bits).
#define MIB_TCP_STATE_CLOSED 1
#define MIB_TCP_STATE_LISTEN 2
#define MIB_TCP_STATE_SYN_SENT 3
#define MIB_TCP_STATE_SYN_RCVD 4
#define MIB_TCP_STATE_ESTAB 5
#define MIB_TCP_STATE_FIN_WAIT1 6
#define MIB_TCP_STATE_FIN_WAIT2 7
#define MIB_TCP_STATE_CLOSE_WAIT 8
#define MIB_TCP_STATE_CLOSING 9
#define MIB_TCP_STATE_LAST_ACK 10
#define MIB_TCP_STATE_TIME_WAIT 11
#define MIB_TCP_STATE_DELETE_TCB 12
struct MIB_TCPROW {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
};
struct MIB_TCPTABLE {
  DWORD dwNumEntries;
  MIB_TCPROW table[1];
};
struct MIB_TCP6ROW {
  DWORD State;
  IN6_ADDR LocalAddr;
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  IN6_ADDR RemoteAddr;
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
};
struct MIB_TCP6TABLE {
  DWORD dwNumEntries;
  MIB_TCP6ROW table[1];
};
typedef ULONG* PULONG;
typedef MIB_TCPTABLE* PMIB_TCPTABLE;
typedef MIB_TCP6TABLE* PMIB_TCP6TABLE;
// ERROR_INSUFFICIENT_BUFFER with the size needed in *size when the buffer
// is null or too small; NO_ERROR when filled.
DWORD GetTcpTable(PMIB_TCPTABLE table, PULONG size, BOOL order);
DWORD GetTcp6Table(PMIB_TCP6TABLE table, PULONG size, BOOL order);
