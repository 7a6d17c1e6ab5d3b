// Access-control lists and security descriptors built in LocalAlloc blocks.
// Every failing call throws WinApiError with the call's name.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "platform/Security.h"

class LocalAcl {
 public:
  LocalMemPtr m_acl;

  PACL Get() const { return m_acl.As<ACL>(); }

  // Frees the old block and makes an empty ACL of at least 8 bytes (the
  // size is taken as 16 bits).
  void Init(uint32_t bytes);
  // Makes room for that many more bytes; never beyond 0xFFFF in all.
  void Reserve(uint32_t needed);
  void AddAllowed(uint32_t aceFlags, ACCESS_MASK mask, PSID sid);
  void AddDenied(uint32_t aceFlags, ACCESS_MASK mask, PSID sid);
  void AddAudit(uint32_t aceFlags, ACCESS_MASK mask, PSID sid, bool auditSuccess, bool auditFailure);
};

class LocalSecDescr {
 public:
  LocalMemPtr m_sd;

  PSECURITY_DESCRIPTOR Get() const { return m_sd.Get(); }

  void Init();
  void SetOwner(PSID sid, bool defaulted);
  void SetGroup(PSID sid, bool defaulted);
  void SetDacl(bool present, PACL acl, bool defaulted);
  void SetSacl(bool present, PACL acl, bool defaulted);
  void SetControl(SECURITY_DESCRIPTOR_CONTROL bitsOfInterest, SECURITY_DESCRIPTOR_CONTROL bits);
};

void MakeSecurityAttributes(SECURITY_ATTRIBUTES& sa, PSECURITY_DESCRIPTOR sd, bool inherit);

// The two clean-ups of a LocalAlloc block held in a plain pointer: the first
// forwards to LocalMemPtr::Free; the second frees a non-null block and
// leaves the variable unchanged.
void FreeLocalMem(LocalMemPtr& p);
void FreeLocalMemKeep(HLOCAL p);
