// StrellSshRequestHandler: the base of the components that serve one global
// request of the peer. The connection puts the request on in 1 and reads
// the answer (at most one) from out 1; a handler may fail instead, or go
// without answering.
#pragma once

#include "framework/StrellComponent.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"

class StrellSshRequestHandler : public StrellComponent {
 public:
  StrellSshRequestHandler() : m_inRequest(this), m_outResponse(this) {}

  AutoInPort<QtSshRequest> m_inRequest;
  AutoOutPort<QtSshResponse> m_outResponse;
};
