// QtSshServiceAccept: the peer accepted this side's service request (client
// role); always "ssh-userauth" when the transport sends it.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshServiceAccept : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshServiceAccept, 0,
                        (m_serviceName, ssh::Text))
};
