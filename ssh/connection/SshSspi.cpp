/*
 * Finds out which of the Kerberos and NTLM security packages Windows offers, and whether Kerberos
 * can begin a context for a given server. The package answer is kept in one process-wide atomic
 * word, filled on the first query and read by the availability functions. The per-server check
 * uses no cache: each call acquires credentials, runs the first handshake step and discards the
 * token.
 */
#include "ssh/connection/SshSspi.h"

#include <atomic>
#include <cstring>

#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

namespace {

// Written once; a concurrent first probe computes the same value twice.
std::atomic<uint32_t> g_packages{0};

}  // namespace

// The probed bit is stored even when neither package is found, so zero can only mean "not probed"
// and the enumeration is not repeated. With both packages the word is 0x1 | 0x2 | 0x4 = 0x7.
void ProbeSecurityPackages() {
  if (g_packages.load(std::memory_order_acquire) != 0) return;
  uint32_t flags = kSspiProbed;
  ULONG count = 0;
  PSecPkgInfoA infos = nullptr;
  if (EnumerateSecurityPackagesA(&count, &infos) == SEC_E_OK) {
    SecurityStatus::AutoFreeContextBuffer release(infos);
    for (ULONG i = 0; i < count; ++i) {
      if (std::strcmp(infos[i].Name, "Kerberos") == 0)
        flags |= kSspiKerberos;
      else if (std::strcmp(infos[i].Name, "NTLM") == 0)
        flags |= kSspiNtlm;
    }
  } else {
    // When the list cannot be had, each package is asked for by name instead.
    PSecPkgInfoA info = nullptr;
    if (QuerySecurityPackageInfoA("Kerberos", &info) == SEC_E_OK) {
      flags |= kSspiKerberos;
      FreeContextBuffer(info);
    }
    info = nullptr;
    if (QuerySecurityPackageInfoA("NTLM", &info) == SEC_E_OK) {
      flags |= kSspiNtlm;
      FreeContextBuffer(info);
    }
  }
  g_packages.store(flags, std::memory_order_release);
}

uint32_t SecurityPackageFlags() {
  ProbeSecurityPackages();
  return g_packages.load(std::memory_order_acquire);
}

bool SspiKerberosPackageAvailable() { return (SecurityPackageFlags() & kSspiKerberos) != 0; }
bool SspiNtlmPackageAvailable() { return (SecurityPackageFlags() & kSspiNtlm) != 0; }

void SetSecurityPackageFlagsForTest(uint32_t flags) { g_packages.store(flags, std::memory_order_release); }

void SspiKerberosAvailable(SeqPtr<WCHAR> targetName) {
  CredHandle cred;
  TimeStamp expiry;
  SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, u"Kerberos", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                 nullptr, &cred, &expiry);
  if (st != SEC_E_OK) throw WinApiError(u"AcquireCredentialsHandle()", static_cast<DWORD>(st));
  // The target as a terminated text; an empty target passes an empty text.
  const basic_ncstring<WCHAR> target(targetName);
  datavect<unsigned char> token;
  token.resize(0x10000);
  SecBuffer out = {0x10000, SECBUFFER_TOKEN, token.p_};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
  // All ones marks "no context", so the deletion below runs only if the call filled in the handle.
  CtxtHandle ctx = {~ULONG_PTR(0), ~ULONG_PTR(0)};
  ULONG attrs = 0;
  st = InitializeSecurityContextW(&cred, nullptr, target.data(), ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY |
                                                                     ISC_REQ_INTEGRITY,
                                  0, SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &outDesc, &attrs, &expiry);
  // Both handles are released before the status is examined, so the throw below leaves neither
  // behind.
  if (ctx.dwLower != ~ULONG_PTR(0) && ctx.dwUpper != ~ULONG_PTR(0)) DeleteSecurityContext(&ctx);
  FreeCredentialsHandle(&cred);
  // With mutual authentication the first step normally ends in "continue needed", because the
  // server's answer is still due; that already proves a ticket was obtained.
  if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED)
    throw WinApiError(u"InitializeSecurityContext()", static_cast<DWORD>(st));
}

void ResetContext(SspiContextRecord& record) { record.Reset(); }
