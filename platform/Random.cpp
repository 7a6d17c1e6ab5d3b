/*
 * Hands out one constant as the provider handle and fills buffers from getrandom(). A context
 * holds no state, so acquiring and releasing only check their arguments.
 */
#include "platform/Random.h"

#include "platform/LastError.h"

#include <sys/random.h>

#include <cerrno>

namespace {
// The one provider value handed out; contexts hold nothing.
constexpr HCRYPTPROV kProvider = 0x52414E44;  // "RAND"
}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR, DWORD,
                          DWORD flags) {
  if (!provider) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags != CRYPT_VERIFYCONTEXT || (container && *container)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *provider = kProvider;
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (provider != kProvider) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD done = 0;
  // getrandom may return fewer bytes than asked for: after 256 of 1000 the next round asks for the
  // other 744. A call interrupted by a signal is repeated, and a length of 0 succeeds without
  // touching the buffer.
  while (done < length) {
    const ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (provider != kProvider || flags != 0) {
    SetLastError(provider != kProvider ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
