// QtSshClientHandleRequest: a global request of the SSH server, handed from
// the handler that received it to the component that decides on it (the
// tunnel manager for forwarding requests), with the reply port on which that
// component answers with a QtSshResponse. The port never travels, so a
// decoded copy cannot be answered.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/SshWire.h"

class QtSshClientHandleRequest : public QuantumS {
  KRO_QUANTUM(QtSshClientHandleRequest, 0,
              (m_request, ConstMember<QtSshRequest>),
              (m_outResponse, Local<QtOutPort<QtSshResponse>>))
  QtSshClientHandleRequest() = default;
};
