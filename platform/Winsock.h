// Windows Sockets start-up. Sockets need no start-up here: WSAStartup only
// counts its callers and reports version 2.2, WSACleanup counts them down.
#pragma once

#include "platform/WinError.h"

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
