#include "platform/Wait.h"

#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/Mutex.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The monotonic clock in nanoseconds. Deadlines are kept at this precision:
// a clock read in whole milliseconds would let a wait end up to a
// millisecond before its time-out has passed.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

struct Sleeper {
  plat::EventObject* event;  // armed event
  size_t index = 0;          // of the event in the wait
  uint64_t pulseSeen = 0;
};

// One object of a wait: an event (or what a wait on the object waits for)
// or a mutex.
struct Waitable {
  plat::EventObject* event;
  std::shared_ptr<plat::KernelObject> mutex;
};

// A wait that includes a mutex looks again after this long at first, and
// backs off to the longest: another process's release wakes no poll().
constexpr int kMutexRetryFirstMs = 1;
constexpr int kMutexRetryLastMs = 16;

// The first object that is signalled, in array order, with its signal
// taken (an auto-reset event reset, a mutex owned); WAIT_TIMEOUT when none
// is, WAIT_FAILED with *error set.
DWORD TakeFirst(const std::vector<Waitable>& objects, DWORD* error) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].event) {
      if (objects[i].event->TryTake()) return static_cast<DWORD>(WAIT_OBJECT_0 + i);
      continue;
    }
    switch (plat::TryTakeMutex(objects[i].mutex, error)) {
      case plat::MutexTake::Taken: return static_cast<DWORD>(WAIT_OBJECT_0 + i);
      case plat::MutexTake::Abandoned: return static_cast<DWORD>(WAIT_ABANDONED_0 + i);
      case plat::MutexTake::Failed: return WAIT_FAILED;
      case plat::MutexTake::Busy: break;
    }
  }
  return WAIT_TIMEOUT;
}

// The lists a blocking wait builds, kept per thread so that a wait costs no
// allocation once a few have been made. A wait inside a wait (nothing does
// that today) gets lists of its own.
struct WaitLists {
  std::vector<std::shared_ptr<plat::KernelObject>> objects;  // kept alive while waiting
  std::vector<Waitable> waitables;
  // The waker's descriptor, then one per operation of ios.
  std::vector<pollfd> fds;
  std::vector<Sleeper> sleepers;
  std::vector<std::shared_ptr<plat::PendingIo>> ios;
  // A wait-all's events in address order (the order their state locks
  // are taken in) and the mutexes one look has taken; plain pointers that
  // own nothing, refilled by each wait-all.
  std::vector<plat::EventObject*> allEvents;
  std::vector<std::pair<size_t, plat::MutexTake>> allTaken;
  plat::Waker waker;  // what the events of a sleep wake

  // Empties the sleep's lists and puts the waker's descriptor first in
  // fds; false (error set) when the waker has none.
  bool StartSleep(DWORD* error) {
    fds.clear();
    sleepers.clear();
    ios.clear();
    const int wakeFd = waker.Fd(error);
    if (wakeFd < 0) return false;
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    return true;
  }

  // Lets go of every object (the capacity stays).
  void Clear() {
    objects.clear();
    waitables.clear();
    fds.clear();
    sleepers.clear();
    ios.clear();
  }
};

// The thread's lists live on the heap behind plain thread-local values: a
// wait made by a destructor that runs after the thread's own thread-local
// objects are gone (a pool joining its threads at exit) must not reach
// freed lists. Such a wait, and a wait inside a wait, uses lists of its own.
thread_local WaitLists* t_waitLists = nullptr;
thread_local bool t_waitListsBusy = false;
thread_local bool t_waitListsGone = false;

struct WaitListsOwner {
  ~WaitListsOwner() {
    delete t_waitLists;
    t_waitLists = nullptr;
    t_waitListsGone = true;
  }
};
thread_local WaitListsOwner t_waitListsOwner;

// The lists of one wait; emptied at scope end.
class WaitListsUse {
 public:
  WaitListsUse() {
    if (t_waitListsBusy || t_waitListsGone) {
      m_lists = &m_own.emplace();
      return;
    }
    if (!t_waitLists) {
      (void)&t_waitListsOwner;  // frees them when the thread ends
      t_waitLists = new WaitLists;
    }
    t_waitListsBusy = true;
    m_lists = t_waitLists;
  }
  ~WaitListsUse() {
    m_lists->Clear();
    if (!m_own) t_waitListsBusy = false;
  }
  WaitListsUse(const WaitListsUse&) = delete;
  WaitListsUse& operator=(const WaitListsUse&) = delete;
  WaitLists& Lists() { return *m_lists; }

