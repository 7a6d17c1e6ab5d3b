/*
 * Shares one CryptoAPI provider handle through process-wide atomics: a count of uses decides when
 * Init opens it and when Release closes it. Both change that state under the spin flag, while
 * GenRandom only reads it, so a caller must keep its use until GenRandom returns. An object wraps
 * one such use from constructor to destructor.
 */
#include "base/RandomSource.h"

#include <atomic>

#include "base/ErrorText.h"
#include "base/WException.h"
#include "platform/LastError.h"
#include "platform/Random.h"
#include "platform/Sync.h"

namespace {

std::atomic<int32_t> g_spin{0};
std::atomic<uint32_t> g_uses{0};
std::atomic<HCRYPTPROV> g_provider{0};

class SpinGuard {
 public:
  // Not re-entrant: a second guard on the same thread would wait forever.
  SpinGuard() {
    while (g_spin.exchange(1, std::memory_order_acquire) != 0) SwitchToThread();
  }
  ~SpinGuard() { g_spin.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

void AddFailure(OpCx& messages, const WCHAR* prefix, DWORD code) {
  basic_ncstring<WCHAR> text(prefix);
  text += FormatErrorText(2, code);
  messages.Add(text.AsSeq());
}

}  // namespace

bool NoCrtRandom::Init(OpCx* messages, DWORD* errorCode) {
  SpinGuard spin;
  if (g_uses.load(std::memory_order_acquire) > 0) {
    g_uses.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  HCRYPTPROV provider = 0;
  if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    // The handle is stored before the count rises, so a thread that sees a nonzero count also
    // finds the open provider.
    g_provider.store(provider, std::memory_order_release);
    g_uses.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  const DWORD code = GetLastError();
  if (errorCode) *errorCode = code;
  if (messages) AddFailure(*messages, u"NoCrtRandom::Init: CryptAcquireContext() failed: ", code);
  return false;
}

bool NoCrtRandom::GenRandom(void* buffer, uint32_t length, OpCx& messages) {
  if (g_uses.load(std::memory_order_acquire) == 0) {
    messages.Add(u"NoCrtRandom::GenRandom: not initialized");
    return false;
  }
  if (CryptGenRandom(g_provider.load(std::memory_order_acquire), length, static_cast<BYTE*>(buffer))) return true;
  AddFailure(messages, u"NoCrtRandom::GenRandom: CryptGenRandom() failed: ", GetLastError());
  return false;
}

void NoCrtRandom::Release() {
  SpinGuard spin;
  // A surplus release is ignored; otherwise the count would wrap from 0 to 0xFFFFFFFF.
  if (g_uses.load(std::memory_order_acquire) == 0) return;
  if (g_uses.fetch_sub(1, std::memory_order_acq_rel) == 1)
    CryptReleaseContext(g_provider.exchange(0, std::memory_order_acq_rel), 0);
}

uint32_t NoCrtRandom::UseCount() { return g_uses.load(std::memory_order_acquire); }

NoCrtRandom::NoCrtRandom(int throwFlag) {
  if (Init(&m_messages, &m_error)) {
    m_error = 0;
    return;
  }
  // The destructor returns a use only when m_error is 0, so a failed Init must leave a nonzero
  // code.
  if (m_error == 0) m_error = 1;
  if (throwFlag == 1) throw OpEx(u"Failed to initialize random generator, call stack:", m_messages);
}

NoCrtRandom::~NoCrtRandom() {
  if (m_error == 0) Release();
}
