// QtSshAddRemoteChannelFactory: registers a factory of channels that the
// server opens with the connection layer, which asks its factories in the
// order of registration. The factory never travels.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshAddRemoteChannelFactory : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshAddRemoteChannelFactory, 0,
                        (m_factory, ssh::Object<SshRemoteChannelFactory>))
};
