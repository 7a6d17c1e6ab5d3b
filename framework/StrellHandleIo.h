// What the handle reader and writer share: waiting for the handle, and the
// overlapped operation of one run.
#pragma once

#include "base/Guards.h"
#include "framework/QtHandle.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellInPort.h"
#include "framework/StrellTrace.h"
#include "platform/Overlapped.h"

// One overlapped operation at a time on a handle. However the component's
// run ends, an operation still pending is cancelled and waited for before
// its buffer can go away.
struct StrellOverlappedOp {
  HANDLE handle = nullptr;
  AutoHandle event;
  OVERLAPPED ov = {};
  bool pending = false;

  ~StrellOverlappedOp() { CancelAndWait(); }

  void CancelAndWait();
  void SetOffset(uint64_t offset) {
    ov.u.s.Offset = static_cast<DWORD>(offset);
    ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  bool StillPending() const { return ov.Internal == static_cast<ULONG_PTR>(STATUS_PENDING); }
  // Suspends the component until the event is signalled and the operation
  // has finished; abortPort (may be null) ends the wait too.
  void Wait(StrellCtlST* ctl, InPort* abortPort);
};

// Suspends the component until a handle arrives on in and returns it; other
// quanta on in are dropped.
RefPtr<QtHandle> WaitForHandle(StrellCtlST* ctl, InPort& in);
