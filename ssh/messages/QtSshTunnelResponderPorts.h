// QtSshTunnelResponderPorts: a server-to-client tunnel channel hands the
// holder of the other end of a forwarded connection its endpoints and the
// ports through which that connection feeds the channel, and where to answer
// or refuse. Ports never travel.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshTunnelResponderPortsReply.h"
#include "ssh/messages/SshWire.h"

class QtSshTunnelResponderPorts : public QuantumS {
  KRO_QUANTUM(QtSshTunnelResponderPorts, 0,
              (m_originHost, ssh::Text),
              (m_originPort, Word16),
              (m_tunnelHost, ssh::Text),
              (m_tunnelPort, Word16),
              (m_outSocketReaderData, Local<QtOutPort<QtBytes>>),
              (m_outSocketReaderEof, Local<QtOutPort<QtEof>>),
              (m_outSocketReaderExit, Local<QtOutPort<QtError>>),
              (m_outSocketWriterExit, Local<QtOutPort<QtError>>),
              (m_outReply, Local<QtOutPort<QtSshTunnelResponderPortsReply>>),
              (m_outError, Local<QtOutPort<QtError>>))
  QtSshTunnelResponderPorts() = default;
};
