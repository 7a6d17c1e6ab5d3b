// QtSshChannelOpenCfm: the acceptance of a channel open: the type-specific
// data after the maximum packet size of the confirmation, and from a channel
// that accepts the server's open, the information for the channel-opened
// notification.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelOpenCfm : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshChannelOpenCfm, 0,
                        (m_data, ssh::Bytes),
                        (m_notifyInfo, ConstAny))
};
