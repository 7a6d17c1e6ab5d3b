// Slim reader/writer locks under their Windows names.
//
// An SRWLOCK is taken shared by any number of readers or exclusively by one
// writer; it is not recursive, and a waiting writer holds off new readers so
// that writers are not starved. It is not movable once initialised.
#pragma once

#include "platform/WinTypes.h"

#include <pthread.h>

struct SRWLOCK {
  pthread_rwlock_t lock;
};
typedef SRWLOCK* PSRWLOCK;

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
// Windows has no destroy call: an SRW lock holds no resources there. Here
// the pthread lock is destroyed explicitly by its owner.
void DeleteSRWLock(PSRWLOCK lock);
