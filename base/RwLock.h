// Reader/writer lock and its guard.
//
// RwLock(1) is a slim reader/writer lock: shared holders run together, an
// exclusive holder runs alone. Any other mode gives a critical section, in
// which shared holders exclude each other too (and which the owning thread
// may enter again). Mode 1 is what the system uses.
//
// RwLockGuard holds the lock in one mode at a time (0 none, 1 shared,
// 2 exclusive) and releases it when it ends.
#pragma once

#include "base/NoCopy.h"
#include "platform/SrwLock.h"
#include "platform/Sync.h"

class RwLock : public NoCopy {
 public:
  enum Mode : int { kCritSec = 0, kSlim = 1 };

  explicit RwLock(int mode = kSlim) : m_slim(mode == kSlim) {
    if (m_slim)
      InitializeSRWLock(&m_u.srw);
    else
      InitializeCriticalSection(&m_u.cs);
  }
  ~RwLock() {
    if (m_slim)
      DeleteSRWLock(&m_u.srw);
    else
      DeleteCriticalSection(&m_u.cs);
  }

  bool IsSlim() const { return m_slim; }

 private:
  friend class RwLockGuard;
  union Storage {
    CRITICAL_SECTION cs;
    SRWLOCK srw;
    Storage() {}
  } m_u;
  const bool m_slim;
};

class RwLockGuard : public NoCopy {
 public:
  enum Mode : int { kNone = 0, kShared = 1, kExclusive = 2 };

  explicit RwLockGuard(RwLock& lock) : m_lock(&lock) {}
  RwLockGuard(RwLock& lock, int mode) : m_lock(&lock) { Lock(mode); }
  ~RwLockGuard() { Unlock(); }

  // Nothing when the guard holds the lock already; modes other than 1 and 2
  // do nothing.
  void Lock(int mode) {
    if (m_mode != kNone) return;
    if (mode == kShared) {
      if (m_lock->m_slim)
        AcquireSRWLockShared(&m_lock->m_u.srw);
      else
        EnterCriticalSection(&m_lock->m_u.cs);
      m_mode = kShared;
    } else if (mode == kExclusive) {
      if (m_lock->m_slim)
        AcquireSRWLockExclusive(&m_lock->m_u.srw);
      else
        EnterCriticalSection(&m_lock->m_u.cs);
      m_mode = kExclusive;
    }
  }

  void Unlock() {
    if (m_mode == kShared) {
      if (m_lock->m_slim)
        ReleaseSRWLockShared(&m_lock->m_u.srw);
      else
        LeaveCriticalSection(&m_lock->m_u.cs);
    } else if (m_mode == kExclusive) {
      if (m_lock->m_slim)
        ReleaseSRWLockExclusive(&m_lock->m_u.srw);
      else
        LeaveCriticalSection(&m_lock->m_u.cs);
    }
    m_mode = kNone;
  }

  int HeldMode() const { return m_mode; }

 private:
  RwLock* m_lock;
  int m_mode = kNone;
};
