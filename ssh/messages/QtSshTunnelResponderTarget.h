// QtSshTunnelResponderTarget: a server-to-client tunnel channel asks a
// target-selecting component where one forwarded connection goes: the
// originator's and the connected endpoint as the server's open names them;
// the answer is a connect request on m_outConnect, a refusal a QtError on
// m_outError. Ports never travel.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/SshWire.h"

class QtSshTunnelResponderTarget : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshTunnelResponderTarget, 0,
                        (m_originHost, ssh::Text),
                        (m_originPort, Word16),
                        (m_tunnelHost, ssh::Text),
                        (m_tunnelPort, Word16),
                        (m_outConnect, Local<QtOutPort<QtConnectProxy>>),
                        (m_outError, Local<QtOutPort<QtError>>))
};
