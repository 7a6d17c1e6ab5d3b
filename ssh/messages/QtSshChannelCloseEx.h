// QtSshChannelCloseEx: a channel was closed, with the standard-error data
// that the channel collected until then (null when none was kept).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelCloseEx : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshChannelCloseEx, 0,
                        (m_channelStdErr, ssh::Bytes))
};
