// StrellSshKeyRexTimeout: asks the transport for a key re-exchange when the
// configured time has passed since the last key exchange completed its
// outbound switch; never while an exchange runs.
#pragma once

#include "framework/StrellComponent.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshOutKexDone.h"

class StrellSshKeyRexTimeout : public StrellComponent {
 public:
  StrellSshKeyRexTimeout();
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  int32_t Work() override;

  AutoInPort<QtSshKexStart> m_inKexStart;
  AutoInPort<QtSshOutKexDone> m_inOutKexDone;
  AutoInPort<QtSshOptions> m_inOptions;
  AutoOutPort<QtSshKexTrigger> m_outKexTrigger;

 private:
  bool m_inKex = true;  // the first exchange runs from the start
  uint64_t m_lastCompletion = 0;
  RefPtr<QtSshOptions> m_options;
};
