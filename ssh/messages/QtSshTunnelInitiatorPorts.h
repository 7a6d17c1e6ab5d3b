// QtSshTunnelInitiatorPorts: a client-to-server tunnel channel hands the
// holder of the forwarded connection the ports through which that
// connection's reader and writer feed the channel, and where to answer or
// refuse. Ports never travel: the message always encodes as 00 00 00 00.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshTunnelInitiatorPortsReply.h"
#include "ssh/messages/SshWire.h"

class QtSshTunnelInitiatorPorts : public QuantumS {
  KRO_QUANTUM(QtSshTunnelInitiatorPorts, 0,
              (m_outSocketReaderData, Local<QtOutPort<QtBytes>>),
              (m_outSocketReaderEof, Local<QtOutPort<QtEof>>),
              (m_outSocketReaderExit, Local<QtOutPort<QtError>>),
              (m_outSocketWriterExit, Local<QtOutPort<QtError>>),
              (m_outReply, Local<QtOutPort<QtSshTunnelInitiatorPortsReply>>),
              (m_outError, Local<QtOutPort<QtError>>))
  QtSshTunnelInitiatorPorts() = default;
};
