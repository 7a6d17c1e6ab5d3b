#include "platform/MemoryProtection.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <mutex>

#include "platform/LastError.h"

namespace {

struct KeyPage {
  unsigned char* key = nullptr;  // 32 bytes at the start of the page
  DWORD error = 0;
};

// Made once; the page is never freed (it lives as long as the process).
KeyPage& ProcessKey() {
  static KeyPage page;
  static std::once_flag once;
  std::call_once(once, [] {
    long size = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      page.error = Win32FromErrno(errno);
      return;
    }
    // Out of core dumps and out of swap. A refused lock (RLIMIT_MEMLOCK)
    // still leaves the key out of dumps.
    if (madvise(p, static_cast<size_t>(size), MADV_DONTDUMP) != 0) {
      page.error = Win32FromErrno(errno);
      munmap(p, static_cast<size_t>(size));
      return;
    }
    mlock(p, static_cast<size_t>(size));
    auto* k = static_cast<unsigned char*>(p);
    size_t got = 0;
    while (got < 32) {
      ssize_t n = getrandom(k + got, 32 - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        page.error = Win32FromErrno(errno);
        return;
      }
      got += static_cast<size_t>(n);
    }
    page.key = k;
  });
  return page;
}

BOOL Transform(LPVOID data, DWORD bytes, DWORD flags, bool encrypt) {
  if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS) {
    SetLastError(flags > CRYPTPROTECTMEMORY_SAME_LOGON ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (bytes % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0 || (bytes && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KeyPage& kp = ProcessKey();
  if (!kp.key) {
    SetLastError(kp.error ? kp.error : ERROR_INTERNAL_ERROR);
    return FALSE;
  }
  if (!bytes) return TRUE;
  const unsigned char iv[16] = {};
  auto* p = static_cast<CryptoPP::byte*>(data);
  // The expanded key lives in a zeroed-on-destruction block of the mode
  // object for the length of the call.
  if (encrypt) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption e(kp.key, 32, iv);
    e.ProcessData(p, p, bytes);
  } else {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption d(kp.key, 32, iv);
    d.ProcessData(p, p, bytes);
  }
  return TRUE;
}

}  // namespace

BOOL CryptProtectMemory(LPVOID data, DWORD bytes, DWORD flags) { return Transform(data, bytes, flags, true); }

BOOL CryptUnprotectMemory(LPVOID data, DWORD bytes, DWORD flags) { return Transform(data, bytes, flags, false); }
