// Waits on handles: events, threads (signalled when they end) and, through
// their events, overlapped operations.
//
// Wait-any is one poll() over every object that is not signalled yet, with
// no limit on the number of handles. The objects are looked at in array
// order, so the lowest signalled index wins (WAIT_OBJECT_0 + i).
//
// Every wait that returns an object takes its signal, zero-time or not, as
// Windows does: an auto-reset event goes back to unsignalled (one SetEvent
// satisfies one wait) and a mutex becomes owned by the calling thread. A
// zero time-out answers from the objects' state alone, without a system
// call: an overlapped operation that could finish now is not tried by it
// (blocking waits and GetOverlappedResult drive pending operations, and so
// does plat::AdvancePendingIo, which the component controller calls when
// its graph has stayed busy for a while without a wait).
//
// Mutexes (Mutex.h) are waitable: a wait takes one that is free or that the
// calling thread owns. One whose owner ended without releasing it is taken
// with WAIT_ABANDONED_0 + index. No APCs or completion routines exist:
// WAIT_IO_COMPLETION is never returned; the alertable flag is accepted and
// has no effect.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#define MAXIMUM_WAIT_OBJECTS 64

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// Wait-all (waitAll TRUE) returns once every object is signalled at one
// moment, and takes them all together (auto-reset events reset, mutexes
// owned) or none: WAIT_OBJECT_0, or WAIT_ABANDONED_0 + the index of the
// first abandoned mutex among them (owned like the others). The same object
// twice fails with ERROR_INVALID_PARAMETER; a PulseEvent does not release
// a wait-all. A count of 0 fails with ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL alertable);

void Sleep(DWORD milliseconds);

namespace plat {
// Drives the pending overlapped operations whose events the handles name:
// one poll() with a zero time-out over their descriptors, and those that are
// ready go as far as they can (finishing signals their events). No system
// call when nothing is pending. True when some operation finished. Handles
// that name no event, or none at all, are passed over.
bool AdvancePendingIo(const HANDLE* handles, size_t count);

// A zero-time wait-any, as WaitForMultipleObjects(count, handles, FALSE, 0);
// *eventsOnly tells whether every handle names an event (or waits for one),
// in which case a WAIT_TIMEOUT holds until SignalEpoch (Event.h) changes.
DWORD ProbeObjects(DWORD count, const HANDLE* handles, bool* eventsOnly);

class KernelObject;
class EventObject;

// ProbeObjects for a caller that probes the same few handles again and
// again: the objects are looked up once and kept while the handles stay the
// same and no handle in the process has been closed since (a closed
// handle's probe then fails as ProbeObjects' would). Holds at most
// kProbeCacheSize handles; more are probed as ProbeObjects does. The kept
// objects live on until the next probe or Release: a caller that stops
// probing lets them go (a mutex whose last handle was closed must not stay
// held by it).
class ProbeCache {
 public:
  static constexpr DWORD kProbeCacheSize = 8;
  ProbeCache();
  ~ProbeCache();
  ProbeCache(const ProbeCache&) = delete;
  ProbeCache& operator=(const ProbeCache&) = delete;

  DWORD Probe(DWORD count, const HANDLE* handles, bool* eventsOnly);
  void Release() {
    if (m_count != 0) Forget();
  }

 private:
  void Forget();
  bool Fill(DWORD count, const HANDLE* handles);

  HANDLE m_handles[kProbeCacheSize] = {};
  std::shared_ptr<KernelObject> m_objects[kProbeCacheSize];
  // What a wait on each object waits for (null for a mutex), owned by it.
  EventObject* m_targets[kProbeCacheSize] = {};
  DWORD m_count = 0;
  uint64_t m_closeCount = 0;
  bool m_eventsOnly = false;
};
}  // namespace plat
// Always 0: there are no APCs to end the sleep early.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
