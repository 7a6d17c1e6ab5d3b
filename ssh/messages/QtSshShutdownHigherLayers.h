// QtSshShutdownHigherLayers: asks the packet buffer to stop taking packets of
// the higher layers and to put one QtTrigger on m_outHigherLayersFlushed once
// what it took has gone to the packet encoder (null: no report wanted). The
// port never travels: the message always encodes as 00 00 00 00.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/messages/SshWire.h"

class QtSshShutdownHigherLayers : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshShutdownHigherLayers, 0,
                        (m_outHigherLayersFlushed, Local<QtOutPort<QtTrigger>>))
};
