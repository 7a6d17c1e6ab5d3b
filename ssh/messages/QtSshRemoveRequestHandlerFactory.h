// QtSshRemoveRequestHandlerFactory: withdraws every registration of a
// factory of handlers for global requests (the same object). The factory
// never travels.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshRemoveRequestHandlerFactory : public QuantumS {
  KRO_QUANTUM(QtSshRemoveRequestHandlerFactory, 0,
              (m_factory, ssh::Object<SshRequestHandlerFactory>))
  QtSshRemoveRequestHandlerFactory() = default;
};
