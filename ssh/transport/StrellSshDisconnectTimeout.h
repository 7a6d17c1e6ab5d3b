// StrellSshDisconnectTimeout: relays the errors of the ending session to the
// session. While the disconnect is at work it waits for its end (or for an
// error of the sending side, which makes waiting pointless); then it gives
// the disconnect packet the configured time to be written and aborts the
// byte stream when that time has passed.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshOptions.h"

class StrellSshDisconnectTimeout : public StrellComponent {
 public:
  // The deadline while no options are known.
  static constexpr uint64_t kDefaultTimeoutMs = 5000;

  StrellSshDisconnectTimeout();
  void Run() override;

  AutoInPort<QtSshOptions> m_inOptions;
  AutoInPort<QtError> m_inDisconnectError;
  AutoInPort<QtError> m_inSendingError;
  AutoOutPort<QtAbort> m_outAbort;
  AutoOutPort<QtError> m_outError;
};
