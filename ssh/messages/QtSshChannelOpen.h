// QtSshChannelOpen: one channel open request, from a channel that this side
// opens to the connection layer, or from the connection layer to the channel
// that a remote channel factory created for the server's open: the channel
// type, the type-specific data after the maximum packet size (unparsed), and
// the information that the channel-opened notification carries (any
// registered class).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelOpen : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshChannelOpen, 0,
                        (m_type, ssh::Text),
                        (m_data, ssh::Bytes),
                        (m_notifyInfo, ConstAny))
};
