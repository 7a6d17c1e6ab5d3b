// QtSshSendChannelOpen: asks the connection layer to open a channel from this
// side, whose component the factory creates. The factory never travels: the
// message always encodes as 00 00 00 00.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshSendChannelOpen : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshSendChannelOpen, 0,
                        (m_factory, ssh::Object<SshLocalChannelFactory>))
};
