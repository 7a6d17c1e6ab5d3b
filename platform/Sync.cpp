/*
 * Maps the critical section calls onto pthread mutexes and holds the slow path of the spin lock,
 * entered once lock() has found it taken.
 */
#include "platform/Sync.h"

#include <sched.h>

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The recursive type counts entries, so an owner that enters again does not deadlock on itself.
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
    // Tries 0 to 99 stay on the processor; later ones yield, so a preempted holder can run and
    // release.
    if (spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();
    }
  }
}

}  // namespace plat