 private:
  WaitLists* m_lists;
  std::optional<WaitLists> m_own;  // made only when the thread's lists are taken or gone
};

// Arms the event on the thread's waker for a sleep (the object at `index`
// of the wait) and gathers the operations that would signal it; false,
// with nothing armed, when the event is signalled already.
inline bool ArmForSleep(plat::EventObject* event, size_t index, WaitLists& lists) {
  uint64_t pulseSeen = 0;
  if (!event->Arm(&lists.waker, &pulseSeen)) return false;
  lists.sleepers.push_back(Sleeper{event, index, pulseSeen});
  if (!event->HasPending()) return true;
  const size_t first = lists.ios.size();
  event->AppendPending(&lists.ios);
  for (size_t k = first; k < lists.ios.size(); ++k)
    lists.fds.push_back(pollfd{lists.ios[k]->File().Fd(), plat::PollEventsFor(*lists.ios[k]), 0});
  return true;
}

// The poll() time-out of a sleep: the rest until the deadline (0: none, -1
// returned) in whole milliseconds, rounded up, never down; with a mutex
// among the objects at most the retry interval, which backs off.
inline int SleepTimeout(uint64_t deadline, bool anyMutex, int* mutexRetryMs) {
  int timeout = -1;
  if (deadline != 0) {
    const uint64_t now = NowNs();
    const uint64_t restMs = now >= deadline ? 0 : (deadline - now + 999999) / 1000000;
    timeout = static_cast<int>(std::min<uint64_t>(restMs, 0x7FFFFFFF));
  }
  if (anyMutex && (timeout < 0 || timeout > *mutexRetryMs)) {
    timeout = *mutexRetryMs;
    *mutexRetryMs = std::min(*mutexRetryMs * 2, kMutexRetryLastMs);
  }
  return timeout;
}

// Wait-any. Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or
// WAIT_FAILED.
DWORD WaitAny(const std::vector<Waitable>& objects, DWORD milliseconds, WaitLists& lists) {
  const size_t n = objects.size();
  DWORD error = ERROR_SUCCESS;
  if (milliseconds == 0) {
    const DWORD r = TakeFirst(objects, &error);
    return r == WAIT_FAILED ? Fail(error) : r;
  }
  bool anyMutex = false;
  for (const Waitable& w : objects) anyMutex = anyMutex || !w.event;
  int mutexRetryMs = kMutexRetryFirstMs;
  const uint64_t deadline = milliseconds == INFINITE ? 0 : NowNs() + uint64_t{milliseconds} * 1000000;
  std::vector<pollfd>& fds = lists.fds;
  std::vector<Sleeper>& sleepers = lists.sleepers;
  std::vector<std::shared_ptr<plat::PendingIo>>& ios = lists.ios;
  for (;;) {
    const DWORD first = TakeFirst(objects, &error);
    if (first == WAIT_FAILED) return Fail(error);
    if (first != WAIT_TIMEOUT) return first;

    // Arm every event on the thread's waker, the first descriptor polled,
    // and gather the operations that would signal one.
    if (!lists.StartSleep(&error)) return Fail(error);
    bool ready = false;
    for (size_t i = 0; i < n && !ready; ++i) {
      plat::EventObject* event = objects[i].event;
      if (event && !ArmForSleep(event, i, lists)) ready = true;  // signalled meanwhile
    }
    const int timeout =
        SleepTimeout(!ready && error == ERROR_SUCCESS ? deadline : 0, anyMutex, &mutexRetryMs);
    int rc = 0;
    if (!ready && error == ERROR_SUCCESS) {
      rc = poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno != EINTR) error = Win32FromErrno(errno);
    }
    // A pulse releases the sleepers it found, although the event is
    // unsignalled again by now; the first such event in array order wins
    // (every armed event is disarmed all the same).
    size_t pulsed = n;
    for (const Sleeper& s : sleepers)
      if (s.event->Disarm(&lists.waker, s.pulseSeen, pulsed == n) && pulsed == n) pulsed = s.index;
    // No event holds the waker now: a wake-up it took is drained for the
    // next sleep.
    lists.waker.Clear();
    if (error != ERROR_SUCCESS) return Fail(error);
    if (pulsed != n) return static_cast<DWORD>(WAIT_OBJECT_0 + pulsed);
    if (rc > 0) {
      // Operations whose descriptor is ready finish now and signal their
      // events, which the loop then finds.
      for (size_t k = 0; k < ios.size(); ++k)
        if (fds[k + 1].revents) ios[k]->File().Progress(ios[k].get());
    } else if (rc == 0 && !ready && deadline != 0 && NowNs() >= deadline) {
      const DWORD last = TakeFirst(objects, &error);  // a last look
      return last == WAIT_FAILED ? Fail(error) : last;
    }
  }
}

