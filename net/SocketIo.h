// The one overlapped operation of a socket reader or writer. However the
// component's run ends, an operation still pending is cancelled and waited
// for before its buffer and OVERLAPPED can go away.
#pragma once

#include "base/Guards.h"
#include "framework/StrellCtlST.h"
#include "platform/Sockets.h"
#include "platform/Wait.h"

struct SocketOverlappedOp {
  SOCKET socket = INVALID_SOCKET;
  AutoHandle event;
  OVERLAPPED ov = {};
  bool pending = false;

  ~SocketOverlappedOp() { CancelAndWait(); }

  void CancelAndWait() {
    if (!pending) return;
    CancelIo(socket);
    WaitForSingleObject(event.Get(), INFINITE);
    pending = false;
  }
  bool StillPending() const { return ov.Internal == static_cast<ULONG_PTR>(STATUS_PENDING); }
};
