// Named mutexes over lock files.
//
// Lock files live in the user's runtime folder "mutex" (RuntimeFolder.h:
// private to the user, mode 0700, checked before use); the setting
// KRO_MUTEX_DIR names another folder, which must be private as well. Both
// "Local\X" (or a name without prefix) and "Global\X" names live there, told
// apart by the file's prefix: a named mutex reaches the processes of one
// user (a folder shared between users would let any of them plant or hold
// the files). Lock files open with O_NOFOLLOW and mode 0600. The file name
// is the name's UTF-16 units in hexadecimal, or, for names of more than 63
// units (which would not fit a file name so), "s" and the SHA-256 of the
// units; either way no name can reach outside the folder.
//
// The mutex exists while some handle to it is open, in any process: each
// handle holds a shared lock on the file's first byte. Ownership is an
// exclusive lock on its second byte, held by the owning handle; the owning
// thread may take it again (it counts). While owned, the file's second byte
// holds 1; ReleaseMutex writes 0 before it lets go. An owner that ends
// without releasing (its thread ends, or its process, whose locks the
// system drops) leaves the 1 behind, and the next wait that takes the mutex
// returns WAIT_ABANDONED_0 + index: it owns the mutex, and the state the
// mutex guarded may be half changed. Unnamed mutexes are process-local
// objects with the same rules.
//
// Waits (Wait.h) take a mutex that is free or owned by the calling thread.
// Another process's release cannot wake a sleeping wait, so a wait that
// includes a mutex looks again every few milliseconds.
#pragma once

#include "platform/Event.h"  // SECURITY_ATTRIBUTES
#include "platform/WinTypes.h"

#include <memory>

// Sets ERROR_ALREADY_EXISTS (and does not take ownership) when the named
// mutex existed; otherwise the last error is 0. Null on failure.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

namespace plat {

class KernelObject;

enum class MutexTake { Busy, Taken, Abandoned, Failed };
// Takes a mutex object for a wait: Busy when another holder owns it, Failed
// with *error when the lock file cannot be used.
MutexTake TryTakeMutex(const std::shared_ptr<KernelObject>& mutex, DWORD* error);

// Gives back what the TryTakeMutex of the calling thread that answered
// `taken` (Taken or Abandoned) took, leaving the mutex as that call found
// it (an abandoned one stays abandoned).
void UntakeMutex(const std::shared_ptr<KernelObject>& mutex, MutexTake taken);

// Takes the mutex when nobody owns it (or the calling thread does already);
// false when another holder owns it. For the handle layer's waits.
bool TryAcquireMutex(HANDLE mutex, DWORD* error);
}  // namespace plat
