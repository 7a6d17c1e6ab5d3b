// QtSshNotifyChannelOpen: the connection layer tells the client session that
// a channel has become open: its local number, its type and the information
// that the channel attached to the opening (any registered class, or null).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshNotifyChannelOpen : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshNotifyChannelOpen, 0,
                        (m_channelNr, Word32),
                        (m_channelType, ssh::Text),
                        (m_channelInfo, ConstAny))
};
