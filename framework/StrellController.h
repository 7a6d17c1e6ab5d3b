// StrellController: the interface through which components reach the
// controller that runs them. StrellCtlST is its implementation.
#pragma once

#include <cstdint>

#include <atomic>

#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "base/RwLock.h"
#include "base/SeqPtr.h"
#include "framework/Quantum.h"
#include "framework/StrellComponentEnums.h"
#include "framework/StrellTrace.h"
#include "platform/WinTypes.h"

class StrellComponent;
class InPort;
class OutPort;
class StrellLinks;

// The trace attached to a controller. Attaching takes the lock
// exclusively, reading a reference takes it shared, so another thread may
// attach or replace the trace while the controller runs. The level of the
// attached trace is also kept on its own, so that a controller without a
// trace (or with the event switched off) pays one load per hook point.
class StrellDebuggable {
 public:
  StrellDebuggable() = default;
  virtual ~StrellDebuggable() = default;
  StrellDebuggable(const StrellDebuggable&) = delete;
  StrellDebuggable& operator=(const StrellDebuggable&) = delete;

  void AttachDebugger(RefPtr<StrellDebugger> debugger) {
    RwLockGuard guard(m_lock, RwLockGuard::kExclusive);
    m_level.store(debugger ? debugger->GetLevel() : 0, std::memory_order_relaxed);
    m_debugger = static_cast<RefPtr<StrellDebugger>&&>(debugger);
  }

  RefPtr<StrellDebugger> GetDebugger() {
    RwLockGuard guard(m_lock, RwLockGuard::kShared);
    return m_debugger;
  }

 protected:
  // The attached trace when it wants events of the flag; null otherwise.
  // Asked on every put and wait: the test of the level is inlined, the
  // look at the trace itself is not.
  RefPtr<StrellDebugger> DebuggerFor(uint32_t flag) {
    if (!(m_level.load(std::memory_order_relaxed) & flag)) return RefPtr<StrellDebugger>();
    return AttachedDebuggerFor(flag);
  }

 private:
  [[gnu::noinline]] RefPtr<StrellDebugger> AttachedDebuggerFor(uint32_t flag) {
    RefPtr<StrellDebugger> d = GetDebugger();
    if (d && !(d->GetLevel() & flag)) d.Reset();
    return d;
  }

 private:
  RwLock m_lock;
  RefPtr<StrellDebugger> m_debugger;
  std::atomic<uint32_t> m_level{0};
};

class StrellController : public StrellDebuggable {
 public:
  ~StrellController() override = default;

  virtual void Run() = 0;
  // The new-cycle flag, cleared by the call (true once per cycle).
  virtual bool TestAndClearFlag() = 0;
  // Whether the controller is running a flush pass.
  virtual bool IsFlagSet() = 0;

  // What else ends the executing component's next wait.
  virtual void AddWaitObject(HANDLE h, SeqPtr<WCHAR> where, uint32_t line) = 0;
  virtual void AddTimerIn(uint64_t ms, TimerType type) = 0;
  virtual void AddTimer(uint64_t tick, TimerType type) = 0;
  virtual void AddExitChild() = 0;
  virtual void AddExitParent() = 0;
  virtual void AddUnlinkWaitPort() = 0;
  virtual void SetHaveWork() = 0;
  virtual void SetNeedFlush() = 0;

  virtual void WaitInPort(InPort* const* a, uint64_t na, InPort* const* b, uint64_t nb,
                          OutPort* const* outs, uint64_t nouts) = 0;
  virtual bool PutQuantum(OutPort* port, RefPtr<Quantum> q) = 0;
  virtual bool TryPutQuantum(OutPort* port, RefPtr<Quantum> q) = 0;
  virtual bool CanPut(OutPort* port) = 0;
  virtual void ClearHaveWork() = 0;
  [[noreturn]] virtual void FiberDone() = 0;
  virtual void AddComponent(OwnPtr<StrellComponent> c, SeqPtr<WCHAR> name, const StrellLinks& links,
                            ComponentRole role) = 0;
  virtual void OnInPortUnlinked(OutPort* out, InPort* in) = 0;
  virtual void OnInPortsReplaced(OutPort* out, InPort* in, InPort* const* repl, uint64_t count) = 0;
  virtual uint64_t NextSeqNr() = 0;

  // Serialise changes to the port graph; nothing to do with one thread.
  virtual void Lock() {}
  virtual void Unlock() {}
};
