// Critical sections and their guards.
//
// CritSec owns one CRITICAL_SECTION (re-entrant: the owning thread may enter
// it again). CritSecLock enters a section for the guard's lifetime, either
// waiting for it, only trying, or not at all; CsUnlockGuard leaves a section
// that its owner entered earlier, unless the owner left it already and
// cleared the guard.
//
// CritSecLock is the usual name of the guard; CsLock is the same class.
#pragma once

#include "base/NoCopy.h"
#include "platform/Sync.h"

class CritSec : public NoCopy {
 public:
  CritSec() { InitializeCriticalSection(&m_cs); }
  ~CritSec() { DeleteCriticalSection(&m_cs); }

  void Enter() { EnterCriticalSection(&m_cs); }
  bool TryEnter() { return TryEnterCriticalSection(&m_cs) != FALSE; }
  void Leave() { LeaveCriticalSection(&m_cs); }

  CRITICAL_SECTION* Get() { return &m_cs; }

 private:
  CRITICAL_SECTION m_cs;
};

class CsLock : public NoCopy {
 public:
  enum Mode {
    Wait = 0,    // enter the section, waiting for it when needed
    Try = 1,     // enter it only when that needs no wait
    NoLock = 2,  // leave it alone
  };

  explicit CsLock(CRITICAL_SECTION* cs, int mode = Wait) : m_cs(cs), m_entered(false) {
    if (mode == Wait) {
      EnterCriticalSection(m_cs);
      m_entered = true;
    } else if (mode == Try) {
      m_entered = TryEnterCriticalSection(m_cs) != FALSE;
    }
  }
  explicit CsLock(CritSec& cs, int mode = Wait) : CsLock(cs.Get(), mode) {}

  // Leaves the section only when this guard entered it.
  ~CsLock() {
    if (m_entered) LeaveCriticalSection(m_cs);
  }

  bool Entered() const { return m_entered; }

 private:

  CRITICAL_SECTION* m_cs;
  bool m_entered;
};

using CritSecLock = CsLock;

class CsUnlockGuard : public NoCopy {
 public:
  explicit CsUnlockGuard(CRITICAL_SECTION* cs) : m_cs(cs) {}
  explicit CsUnlockGuard(CritSec& cs) : m_cs(cs.Get()) {}
  ~CsUnlockGuard() {
    if (m_cs) LeaveCriticalSection(m_cs);
  }

  // The owner left the section itself: nothing to do at the end.
  void Clear() { m_cs = nullptr; }

 private:
  CRITICAL_SECTION* m_cs;
};
