// Events: manual-reset and auto-reset, each a kernel object.
//
// The signalled state lives in user space, so setting an event nobody
// sleeps on and probing one cost no system call. A thread that has to sleep
// sleeps in poll() on an eventfd of its own (its Waker), which every event
// it sleeps on writes when it is set or pulsed: one descriptor however many
// events the wait names.
//
// Auto-reset events: every wait that returns the event takes its signal,
// zero-time or not (the event goes back to unsignalled), so one SetEvent
// satisfies exactly one wait. A caller that probes with a zero time-out and
// gets WAIT_OBJECT_0 owns that wake-up and must act on it.
#pragma once

#include "platform/Handle.h"
#include "platform/Sync.h"

#include <mutex>
#include <vector>

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED (nothing here
// shares events between processes). Security attributes are accepted and
// ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the waits blocked on the event at this moment (all of them for a
// manual-reset event, one for an auto-reset event) and leaves the event
// unsignalled: a wait that starts later, or a probe, never sees the pulse.
BOOL PulseEvent(HANDLE event);

namespace plat {

class PendingIo;

// A sleeping thread's wake-up: an eventfd that the events it sleeps on
// write once, whichever is first. Wake is called under the lock of an event
// that holds the waker; Clear only after every such event has let go of it
// (Disarm), so that no write can come after the drain.
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // The descriptor to poll, made on first use; -1 (and *error) when no
  // eventfd can be made.
  int Fd(DWORD* error);
  void Wake();
  void Clear();

 private:
  int m_fd = -1;
  std::atomic<bool> m_woken{false};
};

class EventObject : public KernelObject {
 public:
  static constexpr Kind kKind = Kind::Event;
  EventObject(bool manualReset, bool signalled);

  EventObject* WaitTarget() override { return this; }

  void Set();
  void Reset();
  bool IsSignalled() const { return m_signalled.load(std::memory_order_acquire); }
  bool IsManualReset() const { return m_manual; }
  // Takes the signal for a waiter that wakes on it: true when the event was
  // signalled (an auto-reset event is reset on the way).
  bool TryTake();

  void Pulse();

  // For a wait that must find several objects signalled at one moment:
  // while the caller holds the state lock, no Set, Pulse or take changes
  // the event (a Reset still may, and it only ever unsignals it).
  // TakeLocked takes the signal under that lock.
  SpinLock& StateLock() { return m_lock; }
  void TakeLocked() {
    if (!m_manual) m_signalled.store(false, std::memory_order_release);
  }

  // Sleeping: Arm registers the waker as a sleeper, which a Set or Pulse
  // from now on wakes; false when the event is signalled already (nothing
  // to sleep for). *pulseSeen receives the pulse count at that moment.
  // Disarm ends the sleep and says whether a pulse made meanwhile released
  // this sleeper. With take false a pulse is only looked at, not taken
  // (another object of the same wait has already satisfied it).
  bool Arm(Waker* waker, uint64_t* pulseSeen);
  bool Disarm(Waker* waker, uint64_t pulseSeen, bool take = true);
  // The waits sleeping on the event now.
  int Sleepers();

  // Overlapped operations that will signal this event when they finish;
  // a waiter on the event drives them.
  void AddPending(std::shared_ptr<PendingIo> io);
  // An operation that finished: removed, and the event set, in one step.
  void FinishPending(const PendingIo* io);
  // Appends the operations now pending to *out; HasPending answers without
  // the lock, for callers that look at many events per cycle.
  void AppendPending(std::vector<std::shared_ptr<PendingIo>>* out);
  bool HasPending() const { return m_pendingCount.load(std::memory_order_acquire) != 0; }

 private:
  void WakeSleepersLocked();
  void SetLocked();
  void RemovePendingLocked(const PendingIo* io);

  const bool m_manual;
  std::atomic<bool> m_signalled;
  // Guards everything below but m_signalled and m_pendingCount; held for a
  // few stores and at most one non-blocking eventfd write per sleeper.
  SpinLock m_lock;
  std::vector<Waker*> m_sleepers;
  uint64_t m_pulses = 0;       // pulses made while somebody slept
  uint64_t m_pulseTokens = 0;  // sleepers the last pulse may still release
  std::vector<std::shared_ptr<PendingIo>> m_pending;
  std::atomic<size_t> m_pendingCount{0};
};

// A new event entered in the handle table, with its object.
HANDLE CreateEventObject(bool manualReset, bool signalled, std::shared_ptr<EventObject>* object);

// A process-wide count that grows whenever an event may have become
// signalled (set, or made signalled) and whenever a handle is closed. A
// zero-time wait on events only that found none signalled gives the same
// answer for as long as the count stays the same, so a caller that probes
// the same events again and again can skip the probe until it changes.
uint64_t SignalEpoch();
void NoteSignal();

// How many events the calling thread has set through SetEvent. A
// controller that runs components on the thread learns from it that one of
// them may have signalled another (completions of I/O set their events
// otherwise and are not counted).
uint64_t EventsSetByThread();

}  // namespace plat
