// QtSshAddRequestHandlerFactory: registers a factory of handlers for global
// requests from the server with the connection layer, which asks its
// factories in the order of registration. The factory never travels.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshAddRequestHandlerFactory : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshAddRequestHandlerFactory, 0,
                        (m_factory, ssh::Object<SshRequestHandlerFactory>))
};
