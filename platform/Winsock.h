// Windows Sockets: start-up and the socket value.
//
// Sockets need no start-up here: WSAStartup only counts its callers and
// reports version 2.2, WSACleanup counts them down.
//
// A SOCKET is the number of the file descriptor that backs the socket,
// widened to the unsigned pointer-sized SOCKET type: descriptor 7 is the
// SOCKET 7 and back. INVALID_SOCKET (all bits set) never names a
// descriptor. A SOCKET is not a HANDLE: it is not in the handle table, and
// it is closed with closesocket, never with CloseHandle. The socket
// functions report failure as SOCKET_ERROR with a WSA code as the thread's
// last error (WSAGetLastError); a value that names no open socket gives
// WSAENOTSOCK.
#pragma once

#include "platform/LastError.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

typedef UINT_PTR SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
#define SOCKET_ERROR (-1)

// Directions for shutdown.
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

inline WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// 0 on success; WSAVERNOTSUPPORTED for a request below version 2.0.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0, or SOCKET_ERROR (-1) with WSANOTINITIALISED as the last error when
// there was no start-up left to undo.
int WSACleanup();

inline int WSAGetLastError() { return static_cast<int>(GetLastError()); }

// Ends receiving (SD_RECEIVE), sending (SD_SEND) or both (SD_BOTH) on a
// connected socket; the socket stays open. 0 or SOCKET_ERROR (WSAEINVAL for
// another direction, WSAENOTCONN for a socket that is not connected).
int shutdown(SOCKET s, int how);

// Closes the socket's descriptor. 0, or SOCKET_ERROR with WSAENOTSOCK when
// the value names no open descriptor or a descriptor that is not a socket;
// such a descriptor is left open.
int closesocket(SOCKET s);
