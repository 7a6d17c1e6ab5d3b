// The security of kernel objects under the Windows names (GetSecurityInfo).
//
// Nothing here keeps a security descriptor per object; descriptors are made
// on request:
// - a file (SE_FILE_OBJECT, a handle open on it): from its owner, group and
//   mode bits (FileSecurity.h says how);
// - the current thread (SE_KERNEL_OBJECT, GetCurrentThread()): a thread of
//   this system belongs to the process's user, so owner S-1-22-1-<euid>,
//   group S-1-22-2-<egid>, and a DACL that grants the owner every thread
//   right.
// Other handles and object types: ERROR_NOT_SUPPORTED. There is no SACL:
// asking for one fails with ERROR_PRIVILEGE_NOT_HELD.
#pragma once

#include "platform/Security.h"
#include "platform/WinTypes.h"

typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001
#define GROUP_SECURITY_INFORMATION 0x00000002
#define DACL_SECURITY_INFORMATION 0x00000004
#define SACL_SECURITY_INFORMATION 0x00000008

#define THREAD_ALL_ACCESS 0x001FFFFF

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
};

// The pseudo-handle of the calling thread (-2), valid only for the calls
// that say they take it.
#define CURRENT_THREAD_PSEUDO_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)))
HANDLE GetCurrentThread();

// The parts of the object's descriptor that `info` asks for, in one
// self-relative descriptor allocated with LocalAlloc (*descriptor; the
// caller frees it with LocalFree); owner, group and dacl, where not null,
// point into it. Returns a Win32 error code (0 on success), as the Windows
// function does, not the last error. Without `descriptor` the parts cannot
// be returned (they point into it): only the answer code is given.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
