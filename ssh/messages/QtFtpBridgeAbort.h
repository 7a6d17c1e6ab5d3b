// QtFtpBridgeAbort: the bridge's FTP control connection tells the running
// transfer to stop; the transfer acknowledges with a QtSuccess on the reply
// port. The port never travels: the body is empty, and a decoded abort has
// no port.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtSuccess.h"
#include "ssh/messages/SshWire.h"

class QtFtpBridgeAbort : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtFtpBridgeAbort, 0,
                        (m_outSuccess, Local<QtOutPort<QtSuccess>>))
};
