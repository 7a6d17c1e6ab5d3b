// StrellSshDisconnect: collects the errors of the session's parts and turns
// the first one into SSH_MSG_DISCONNECT: a disconnect decided locally sends
// its reason and text, any other error reason 11 (by application), and an
// error that says the peer disconnected sends nothing. It then ends, passing
// the error on unchanged.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshOutPacket.h"

class StrellSshDisconnect : public StrellComponent {
 public:
  StrellSshDisconnect();
  int32_t Work() override;

  AutoInPort<QtError> m_inError;
  AutoOutPort<QtSshOutPacket> m_outPacket;
};
