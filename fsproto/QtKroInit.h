// QtKroInit: starts a file-system component: its index among the root's
// handlers, its settings tree and the port for the logs it writes on its own
// account. The port never travels; a decoded QtKroInit has none.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroLog.h"

class QtKroInit : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroInit, 72,
                        (m_handlerIdx, Word32),
                        (m_root, ConstMember<QtNameValueTree>),
                        (m_outLog, Local<QtOutPort<QtKroLog>>))
};