// Wait-all: the objects are taken together, at one moment when every one
// of them is signalled, or not at all.
//
// A look locks the state of every event (in address order, so two
// wait-alls never lock each other out), finds them all signalled, then
// tries the mutexes in array order; when one is owned elsewhere it gives
// back those it took. Only when everything is in hand are the auto-reset
// events reset. While the state locks are held no event can be set or
// taken; a concurrent ResetEvent can only unsignal an event, so the moment
// the locks were all held is one where every object was signalled.
//
// Returns WAIT_OBJECT_0, or WAIT_ABANDONED_0 + the index of the first
// mutex that was abandoned (all objects are taken then, too), WAIT_TIMEOUT
// when not all are signalled, or WAIT_FAILED with *error.
DWORD TakeAll(const std::vector<Waitable>& objects, WaitLists& lists, DWORD* error) {
  for (plat::EventObject* e : lists.allEvents)
    if (!e->IsSignalled()) return WAIT_TIMEOUT;  // no need to lock anything
  for (plat::EventObject* e : lists.allEvents) e->StateLock().lock();
  DWORD result = WAIT_TIMEOUT;
  bool all = true;
  for (plat::EventObject* e : lists.allEvents) all = all && e->IsSignalled();
  if (all) {
    std::vector<std::pair<size_t, plat::MutexTake>>& taken = lists.allTaken;
    taken.clear();
    size_t abandonedAt = objects.size();
    for (size_t i = 0; i < objects.size() && result == WAIT_TIMEOUT; ++i) {
      if (objects[i].event) continue;
      const plat::MutexTake t = plat::TryTakeMutex(objects[i].mutex, error);
      if (t == plat::MutexTake::Busy) break;
      if (t == plat::MutexTake::Failed) result = WAIT_FAILED;
      if (t == plat::MutexTake::Abandoned && abandonedAt == objects.size()) abandonedAt = i;
      if (t == plat::MutexTake::Taken || t == plat::MutexTake::Abandoned) taken.emplace_back(i, t);
    }
    size_t mutexes = 0;
    for (const Waitable& w : objects) mutexes += w.event ? 0 : 1;
    if (result == WAIT_TIMEOUT && taken.size() == mutexes) {
      for (plat::EventObject* e : lists.allEvents) e->TakeLocked();
      result = abandonedAt == objects.size() ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_ABANDONED_0 + abandonedAt);
    } else {
      for (size_t k = taken.size(); k-- > 0;) plat::UntakeMutex(objects[taken[k].first].mutex, taken[k].second);
    }
    taken.clear();
  }
  for (size_t k = lists.allEvents.size(); k-- > 0;) lists.allEvents[k]->StateLock().unlock();
  return result;
}

