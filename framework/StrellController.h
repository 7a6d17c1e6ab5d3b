// StrellController: the interface through which components reach the
// controller that runs them. StrellCtlST is its implementation.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "framework/Quantum.h"
#include "framework/StrellComponentEnums.h"
#include "platform/WinTypes.h"

class StrellComponent;
class InPort;
class OutPort;
class StrellLinks;

class StrellController {
 public:
  virtual ~StrellController() = default;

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
