/*
 * Interposes two libcrypto functions with failures that fire once. Arming a call clears its used
 * mark; the next interposed call of that kind swaps the arming out, sets the mark and returns 0
 * without reaching libcrypto. Asking for the mark also disarms, so an unused failure can't hit a
 * later test.
 */
#include "tests/xe/LibcryptoFaults.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

// Indexed by LibcryptoCall: a third enumerator needs longer arrays.
std::atomic<int> g_armed[2];
std::atomic<bool> g_used[2];

// libcrypto's own definition. Whoever calls one of these has libcrypto
// loaded already (the module or libcrypto itself).
void* Real(const char* name) {
  // RTLD_NOLOAD only finds a copy already loaded. The lookup goes through that library's handle
  // because a default lookup would find this executable's wrapper first and recurse.
  void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  void* fn = lib ? dlsym(lib, name) : nullptr;
  if (!fn) std::abort();
  return fn;
}

bool TakeFailure(LibcryptoCall call) {
  int i = static_cast<int>(call);
  if (g_armed[i].exchange(0) == 0) return false;
  g_used[i] = true;
  return true;
}

}  // namespace

void FailNextLibcryptoCall(LibcryptoCall call) {
  g_used[static_cast<int>(call)] = false;
  g_armed[static_cast<int>(call)] = 1;
}

bool ArmedFailureWasUsed(LibcryptoCall call) {
  g_armed[static_cast<int>(call)] = 0;
  return g_used[static_cast<int>(call)].exchange(false);
}

extern "C" {

__attribute__((visibility("default"))) int EVP_MAC_final(void* ctx, unsigned char* out, size_t* outl,
                                                         size_t outsize) {
  using Fn = int (*)(void*, unsigned char*, size_t*, size_t);
  static Fn real = reinterpret_cast<Fn>(Real("EVP_MAC_final"));
  if (TakeFailure(LibcryptoCall::MacFinal)) return 0;
  return real(ctx, out, outl, outsize);
}

__attribute__((visibility("default"))) int EVP_CIPHER_CTX_ctrl(void* ctx, int type, int arg, void* ptr) {
  using Fn = int (*)(void*, int, int, void*);
  static Fn real = reinterpret_cast<Fn>(Real("EVP_CIPHER_CTX_ctrl"));
  if (TakeFailure(LibcryptoCall::CipherCtxCtrl)) return 0;
  return real(ctx, type, arg, ptr);
}

}  // extern "C"
