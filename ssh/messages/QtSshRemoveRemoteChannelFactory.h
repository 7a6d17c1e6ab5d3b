// QtSshRemoveRemoteChannelFactory: withdraws every registration of a factory
// of channels that the server opens (the same object). The factory never
// travels.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshRemoveRemoteChannelFactory : public QuantumS {
  KRO_QUANTUM(QtSshRemoveRemoteChannelFactory, 0,
              (m_factory, ssh::Object<SshRemoteChannelFactory>))
  QtSshRemoveRemoteChannelFactory() = default;
};