// Wait-all on two or more objects. The same object twice (through one
// handle or two) fails with ERROR_INVALID_PARAMETER, as it does on
// Windows. A sleep sleeps on the events not signalled at that moment (and,
// with a mutex among the objects, looks again every few milliseconds); each
// wake-up looks at all objects again. A PulseEvent never releases a
// wait-all: it would have to find every other object signalled at the
// moment of the pulse, which a waiter that wakes later cannot tell.
DWORD WaitAll(const std::vector<Waitable>& objects, DWORD milliseconds, WaitLists& lists) {
  const size_t n = objects.size();
  std::vector<plat::EventObject*>& events = lists.allEvents;
  events.clear();
  bool anyMutex = false;
  for (const Waitable& w : objects) {
    if (w.event)
      events.push_back(w.event);
    else
      anyMutex = true;
  }
  std::sort(events.begin(), events.end());
  if (std::adjacent_find(events.begin(), events.end()) != events.end()) return Fail(ERROR_INVALID_PARAMETER);
  if (anyMutex) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n && objects[i].mutex; ++j)
        if (objects[i].mutex == objects[j].mutex) return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD error = ERROR_SUCCESS;
  int mutexRetryMs = kMutexRetryFirstMs;
  const uint64_t deadline =
      milliseconds == INFINITE || milliseconds == 0 ? 0 : NowNs() + uint64_t{milliseconds} * 1000000;
  std::vector<pollfd>& fds = lists.fds;
  std::vector<Sleeper>& sleepers = lists.sleepers;
  std::vector<std::shared_ptr<plat::PendingIo>>& ios = lists.ios;
  for (;;) {
    const DWORD first = TakeAll(objects, lists, &error);
    if (first == WAIT_FAILED) return Fail(error);
    if (first != WAIT_TIMEOUT || milliseconds == 0) return first;

    // Sleep on the events that are not signalled now, and drive the
    // operations that would signal them.
    if (!lists.StartSleep(&error)) return Fail(error);
    // An event signalled now needs no sleeping on.
    for (size_t k = 0; k < events.size(); ++k) ArmForSleep(events[k], k, lists);
    int timeout = SleepTimeout(deadline, anyMutex, &mutexRetryMs);
    // Every event signalled by now and no mutex to wait for: look again
    // at once.
    if (sleepers.empty() && !anyMutex) timeout = 0;
    const int rc = poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) error = Win32FromErrno(errno);
    for (const Sleeper& s : sleepers) s.event->Disarm(&lists.waker, s.pulseSeen, false);
    lists.waker.Clear();
    if (error != ERROR_SUCCESS) return Fail(error);
    if (rc > 0) {
      for (size_t k = 0; k < ios.size(); ++k)
        if (fds[k + 1].revents) ios[k]->File().Progress(ios[k].get());
    } else if (rc == 0 && deadline != 0 && NowNs() >= deadline) {
      const DWORD last = TakeAll(objects, lists, &error);  // a last look
      return last == WAIT_FAILED ? Fail(error) : last;
    }
  }
}

}  // namespace

namespace plat {

bool AdvancePendingIo(const HANDLE* handles, size_t count) {
  thread_local std::vector<std::shared_ptr<PendingIo>> pending;
  thread_local std::vector<pollfd> fds;
  pending.clear();
  for (size_t i = 0; i < count; ++i) {
    auto object = LookupHandle(handles[i]);
    EventObject* event = object ? object->WaitTarget() : nullptr;
    if (event && event->HasPending()) event->AppendPending(&pending);
  }
  if (pending.empty()) return false;
  fds.clear();
  for (const auto& io : pending) fds.push_back(pollfd{io->File().Fd(), PollEventsFor(*io), 0});
  int rc;
  while ((rc = poll(fds.data(), fds.size(), 0)) < 0 && errno == EINTR) {
  }
  bool finished = false;
  if (rc > 0) {
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents && pending[k]->File().Progress(pending[k].get())) finished = true;
  }
  pending.clear();
  return finished;
}

}  // namespace plat

