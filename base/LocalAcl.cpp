/*
 * Grows an ACL in place of a fixed-size one: each Add method first calls Reserve, which creates
 * the block on first use or moves the entries to a larger one, and then lets the system call
 * append the entry. The descriptor half works the other way round: Init must run first, and the
 * setters then fill in the block it made.
 */
#include "base/LocalAcl.h"

#include <cstring>

#include "base/WException.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"

namespace {
constexpr uint32_t kMaxAcl = 0xFFFF;

[[noreturn]] void Throw(SeqPtr<WCHAR> op) { throw WinApiError(op, GetLastError()); }
}  // namespace

void LocalAcl::Init(uint32_t bytes) {
  // Only the low 16 bits count, because an ACL's own size field is 16 bits wide. Reserve caps its
  // request before calling here.
  uint16_t size = static_cast<uint16_t>(bytes);
  m_acl.Free();
  if (size < 8) size = 8;
  HLOCAL p = LocalAlloc(LMEM_FIXED, size);
  if (!p) Throw(u"LocalAlloc()");
  // Ownership is recorded only once the allocation has succeeded. The old list is already gone by
  // then, so a failure here does not bring it back.
  m_acl.owns_ = 1;
  m_acl.p_ = p;
  // The block's size is the requested one (the local heap here reports no
  // larger usable size).
  ACL h{ACL_REVISION, 0, size, 0, 0};
  std::memcpy(p, &h, sizeof h);
}

void LocalAcl::Reserve(uint32_t needed) {
  if (!m_acl.Get()) {
    uint32_t n = needed + 8;
    Init(n > kMaxAcl ? kMaxAcl : n);
    return;
  }
  ACL_SIZE_INFORMATION si{};
  if (!GetAclInformation(Get(), &si, sizeof si, AclSizeInformation)) Throw(u"GetAclInformation()");
  if (si.AclBytesFree >= needed) return;
  // Example with a 28-byte SID: the first add asks for 40 and gets a 48-byte list. Its entry takes
  // 36, so 44 are in use and 4 free; the second add doubles 48 to 96, which covers 44 + 40.
  uint64_t total = uint64_t(si.AclBytesInUse) + si.AclBytesFree;
  uint64_t want = 2 * total;
  if (want < uint64_t(si.AclBytesInUse) + needed) want = uint64_t(si.AclBytesInUse) + needed;
  // At the cap the room may still be too small. Reserve then returns normally and the system's add
  // call reports the failure.
  if (want > kMaxAcl) want = kMaxAcl;
  HLOCAL p = LocalAlloc(LMEM_FIXED, want);
  if (!p) Throw(u"LocalAlloc()");
  // The copied header still holds the old size, so AclSize must be updated below or the new room
  // would go unnoticed. Copying comes before Free, as the source is the old block.
  std::memcpy(p, m_acl.Get(), si.AclBytesInUse);
  m_acl.Free();
  m_acl.owns_ = 1;
  m_acl.p_ = p;
  static_cast<ACL*>(p)->AclSize = static_cast<WORD>(want);
}

void LocalAcl::AddAllowed(uint32_t flags, ACCESS_MASK mask, PSID sid) {
  Reserve(GetLengthSid(sid) + 12);
  if (!AddAccessAllowedAceEx(Get(), ACL_REVISION, flags, mask, sid)) Throw(u"AddAccessAllowedAceEx()");
}

void LocalAcl::AddDenied(uint32_t flags, ACCESS_MASK mask, PSID sid) {
  Reserve(GetLengthSid(sid) + 12);
  if (!AddAccessDeniedAceEx(Get(), ACL_REVISION, flags, mask, sid)) Throw(u"AddAccessDeniedAceEx()");
}

void LocalAcl::AddAudit(uint32_t flags, ACCESS_MASK mask, PSID sid, bool success, bool failure) {
  Reserve(GetLengthSid(sid) + 12);
  if (!AddAuditAccessAceEx(Get(), ACL_REVISION, flags, mask, sid, success, failure))
    Throw(u"AddAuditAccessAceEx()");
}

void LocalSecDescr::Init() {
  m_sd.Free();
  HLOCAL p = LocalAlloc(LMEM_ZEROINIT, 40);
  if (!p) Throw(u"SecurityDescriptor: LocalAlloc()");
  m_sd.owns_ = 1;
  m_sd.p_ = p;
  if (!InitializeSecurityDescriptor(p, SECURITY_DESCRIPTOR_REVISION)) {
    // Saved before Free, which could overwrite the thread's last error.
    DWORD code = GetLastError();
    m_sd.Free();
    throw WinApiError(u"InitializeSecurityDescriptor()", code);
  }
}

void LocalSecDescr::SetOwner(PSID sid, bool defaulted) {
  if (!SetSecurityDescriptorOwner(Get(), sid, defaulted)) Throw(u"SetSecurityDescriptorOwner()");
}

void LocalSecDescr::SetGroup(PSID sid, bool defaulted) {
  if (!SetSecurityDescriptorGroup(Get(), sid, defaulted)) Throw(u"SetSecurityDescriptorGroup()");
}

// The descriptor refers to the ACL and does not copy it, so the ACL must outlive it. With present
// set, a null acl grants everyone full access, unlike an empty list, which grants none.
void LocalSecDescr::SetDacl(bool present, PACL acl, bool defaulted) {
  if (!SetSecurityDescriptorDacl(Get(), present, acl, defaulted)) Throw(u"SetSecurityDescriptorDacl()");
}

void LocalSecDescr::SetSacl(bool present, PACL acl, bool defaulted) {
  if (!SetSecurityDescriptorSacl(Get(), present, acl, defaulted)) Throw(u"SetSecurityDescriptorSacl()");
}

void LocalSecDescr::SetControl(SECURITY_DESCRIPTOR_CONTROL interest, SECURITY_DESCRIPTOR_CONTROL bits) {
  if (!SetSecurityDescriptorControl(Get(), interest, bits)) Throw(u"SetSecurityDescriptorControl()");
}

void MakeSecurityAttributes(SECURITY_ATTRIBUTES& sa, PSECURITY_DESCRIPTOR sd, bool inherit) {
  sa.nLength = 24;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = inherit ? TRUE : FALSE;
}

void FreeLocalMem(LocalMemPtr& p) { p.Free(); }

void FreeLocalMemKeep(HLOCAL p) {
  if (p) LocalFree(p);
}
