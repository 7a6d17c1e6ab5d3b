/*
 * Implements auto-reset and manual-reset events with eventfd wake-ups. A Waker joins an event's
 * sleepers through Arm; Set and Pulse wake the sleepers, and Disarm takes the Waker off again and
 * tells whether a pulse released it. The signalled flag is atomic and can be read without the
 * lock, while the sleepers, the pulse counts and the list of pending I/O change under m_lock. The
 * Win32 calls at the end look up the handle and pass the work on.
 */
#include "platform/Event.h"

#include "platform/LastError.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {
std::atomic<uint64_t> g_signalEpoch{0};
// Counts this thread's successful SetEvent calls; pulses and finished I/O do not count.
thread_local uint64_t t_eventsSet = 0;
}  // namespace

// The count moves after the signalled state is stored: a reader that sees
// the new count also sees the signal.
uint64_t SignalEpoch() { return g_signalEpoch.load(std::memory_order_acquire); }
void NoteSignal() { g_signalEpoch.fetch_add(1, std::memory_order_acq_rel); }
uint64_t EventsSetByThread() { return t_eventsSet; }

Waker::~Waker() {
  if (m_fd >= 0) close(m_fd);
}

// Makes the descriptor on first use. Wake does not, so Fd has to succeed before the Waker is
// armed.
int Waker::Fd(DWORD* error) {
  if (m_fd < 0) {
    m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) *error = Win32FromErrno(errno);
  }
  return m_fd;
}

void Waker::Wake() {
  // Only the first wake after a Clear writes; further ones find the flag set and save the system
  // call.
  if (m_woken.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Waker::Clear() {
  if (!m_woken.load(std::memory_order_acquire)) return;
  uint64_t count;
  while (read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  m_woken.store(false, std::memory_order_release);
}

EventObject::EventObject(bool manualReset, bool signalled)
    : KernelObject(kKind), m_manual(manualReset), m_signalled(signalled) {
  // Nobody can be asleep on a new event, so moving the count is enough.
  if (signalled) NoteSignal();
}

void EventObject::WakeSleepersLocked() {
  for (Waker* w : m_sleepers) w->Wake();
}

void EventObject::SetLocked() {
  m_signalled.store(true, std::memory_order_release);
  NoteSignal();
  WakeSleepersLocked();
}

void EventObject::Set() {
  std::lock_guard<SpinLock> lock(m_lock);
  SetLocked();
}

// A sleeper woken by a set that a reset (or another waiter's take) undid
// finds nothing, and sleeps again.
void EventObject::Reset() { m_signalled.store(false, std::memory_order_release); }

bool EventObject::TryTake() {
  if (!IsSignalled()) return false;
  if (m_manual) return true;
  // Two waiters can both pass the check above; the second look under the lock lets only one of
  // them have the signal.
  std::lock_guard<SpinLock> lock(m_lock);
  if (!m_signalled.load(std::memory_order_relaxed)) return false;
  m_signalled.store(false, std::memory_order_release);
  return true;
}

void EventObject::Pulse() {
  std::lock_guard<SpinLock> lock(m_lock);
  m_signalled.store(false, std::memory_order_release);
  if (m_sleepers.empty()) return;
  // The sleepers wake and find the new pulse count when they disarm; the
  // event itself stays unsignalled.
  ++m_pulses;
  // A manual-reset pulse can release every sleeper armed before it, an auto-reset pulse one: with
  // two asleep, the first to disarm with take brings the tokens from 1 to 0 and the second gets
  // false.
  m_pulseTokens = m_manual ? UINT64_MAX : 1;
  WakeSleepersLocked();
}

bool EventObject::Arm(Waker* waker, uint64_t* pulseSeen) {
  // Set holds the same lock, so no set can slip between the test and the registration. On false
  // the waker is not listed.
  std::lock_guard<SpinLock> lock(m_lock);
  *pulseSeen = m_pulses;
  if (m_signalled.load(std::memory_order_relaxed)) return false;
  m_sleepers.push_back(waker);
  return true;
}

int EventObject::Sleepers() {
  std::lock_guard<SpinLock> lock(m_lock);
  return static_cast<int>(m_sleepers.size());
}

bool EventObject::Disarm(Waker* waker, uint64_t pulseSeen, bool take) {
  std::lock_guard<SpinLock> lock(m_lock);
  // The sleepers' order means nothing: the last one takes the gap.
  for (size_t i = m_sleepers.size(); i-- > 0;) {
    if (m_sleepers[i] == waker) {
      m_sleepers[i] = m_sleepers.back();
      m_sleepers.pop_back();
      break;
    }
  }
  bool released = false;
  // A pulse counts only if it came after Arm noted the number.
  if (take && m_pulses != pulseSeen && m_pulseTokens > 0) {
    released = true;
    if (!m_manual) --m_pulseTokens;
  }
  // Once every sleeper of a pulse has gone, its wake-up is taken back.
  if (m_sleepers.empty() && !m_signalled.load(std::memory_order_relaxed)) m_pulseTokens = 0;
  return released;
}

void EventObject::AddPending(std::shared_ptr<PendingIo> io) {
  std::lock_guard<SpinLock> lock(m_lock);
  m_pending.push_back(std::move(io));
  m_pendingCount.store(m_pending.size(), std::memory_order_release);
}

void EventObject::RemovePendingLocked(const PendingIo* io) {
  for (size_t i = 0; i < m_pending.size(); ++i) {
    if (m_pending[i].get() == io) {
      m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
      m_pendingCount.store(m_pending.size(), std::memory_order_release);
      return;
    }
  }
}

void EventObject::FinishPending(const PendingIo* io) {
  std::lock_guard<SpinLock> lock(m_lock);
  // Removed before the signal, so whoever sees this signal no longer finds the I/O listed.
  RemovePendingLocked(io);
  SetLocked();
}

void EventObject::AppendPending(std::vector<std::shared_ptr<PendingIo>>* out) {
  std::lock_guard<SpinLock> lock(m_lock);
  out->insert(out->end(), m_pending.begin(), m_pending.end());
}

HANDLE CreateEventObject(bool manualReset, bool signalled, std::shared_ptr<EventObject>* object) {
  auto event = std::make_shared<EventObject>(manualReset, signalled);
  HANDLE h = InsertHandle(event);
  if (h && object) *object = std::move(event);
  return h;
}

}  // namespace plat

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // An empty name counts as none.
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = plat::CreateEventObject(manualReset != FALSE, initialState != FALSE, nullptr);
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto e = plat::LookupHandleAs<plat::EventObject>(event);
  if (!e) return FALSE;
  e->Set();
  ++plat::t_eventsSet;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto e = plat::LookupHandleAs<plat::EventObject>(event);
  if (!e) return FALSE;
  e->Pulse();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = plat::LookupHandleAs<plat::EventObject>(event);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}
