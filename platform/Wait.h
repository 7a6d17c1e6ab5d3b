// Waits on handles: events, threads (signalled when they end) and, through
// their events, overlapped operations.
//
// Wait-any is one poll() over every object that is not signalled yet, with
// no limit on the number of handles. The objects are looked at in array
// order, so the lowest signalled index wins (WAIT_OBJECT_0 + i).
//
// A zero time-out is a probe: it answers from the objects' state alone
// without a system call and never takes an auto-reset event's signal. Any
// other wait that returns an auto-reset event takes its signal, so one
// SetEvent wakes exactly one such waiter.
//
// Mutex handles (Mutex.h) are not waitable objects here: a wait that names
// one fails with ERROR_INVALID_HANDLE. The system takes its named mutex
// only on systems without registry transactions, which this one is not, so
// nothing waits on one. Nothing can therefore be abandoned, and no APCs or
// completion routines exist: WAIT_ABANDONED_0 and WAIT_IO_COMPLETION are
// never returned; the alertable flag is accepted and has no effect.
#pragma once

#include "platform/WinTypes.h"

#define MAXIMUM_WAIT_OBJECTS 64

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// Wait-all (waitAll TRUE) is not offered: nothing in the system asks for it;
// it fails with ERROR_NOT_SUPPORTED. A count of 0 fails with
// ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL alertable);

void Sleep(DWORD milliseconds);
// Always 0: there are no APCs to end the sleep early.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
