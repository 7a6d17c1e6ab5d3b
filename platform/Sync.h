// Critical sections and thread yielding under their Windows names.
//
// A CRITICAL_SECTION is a recursive mutex: the owning thread may enter it
// again and must leave it as often as it entered. It is not movable once
// initialised.
#pragma once

#include "platform/WinTypes.h"

#include <pthread.h>

#include <atomic>

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when the section was entered (also when the caller already owns it),
// FALSE when another thread owns it. Never blocks.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Gives up the rest of the time slice; TRUE when the system had another
// thread to run (not knowable here: always TRUE).
BOOL SwitchToThread();

namespace plat {

// A lock for sections of a few loads and stores (or a system call that
// never blocks), taken far more often than it is contended: the handle
// table's look-ups, an event's state. Taking and leaving it free costs one
// atomic exchange and one store, where a mutex costs calls into the thread
// library. A thread that finds it taken spins briefly, then yields its time
// slice until the holder has left. Not recursive; usable with
// std::lock_guard.
class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() {
    if (m_held.exchange(true, std::memory_order_acquire)) LockContended();
  }
  bool try_lock() {
    return !m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire);
  }
  void unlock() { m_held.store(false, std::memory_order_release); }

 private:
  void LockContended();
  std::atomic<bool> m_held{false};
};

}  // namespace plat
