// Waits on any number of handles, and the throwing wrappers of the wait
// functions.
//
// WaitForManyObjects waits until one of `count` handles is signalled (wait
// any, never alertable) or the time-out elapses. Up to 64 handles it is
// exactly WaitForMultipleObjectsEx. Above that the handles are spread over
// group waits of 63 handles each that run on NoCrtThreadPool threads, while
// the calling thread waits on the last 1 to 63 handles itself; every wait
// array starts with a stop event of the call that releases the other waits
// once one has finished.
//
// Results above 64 handles: WAIT_TIMEOUT, WAIT_FAILED (last error set to the
// cause), or a value in WAIT_OBJECT_0 + 1 ... WAIT_OBJECT_0 + 63 (or the
// WAIT_ABANDONED_0 range) that counts within the wait array of the wait that
// finished (element 0 being the stop event). Since a plain return value
// cannot name an index beyond 127 without running into the abandoned range,
// the index in the caller's array is handed out separately through
// `signaledIndex` (for every result that names a handle, at any count).
//
// A time-out of 0 is a probe: it looks at the handles on the calling
// thread, 63 at a time, and starts no group wait; like every wait it takes
// the signal of the handle it reports, and only that one.
//
// Exactly one party reports: the first wait that ends with a handle (or a
// failure) claims the result. A wait that took a handle's signal after
// another one already claimed the result puts the signal back (an
// auto-reset event is set again, a mutex released), so no wake-up is lost. The call returns only after all of
// its group waits have let go of the caller's handles: the caller may close
// them at once.
#pragma once

#include "platform/WinTypes.h"

// No index: the result names no handle.
constexpr DWORD kNoWaitIndex = 0xFFFFFFFFu;

DWORD WaitForManyObjects(DWORD count, const HANDLE* handles, DWORD timeout,
                         DWORD* signaledIndex = nullptr);

// WaitForSingleObject: WAIT_OBJECT_0, WAIT_ABANDONED and WAIT_TIMEOUT come
// back unchanged; WAIT_FAILED throws WinApiError "WaitForSingleObject()";
// anything else WStrException "WaitForSingleObject() returned unexpected
// result 0x" and the value in 8 upper-case hexadecimal digits.
DWORD WaitForSingleObjectT(HANDLE handle, DWORD milliseconds);

// WaitForSingleObjectT with time-out 0: true for WAIT_OBJECT_0 and
// WAIT_ABANDONED, false for WAIT_TIMEOUT. Like any successful wait it takes
// the signal of an auto-reset event.
bool IsSignaledT(HANDLE handle);

// WaitForSingleObjectT with INFINITE: WAIT_OBJECT_0 or WAIT_ABANDONED.
DWORD WaitUntilSignaledT(HANDLE handle);

// WaitForMultipleObjects with the checks of WaitForSingleObjectT, operation
// "WaitForMultipleObjects()".
DWORD WaitForMultipleObjectsT(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

// A manual-reset, unsignalled, unnamed event; WinApiError "CreateEvent()".
HANDLE CreateManualResetEventOrThrow();

// SetEvent / ResetEvent; WinApiError "SetEvent()" / "ResetEvent()" when the
// call fails.
void SetEventOrThrow(HANDLE event);
void ResetEventOrThrow(HANDLE event);
