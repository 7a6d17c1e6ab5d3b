/*
 * Waits go through the controller, except in CancelAndWait, which blocks the thread itself.
 */
#include "framework/StrellHandleIo.h"

#include "platform/Wait.h"

void StrellOverlappedOp::CancelAndWait() {
  if (!pending) return;
  CancelIo(handle);
  // Until the cancelled operation has finished, the system may still write to its buffer and
  // OVERLAPPED.
  WaitForSingleObject(event.Get(), INFINITE);
  pending = false;
}

void StrellOverlappedOp::Wait(StrellCtlST* ctl, InPort* abortPort) {
  do {
    ctl->AddWaitObject(event.Get(), SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, abortPort ? &abortPort : nullptr, abortPort ? 1 : 0, nullptr, 0);
    // Here pending stays set, so CancelAndWait still ends the operation.
    if (abortPort && abortPort->Size()) return;
  } while (StillPending());
}

RefPtr<QtHandle> WaitForHandle(StrellCtlST* ctl, InPort& in) {
  for (;;) {
    RefPtr<Quantum> q = in.Pop();
    if (q) {
      RefPtr<QtHandle> handle = q.DynCast<QtHandle>();
      if (handle) return handle;
      continue;
    }
    InPort* p = &in;
    ctl->WaitInPort(&p, 1);
  }
}
