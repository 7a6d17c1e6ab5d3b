#include "base/WaitForManyObjects.h"

#include <atomic>
#include <new>

#include "base/Ensure.h"
#include "base/NoCrtThreadPool.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Mutex.h"
#include "platform/NtEntry.h"
#include "platform/Wait.h"

namespace {

constexpr DWORD kMaxWait = 64;     // handles one system wait takes
constexpr DWORD kGroupSize = 63;   // the caller's handles per group wait, after the stop event

// One per call with more than 64 handles.
struct SharedRecord {
  HANDLE stopEvent = nullptr;  // manual reset: element 0 of every wait array
  HANDLE doneEvent = nullptr;  // manual reset: set when the last group wait let go
  int32_t expectedArrivals = 0;
  std::atomic<int32_t> arrivals{0};
  std::atomic<int32_t> claimed{0};  // 1 once a party owns the result
  DWORD result = WAIT_FAILED;
  DWORD error = 0xFFFFFFFFu;
  DWORD index = kNoWaitIndex;
};

struct GroupRecord {
  DWORD count = 0;
  DWORD firstIndex = 0;  // caller's index of wait array element 1
  HANDLE handles[kMaxWait] = {};
  SharedRecord* shared = nullptr;
};

bool NamesHandle(DWORD r, DWORD n) {
  return (r >= WAIT_OBJECT_0 + 1 && r < WAIT_OBJECT_0 + n) ||
         (r >= WAIT_ABANDONED_0 + 1 && r < WAIT_ABANDONED_0 + n);
}

DWORD ElementOf(DWORD r) { return r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0; }

// A wait that took a handle's signal but does not report it gives the
// signal back: an event is set again, a mutex the wait acquired is released
// by the thread that acquired it. Each call fails harmlessly on the other
// kinds of object, whose readiness a wait does not take.
// Puts back what a wait took from a handle whose result nobody reads: an
// auto-reset event is set again, a mutex released. A wait takes nothing
// from a manual-reset event, a thread or a process: those are left alone
// (setting a manual-reset event again could undo a reset made meanwhile).
void GiveBack(HANDLE h) {
  const DWORD saved = GetLastError();
  EVENT_BASIC_INFORMATION info{};
  const NTSTATUS kind = NtQueryEvent(h, EventBasicInformation, &info, sizeof info, nullptr);
  if (kind == STATUS_SUCCESS) {
    if (info.EventType == SynchronizationEvent) SetEvent(h);
  } else if (kind == STATUS_OBJECT_TYPE_MISMATCH) {
    ReleaseMutex(h);  // refused for anything but a mutex this thread owns
  }
  SetLastError(saved);
}

bool Claim(SharedRecord* s) {
  int32_t expected = 0;
  return s->claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void Arrive(SharedRecord* s) {
  if (s->arrivals.fetch_add(1, std::memory_order_acq_rel) + 1 == s->expectedArrivals) SetEvent(s->doneEvent);
}

void GroupWait(void* context) {
  GroupRecord* g = static_cast<GroupRecord*>(context);
  SharedRecord* s = g->shared;
  const DWORD r = WaitForMultipleObjects(g->count, g->handles, FALSE, INFINITE);
  const DWORD e = r == WAIT_FAILED ? GetLastError() : 0;
  if (r != WAIT_OBJECT_0) {
    if (Claim(s)) {
      s->result = r;
      s->error = e;
      s->index = NamesHandle(r, g->count) ? g->firstIndex + ElementOf(r) - 1 : kNoWaitIndex;
      SetEvent(s->stopEvent);
    } else if (NamesHandle(r, g->count)) {
      GiveBack(g->handles[ElementOf(r)]);
    }
  }
  delete g;
  Arrive(s);
}

void CloseRecord(SharedRecord* s) {
  if (s->stopEvent) CloseHandle(s->stopEvent);
  if (s->doneEvent) CloseHandle(s->doneEvent);
  delete s;
}

basic_ncstring<WCHAR> UnexpectedResultText(const WCHAR* prefix, DWORD r) {
  basic_ncstring<WCHAR> text(prefix);
  text += basic_ncstring<WCHAR>::FromNumber(r, 16, 8, true);
  return text;
}

}  // namespace

DWORD WaitForManyObjects(DWORD count, const HANDLE* handles, DWORD timeout, DWORD* signaledIndex) {
  if (signaledIndex) *signaledIndex = kNoWaitIndex;
  if (count <= kMaxWait) {
    const DWORD r = WaitForMultipleObjectsEx(count, handles, FALSE, timeout, FALSE);
    if (signaledIndex && r != WAIT_FAILED && r != WAIT_TIMEOUT)
      *signaledIndex = r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0;
    return r;
  }

  if (timeout == 0) {
    // A probe: look at the handles a group at a time, as the group waits
    // would, on this thread. No group wait is started, so the only signal
    // taken is the one reported.
    for (DWORD first = 0; first < count; first += kGroupSize) {
      const DWORD n = count - first < kGroupSize ? count - first : kGroupSize;
      const DWORD r = WaitForMultipleObjectsEx(n, handles + first, FALSE, 0, FALSE);
      if (r == WAIT_TIMEOUT) continue;
      if (r == WAIT_FAILED) return WAIT_FAILED;
      const DWORD element = ElementOf(r);
      if (signaledIndex) *signaledIndex = first + element;
      return r + 1;
    }
    return WAIT_TIMEOUT;
  }

  SharedRecord* s = new (std::nothrow) SharedRecord;
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  s->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->doneEvent = s->stopEvent ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!s->doneEvent) {
    const DWORD e = GetLastError();
    CloseRecord(s);
    SetLastError(e);
    return WAIT_FAILED;
  }

