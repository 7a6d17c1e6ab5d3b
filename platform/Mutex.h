// Named mutexes over lock files.
//
// Lock files live in the user's runtime folder "mutex" (RuntimeFolder.h:
// private to the user, mode 0700, checked before use); the setting
// KRO_MUTEX_DIR names another folder, which must be private as well. Both
// "Local\X" (or a name without prefix) and "Global\X" names live there, told
// apart by the file's prefix: a named mutex reaches the processes of one
// user (a folder shared between users would let any of them plant or hold
// the files). Lock files open with O_NOFOLLOW and mode 0600. The file name is the name's UTF-16 units in hexadecimal, so no name can reach
// outside the folder.
//
// The mutex exists while some handle to it is open, in any process: each
// handle holds a shared lock on the file's first byte. Ownership is an
// exclusive lock on its second byte, held by the owning handle; the owning
// thread may take it again (it counts). A process that ends releases its
// locks, so a mutex is never left owned by a dead process; such a release is
// not reported as abandoned.
//
// Waiting for a mutex that another holder owns goes through the waits of
// the handle layer, which do not know mutex objects yet: a wait on a mutex
// handle fails there. Unnamed mutexes are process-local objects.
#pragma once

#include "platform/Event.h"  // SECURITY_ATTRIBUTES
#include "platform/WinTypes.h"

// Sets ERROR_ALREADY_EXISTS (and does not take ownership) when the named
// mutex existed; otherwise the last error is 0. Null on failure.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

namespace plat {
// Takes the mutex when nobody owns it (or the calling thread does already);
// false when another holder owns it. For the handle layer's waits.
bool TryAcquireMutex(HANDLE mutex, DWORD* error);
}  // namespace plat
