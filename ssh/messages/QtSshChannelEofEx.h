// QtSshChannelEofEx: the server ended its data stream on a channel, with the
// standard-error data that the channel collected until then (null when none
// was kept).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelEofEx : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshChannelEofEx, 0,
                        (m_channelStdErr, ssh::Bytes))
};
