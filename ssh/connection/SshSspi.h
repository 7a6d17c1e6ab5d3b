// Helpers over the security packages that the GSSAPI parts of the SSH client
// share: which packages exist (probed once per process), whether Kerberos
// can start a context for a server, a guard for package-allocated buffers
// and the reset of a context record.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "ssh/messages/QtSspiResult.h"

namespace SecurityStatus {

// Returns a buffer that the security package allocated.
class AutoFreeContextBuffer {
 public:
  explicit AutoFreeContextBuffer(void* p = nullptr) : m_p(p) {}
  virtual ~AutoFreeContextBuffer() {
    if (m_p) FreeContextBuffer(m_p);
  }
  AutoFreeContextBuffer(const AutoFreeContextBuffer&) = delete;
  AutoFreeContextBuffer& operator=(const AutoFreeContextBuffer&) = delete;

 private:
  void* m_p;
};

}  // namespace SecurityStatus

enum : uint32_t {
  kSspiProbed = 0x1,
  kSspiKerberos = 0x2,
  kSspiNtlm = 0x4,
};

// Fills the process-wide package flags on the first call.
void ProbeSecurityPackages();
// The flags (probing first when needed).
uint32_t SecurityPackageFlags();
bool SspiKerberosPackageAvailable();
bool SspiNtlmPackageAvailable();
// Lets a test probe again (0 = not probed).
void SetSecurityPackageFlagsForTest(uint32_t flags);

// Returns normally when Kerberos can start a context for the target ("service/host"
// or "service/host@REALM"); throws WinApiError with the failing call and its status.
void SspiKerberosAvailable(SeqPtr<WCHAR> targetName);

void ResetContext(SspiContextRecord& record);
