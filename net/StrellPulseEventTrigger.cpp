/*
 * Runs a helper thread that blocks on the watched handle and turns its signal into a manual-reset
 * trigger event, which stays set until the component looks. Run fills in the thread's handles,
 * starts it, then alternates between polling the trigger and the thread handle and yielding to the
 * controller. The trigger event belongs to the thread object, and Run's reference keeps that
 * object alive until Run ends.
 */
#include "net/StrellPulseEventTrigger.h"

#include "framework/StrellCtlST.h"
#include "framework/StrellHandleIo.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Wait.h"

StrellPulseEventTrigger::WaitThread::WaitThread() {
  m_stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

void StrellPulseEventTrigger::WaitThread::ThreadMain() {
  for (;;) {
    // The watched handle comes first because WaitForMultipleObjects reports the lowest signalled
    // index: a signal arriving together with a stop request still fires the trigger.
    HANDLE handles[2] = {m_handle->Get(), m_stopEvent.Get()};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      // A failed set ends the thread without a trigger: the component sees
      // the thread gone and reports it.
      SetEvent(m_triggerEvent.Get());
      return;
    }
    if (r == WAIT_OBJECT_0 + 1 || r == WAIT_FAILED) return;
    // An abandoned mutex or anything else: wait again.
  }
}

void StrellPulseEventTrigger::WaitThread::SignalStop() { SetEvent(m_stopEvent.Get()); }

StrellPulseEventTrigger::StrellPulseEventTrigger() : m_handleIn(this), m_triggerOut(this) {}

void StrellPulseEventTrigger::Run() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtHandle> handle = WaitForHandle(ctl, m_handleIn);
  auto* thread = new ThreadFinal<WaitThread>;
  thread->AddRef();
  // Letting go of a running thread asks it to stop; it then frees itself.
  struct ReleaseThread {
    ThreadObject* t;
    ~ReleaseThread() { t->Release(); }
  } release{thread};
  if (!thread->m_stopEvent.Get())
    throw Exit(ErrCls::WinApi, GetLastError(), u"StrellPulseEventTrigger: failed to create thread stop event");
  thread->m_handle = handle;
  HANDLE trigger = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!trigger)
    throw Exit(ErrCls::WinApi, GetLastError(), u"StrellPulseEventTrigger: failed to create trigger event");
  // The handles must be in place before Start, since the thread reads them without a lock.
  thread->m_triggerEvent.Reset(trigger);
  thread->Setup(ThreadFinal<WaitThread>::kFlags, ThreadFinal<WaitThread>::kStackSize);
  thread->Start();
  for (;;) {
    // The trigger comes first: after setting it the thread ends, so both handles may be signalled,
    // and that must count as success.
    HANDLE handles[2] = {trigger, thread->GetThreadHandle()};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, 0);
    if (r == WAIT_OBJECT_0) {
      PutQuantum(m_triggerOut, RefPtr<QtTrigger>(new QtTrigger));
      return;
    }
    if (r == WAIT_OBJECT_0 + 1)
      throw Exit(ErrCls::Strell, 0, u"StrellPulseEventTrigger: wait thread has ended unexpectedly");
    if (r == WAIT_FAILED)
      throw Exit(ErrCls::WinApi, GetLastError(), u"StrellPulseEventTrigger: WaitForMultipleObjects() failed");
    ctl->AddWaitObject(trigger, SeqPtr<WCHAR>(), 0);
    ctl->AddWaitObject(handles[1], SeqPtr<WCHAR>(), 0);
    ctl->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }
}
