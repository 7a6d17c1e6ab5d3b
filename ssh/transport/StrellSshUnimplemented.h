// StrellSshUnimplemented: answers every packet that no layer handles with
// SSH_MSG_UNIMPLEMENTED carrying the packet's sequence number.
#pragma once

#include "framework/StrellComponent.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshOutPacket.h"

class StrellSshUnimplemented : public StrellComponent {
 public:
  StrellSshUnimplemented();
  int32_t Work() override;

  AutoInPort<QtSshInPacket> m_inPacket;
  AutoOutPort<QtSshOutPacket> m_outPacket;
};
