// CryptProtectMemory and CryptUnprotectMemory, same-process scope.
//
// The process key: 32 random bytes made on first use in a page of their
// own that is locked in memory (never swapped) and excluded from core dumps
// (MADV_DONTDUMP), so a dump of the process holds protected data but not
// the key to it. The data is encrypted in place with AES-256 in CBC mode
// under that key (a fixed zero IV: the transformation must not depend on
// where the buffer lives, since protected bytes are copied before they are
// unprotected). Lengths must be multiples of 16.
//
// Only CRYPTPROTECTMEMORY_SAME_PROCESS exists here: the cross-process and
// same-logon scopes fail with ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/WinTypes.h"

#define CRYPTPROTECTMEMORY_BLOCK_SIZE 16
#define CRYPTPROTECTMEMORY_SAME_PROCESS 0x00
#define CRYPTPROTECTMEMORY_CROSS_PROCESS 0x01
#define CRYPTPROTECTMEMORY_SAME_LOGON 0x02

BOOL CryptProtectMemory(LPVOID data, DWORD bytes, DWORD flags);
BOOL CryptUnprotectMemory(LPVOID data, DWORD bytes, DWORD flags);
