// The system's random source under the CryptoAPI names: a verify-only
// context whose CryptGenRandom reads getrandom(). There are no CryptoAPI
// keys: no call here makes one.
#pragma once

#include "platform/WinTypes.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;

#define PROV_RSA_FULL 1
#define CRYPT_VERIFYCONTEXT 0xF0000000u

// Only CRYPT_VERIFYCONTEXT contexts exist (no key containers here): other
// flags or a container name fail with ERROR_NOT_SUPPORTED.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName,
                          DWORD providerType, DWORD flags);
// Fills the buffer from the kernel's random pool (blocks only until the pool
// is first initialised, early at boot).
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// No key exists to destroy: FALSE with ERROR_INVALID_HANDLE for any value.
BOOL CryptDestroyKey(HCRYPTKEY key);
