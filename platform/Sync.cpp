#include "platform/Sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

namespace plat {

void SpinLock::LockContended() {
  for (unsigned spins = 0;; ++spins) {
    if (try_lock()) return;
    if (spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();
    }
  }
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void SleepLock::LockContended() {
  // A holder that leaves within a few hundred cycles is waited for awake.
  for (unsigned spins = 0; spins < 100; ++spins) {
    if (m_state.load(std::memory_order_relaxed) == kFree && try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // The state says "sleepers" from now on, so the holder's unlock wakes
  // one; whoever takes the lock this way keeps that mark (it cannot tell
  // whether others still sleep), which costs at most one needless wake-up.
  while (m_state.exchange(kSleepers, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
  }
}

void SleepLock::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace plat
