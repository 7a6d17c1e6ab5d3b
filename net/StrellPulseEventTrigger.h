// StrellPulseEventTrigger: watches a handle once and emits one QtTrigger
// when it is signalled, then ends. A thread of its own waits on the handle
// all the time, so that a signal lasting only while somebody waits (an
// event set by PulseEvent) is not missed: the controller looks at wait
// objects only between its passes and alone could miss it.
#pragma once

#include "base/Guards.h"
#include "base/ThreadObject.h"
#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtTrigger.h"

class StrellPulseEventTrigger : public StrellComponent {
 public:
  // Waits on the watched handle and the stop event; sets the trigger event
  // when the handle is signalled.
  class WaitThread : public ThreadObject_StackSize<65536, 65536> {
   public:
    WaitThread();  // makes the stop event (null when it cannot be made)

    RefPtr<QtHandle> m_handle;
    AutoHandle m_triggerEvent;
    AutoHandle m_stopEvent;

   protected:
    void ThreadMain() override;
    void SignalStop() override;
  };

  StrellPulseEventTrigger();

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  AutoInPort<QtHandle> m_handleIn;
  AutoOutPort<QtTrigger> m_triggerOut;
};
