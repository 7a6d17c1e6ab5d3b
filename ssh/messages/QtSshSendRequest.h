// QtSshSendRequest: asks the connection layer to send a global request; its
// QtSshResponse comes back on m_outResponse (replies are matched to requests
// in the order the requests went out). The port never travels.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/SshWire.h"

class QtSshSendRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshSendRequest, 0,
                        (m_request, ConstMember<QtSshRequest>),
                        (m_outResponse, Local<QtOutPort<QtSshResponse>>))
};