  const DWORD groups = (count - 1) / kGroupSize;
  s->expectedArrivals = static_cast<int32_t>(groups);

  DWORD result = WAIT_FAILED;
  DWORD error = 0;
  DWORD index = kNoWaitIndex;
  bool started = true;
  for (DWORD i = 0; i < groups; ++i) {
    GroupRecord* g = new (std::nothrow) GroupRecord;
    DWORD e = ERROR_NOT_ENOUGH_MEMORY;
    if (g) {
      g->count = kMaxWait;
      g->firstIndex = kGroupSize * i;
      g->handles[0] = s->stopEvent;
      for (DWORD k = 0; k < kGroupSize; ++k) g->handles[k + 1] = handles[kGroupSize * i + k];
      g->shared = s;
      NoCrtThreadPool::Status status;
      if (NoCrtThreadPool::QueueWork(status, &GroupWait, g).Ok()) continue;
      e = GetLastError();
      delete g;
    }
    // The group waits already running are released; the ones that never
    // started arrive here.
    started = false;
    if (Claim(s)) {
      s->result = WAIT_FAILED;
      s->error = e;
    }
    SetEvent(s->stopEvent);
    for (DWORD k = i; k < groups; ++k) Arrive(s);
    break;
  }

  if (started) {
    HANDLE own[kMaxWait];
    own[0] = s->stopEvent;
    const DWORD first = kGroupSize * groups;
    const DWORD n = count - first + 1;
    for (DWORD k = 1; k < n; ++k) own[k] = handles[first + k - 1];
    const DWORD r = WaitForMultipleObjectsEx(n, own, FALSE, timeout, FALSE);
    const DWORD e = r == WAIT_FAILED ? GetLastError() : 0;
    if (r != WAIT_OBJECT_0) {
      if (Claim(s)) {
        s->result = r;
        s->error = e;
        s->index = NamesHandle(r, n) ? first + ElementOf(r) - 1 : kNoWaitIndex;
      } else if (NamesHandle(r, n)) {
        GiveBack(own[ElementOf(r)]);
      }
      SetEvent(s->stopEvent);
    }
  }

  // Every group wait lets go of the caller's handles before the call
  // returns, so the caller may close them at once.
  WaitForSingleObject(s->doneEvent, INFINITE);
  result = s->result;
  error = s->error;
  index = s->index;
  CloseRecord(s);

  if (signaledIndex) *signaledIndex = index;
  if (result == WAIT_FAILED) SetLastError(error);
  return result;
}

DWORD WaitForSingleObjectT(HANDLE handle, DWORD milliseconds) {
  const DWORD r = WaitForSingleObject(handle, milliseconds);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED || r == WAIT_TIMEOUT) return r;
  if (r == WAIT_FAILED) throw WinApiError(u"WaitForSingleObject()", GetLastError());
  throw WStrException(UnexpectedResultText(u"WaitForSingleObject() returned unexpected result 0x", r));
}

bool IsSignaledT(HANDLE handle) {
  const DWORD r = WaitForSingleObjectT(handle, 0);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
  KRO_ENSURE_TEXT(r == WAIT_TIMEOUT, "!\"Unexpected result from WaitForSingleObjectT(0)\"", "IsSignaledT");
  return false;
}

DWORD WaitUntilSignaledT(HANDLE handle) {
  const DWORD r = WaitForSingleObjectT(handle, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return r;
  if (r == WAIT_TIMEOUT) throw WLitException(u"WaitForSingleObject(INFINITE) returned WAIT_TIMEOUT");
  KRO_ENSURE_TEXT(false, "!\"Unexpected result from WaitForSingleObjectT(INFINITE)\"", "WaitUntilSignaledT");
  return r;
}

DWORD WaitForMultipleObjectsT(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  const DWORD r = WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, milliseconds);
  if (r < count || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) || r == WAIT_TIMEOUT) return r;
  if (r == WAIT_FAILED) throw WinApiError(u"WaitForMultipleObjects()", GetLastError());
  throw WStrException(UnexpectedResultText(u"WaitForMultipleObjects() returned unexpected result 0x", r));
}

HANDLE CreateManualResetEventOrThrow() {
  const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) throw WinApiError(u"CreateEvent()", GetLastError());
  return h;
}

void SetEventOrThrow(HANDLE event) {
  if (!SetEvent(event)) throw WinApiError(u"SetEvent()", GetLastError());
}

void ResetEventOrThrow(HANDLE event) {
  if (!ResetEvent(event)) throw WinApiError(u"ResetEvent()", GetLastError());
}
