// QtSshTunnelInitiatorPortsReply: the answer of the holder of a forwarded
// connection to a client-to-server tunnel channel: where the channel writes
// the connection's bytes and its end of stream. Ports never travel: the
// message always encodes as 00 00 00 00.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "ssh/messages/SshWire.h"

class QtSshTunnelInitiatorPortsReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshTunnelInitiatorPortsReply, 0,
                        (m_outSocketWriterData, Local<QtOutPort<QtBytes>>),
                        (m_outSocketWriterEof, Local<QtOutPort<QtEof>>))
};
