/*
 * Maps the SRWLOCK calls one to one onto a pthread read-write lock, which must be initialised
 * before first use and destroyed only when no thread holds or awaits it.
 */
#include "platform/SrwLock.h"

void InitializeSRWLock(PSRWLOCK lock) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Writers first: a reader arriving while a writer waits queues behind it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock->lock, &attr);
  // The initialised lock does not depend on attr any more.
  pthread_rwlockattr_destroy(&attr);
}

void AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(&lock->lock); }

void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(&lock->lock); }

void ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->lock); }

void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->lock); }

void DeleteSRWLock(PSRWLOCK lock) { pthread_rwlock_destroy(&lock->lock); }
