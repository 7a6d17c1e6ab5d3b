// QtSshNotifyChannelClose: the connection layer tells the client session that
// the entry of an open channel has been removed.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshNotifyChannelClose : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshNotifyChannelClose, 0,
                        (m_channelNr, Word32))
};
