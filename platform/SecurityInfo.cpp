#include "platform/SecurityInfo.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/LocalMem.h"

namespace {

// A SID S-1-22-<kind>-<id>: revision, two sub-authorities, authority 22.
std::vector<BYTE> UnixSid(DWORD kind, DWORD id) {
  std::vector<BYTE> sid(8 + 2 * 4, 0);
  sid[0] = SID_REVISION;
  sid[1] = 2;
  sid[7] = 22;
  std::memcpy(&sid[8], &kind, 4);
  std::memcpy(&sid[12], &id, 4);
  return sid;
}

void Put(std::vector<BYTE>& out, const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  out.insert(out.end(), b, b + n);
}

// The self-relative header: revision, padding, control, then the offsets
// of owner, group, SACL and DACL (0 for none).
struct RelativeHeader {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(RelativeHeader) == 20);

}  // namespace

HANDLE GetCurrentThread() { return CURRENT_THREAD_PSEUDO_HANDLE; }

DWORD plat::KernelObjectSecurityInfo(HANDLE handle, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                                     PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (handle != CURRENT_THREAD_PSEUDO_HANDLE) return ERROR_NOT_SUPPORTED;
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  // The parts point into the descriptor, so it must be taken.
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  if (sacl) *sacl = nullptr;
  const std::vector<BYTE> ownerSid = UnixSid(1, static_cast<DWORD>(geteuid()));
  const std::vector<BYTE> groupSid = UnixSid(2, static_cast<DWORD>(getegid()));

  std::vector<BYTE> sd(sizeof(RelativeHeader), 0);
  RelativeHeader h{SECURITY_DESCRIPTOR_REVISION, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
  if (info & OWNER_SECURITY_INFORMATION) {
    h.Owner = static_cast<DWORD>(sd.size());
    Put(sd, ownerSid.data(), ownerSid.size());
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    h.Group = static_cast<DWORD>(sd.size());
    Put(sd, groupSid.data(), groupSid.size());
  }
  if (info & DACL_SECURITY_INFORMATION) {
    h.Control |= SE_DACL_PRESENT;
    h.Dacl = static_cast<DWORD>(sd.size());
    const WORD aceSize = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + ownerSid.size());
    const ACL acl{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL) + aceSize), 1, 0};
    const ACE_HEADER ace{ACCESS_ALLOWED_ACE_TYPE, 0, aceSize};
    const ACCESS_MASK mask = THREAD_ALL_ACCESS;
    Put(sd, &acl, sizeof acl);
    Put(sd, &ace, sizeof ace);
    Put(sd, &mask, sizeof mask);
    Put(sd, ownerSid.data(), ownerSid.size());
  }
  std::memcpy(sd.data(), &h, sizeof h);

  BYTE* block = static_cast<BYTE*>(LocalAlloc(0, sd.size()));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, sd.data(), sd.size());
  if (owner) *owner = h.Owner ? block + h.Owner : nullptr;
  if (group) *group = h.Group ? block + h.Group : nullptr;
  if (dacl) *dacl = h.Dacl ? reinterpret_cast<PACL>(block + h.Dacl) : nullptr;
  *descriptor = block;
  return ERROR_SUCCESS;
}
