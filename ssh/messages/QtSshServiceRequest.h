// QtSshServiceRequest: the peer asked for a service (server role); the
// transport sends it only for "ssh-userauth".
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshServiceRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshServiceRequest, 0,
                        (m_serviceName, ssh::Text))
};
