// StrellEventTrigger: turns an event into QtTrigger quanta. It watches the
// handle it receives as a QtHandle and, each time the event is signalled,
// resets it and emits its QtTrigger (the same quantum every time), for as
// long as it runs; signals that come before it has looked again collapse
// into one. The owner ends it by unloading it.
#pragma once

#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtTrigger.h"

class StrellEventTrigger : public StrellComponent {
 public:
  StrellEventTrigger();

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  AutoInPort<QtHandle> m_handleIn;
  AutoOutPort<QtTrigger> m_triggerOut;
};
