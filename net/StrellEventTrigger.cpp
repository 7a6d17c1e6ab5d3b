/*
 * Polls the event without waiting, resets it when it is signalled, emits the trigger and then
 * waits on the event again.
 */
#include "net/StrellEventTrigger.h"

#include "framework/StrellCtlST.h"
#include "framework/StrellHandleIo.h"
#include "platform/Event.h"
#include "platform/Wait.h"

StrellEventTrigger::StrellEventTrigger() : m_handleIn(this), m_triggerOut(this) {}

void StrellEventTrigger::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtHandle> handle = WaitForHandle(ctl, m_handleIn);
  RefPtr<QtTrigger> trigger;
  for (;;) {
    const DWORD r = WaitForSingleObject(handle->Get(), 0);
    if (r == WAIT_OBJECT_0) {
      // The reset comes before the put, so a signal set while the trigger is being handed on is
      // kept for the next pass.
      if (!ResetEvent(handle->Get())) throw Exit(ErrCls::WinApi, GetLastError(), u"StrellEventTrigger: ResetEvent() failed");
      if (!trigger) trigger = RefPtr<QtTrigger>(new QtTrigger);
      PutQuantum(m_triggerOut, trigger);
    } else if (r == WAIT_FAILED) {
      throw Exit(ErrCls::WinApi, GetLastError(), u"StrellEventTrigger: WaitForSingleObject() failed");
    }
    ctl->AddWaitObject(handle->Get(), SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }
}