namespace {

// A zero-time wait on a few objects, as the controller makes several times
// per busy cycle: the same answer as WaitAny's first look, without building
// its lists on the heap.
constexpr DWORD kProbeInline = 8;

// Looks up the objects of a probe: false (ERROR_INVALID_HANDLE set) when a
// handle names nothing or nothing that can be waited on. targets[i]: the
// event a wait on object i waits for, null for a mutex. *eventsOnly: no
// object is a mutex.
bool LookUpProbed(DWORD count, const HANDLE* handles, std::shared_ptr<plat::KernelObject>* objects,
                  plat::EventObject** targets, bool* eventsOnly) {
  bool events = true;
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = plat::LookupHandle(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    targets[i] = nullptr;
    if (objects[i]->GetKind() == plat::KernelObject::Kind::Mutex)
      events = false;
    else if (!(targets[i] = objects[i]->WaitTarget())) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  *eventsOnly = events;
  return true;
}

// The first object that is signalled, in array order, with its signal taken.
DWORD TakeFirstProbed(DWORD count, const std::shared_ptr<plat::KernelObject>* objects,
                      plat::EventObject* const* targets) {
  DWORD error = ERROR_SUCCESS;
  for (DWORD i = 0; i < count; ++i) {
    if (targets[i]) {
      if (targets[i]->TryTake()) return static_cast<DWORD>(WAIT_OBJECT_0 + i);
      continue;
    }
    switch (plat::TryTakeMutex(objects[i], &error)) {
      case plat::MutexTake::Taken: return static_cast<DWORD>(WAIT_OBJECT_0 + i);
      case plat::MutexTake::Abandoned: return static_cast<DWORD>(WAIT_ABANDONED_0 + i);
      case plat::MutexTake::Failed: return Fail(error);
      case plat::MutexTake::Busy: break;
    }
  }
  return WAIT_TIMEOUT;
}

DWORD ProbeFew(DWORD count, const HANDLE* handles, bool* eventsOnly = nullptr) {
  std::shared_ptr<plat::KernelObject> objects[kProbeInline];
  plat::EventObject* targets[kProbeInline];
  bool events = true;
  if (!LookUpProbed(count, handles, objects, targets, &events)) return WAIT_FAILED;
  if (eventsOnly) *eventsOnly = events;
  return TakeFirstProbed(count, objects, targets);
}

}  // namespace

namespace plat {

DWORD ProbeObjects(DWORD count, const HANDLE* handles, bool* eventsOnly) {
  *eventsOnly = false;
  if (count == 0 || !handles) return Fail(ERROR_INVALID_PARAMETER);
  if (count <= kProbeInline) return ProbeFew(count, handles, eventsOnly);
  return WaitForMultipleObjectsEx(count, handles, FALSE, 0, FALSE);
}

ProbeCache::ProbeCache() = default;
ProbeCache::~ProbeCache() = default;

void ProbeCache::Forget() {
  for (DWORD i = 0; i < m_count; ++i) m_objects[i].reset();
  m_count = 0;
}

bool ProbeCache::Fill(DWORD count, const HANDLE* handles) {
  // The count is read before the look-ups: a close during them makes the
  // next probe look again.
  m_closeCount = HandleCloseCount();
  // Objects beyond the new count are let go; the look-ups replace the rest
  // (those a failed look-up reached, too, are let go below).
  for (DWORD i = count; i < m_count; ++i) m_objects[i].reset();
  m_count = count;
  if (!LookUpProbed(count, handles, m_objects, m_targets, &m_eventsOnly)) {
    Forget();
    return false;
  }
  for (DWORD i = 0; i < count; ++i) m_handles[i] = handles[i];
  return true;
}

DWORD ProbeCache::Probe(DWORD count, const HANDLE* handles, bool* eventsOnly) {
  if (count > kProbeCacheSize || count == 0 || !handles) return ProbeObjects(count, handles, eventsOnly);
  bool same = count == m_count && m_closeCount == HandleCloseCount();
  for (DWORD i = 0; same && i < count; ++i) same = m_handles[i] == handles[i];
  if (!same && !Fill(count, handles)) {
    *eventsOnly = false;
    return WAIT_FAILED;
  }
  *eventsOnly = m_eventsOnly;
  return TakeFirstProbed(count, m_objects, m_targets);
}

}  // namespace plat

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL) {
  if (count == 0 || !handles) return Fail(ERROR_INVALID_PARAMETER);
  // Waiting for all of one object is waiting for it.
  const bool all = waitAll && count > 1;
  if (milliseconds == 0 && count <= kProbeInline && !all) return ProbeFew(count, handles);
  WaitListsUse use;
  WaitLists& lists = use.Lists();
  std::vector<std::shared_ptr<plat::KernelObject>>& objects = lists.objects;
  std::vector<Waitable>& waitables = lists.waitables;
  objects.reserve(count);
  waitables.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = plat::LookupHandle(handles[i]);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->GetKind() == plat::KernelObject::Kind::Mutex) {
      waitables.push_back(Waitable{nullptr, object});
    } else {
      plat::EventObject* target = object->WaitTarget();
      if (!target) return Fail(ERROR_INVALID_HANDLE);
      waitables.push_back(Waitable{target, nullptr});
    }
    objects.push_back(std::move(object));
  }
  return all ? WaitAll(waitables, milliseconds, lists) : WaitAny(waitables, milliseconds, lists);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }
