// QtSshLifelinePort: gives the connection layer the client session's
// lifeline, a reply port for QtError leading to the session's first error
// in-port, which the connection layer copies into every channel's set-up
// record. The port never travels: the message always encodes as 00 00 00 00.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/SshWire.h"

class QtSshLifelinePort : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshLifelinePort, 0,
                        (m_outLifeline, Local<QtOutPort<QtError>>))
};
