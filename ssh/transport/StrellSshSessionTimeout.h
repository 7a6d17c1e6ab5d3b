// StrellSshSessionTimeout: ends the session when the connection layer has
// reported no activity for the configured time.
#pragma once

#include "framework/StrellComponent.h"
#include "ssh/messages/QtSshNotifyActivity.h"
#include "ssh/messages/QtSshOptions.h"

class StrellSshSessionTimeout : public StrellComponent {
 public:
  StrellSshSessionTimeout();
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  int32_t Work() override;

  AutoInPort<QtSshNotifyActivity> m_inActivity;
  AutoInPort<QtSshOptions> m_inOptions;

 private:
  uint64_t m_lastActivity;
  RefPtr<QtSshOptions> m_options;
};
