// QtSshTunnelResponderPortsReply: the answer of the holder of the other end
// of a forwarded connection to a server-to-client tunnel channel: where the
// data is delivered, the local end of that connection, and where the channel
// writes the bytes and the end of stream. Ports never travel.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "ssh/messages/SshWire.h"

class QtSshTunnelResponderPortsReply : public QuantumS {
  KRO_QUANTUM(QtSshTunnelResponderPortsReply, 0,
              (m_targetHost, ssh::Text),
              (m_targetPort, Word16),
              (m_localHost, ssh::Text),
              (m_localPort, Word16),
              (m_outSocketWriterData, Local<QtOutPort<QtBytes>>),
              (m_outSocketWriterEof, Local<QtOutPort<QtEof>>))
  QtSshTunnelResponderPortsReply() = default;
};
