// The security of kernel objects (GetSecurityInfo with SE_KERNEL_OBJECT,
// platform/FileSecurity.h).
//
// Nothing here keeps a security descriptor per object: a thread of this
// system belongs to the process's user. So the descriptor of the current
// thread is made on request: owner S-1-22-1-<euid>, group S-1-22-2-<egid>,
// and a DACL that grants the owner every thread right. Other handles:
// ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/FileSecurity.h"
#include "platform/WinTypes.h"

#define THREAD_ALL_ACCESS 0x001FFFFF

// The pseudo-handle of the calling thread (-2), valid only for the calls
// that say they take it.
#define CURRENT_THREAD_PSEUDO_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)))
HANDLE GetCurrentThread();

namespace plat {

// GetSecurityInfo for SE_KERNEL_OBJECT: the parts that `info` asks for in
// one self-relative descriptor allocated with LocalAlloc (*descriptor, which
// must be given: ERROR_INVALID_PARAMETER; the caller frees it with
// LocalFree); owner, group and dacl, where not null, point into it. A SACL
// is not supported (ERROR_PRIVILEGE_NOT_HELD, the privilege is never held).
DWORD KernelObjectSecurityInfo(HANDLE handle, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl,
                               PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

}  // namespace plat
