// QtKroRequest: the envelope of one file-system request as it travels between
// components: the request id (the response carries the same), what is asked and
// the request content of the class that the type names, the ports on which the
// response and the log records of the request go back, and whether the system
// makes the request on its own account.
//
// On the wire: m_id, m_type, m_content (type name and object), m_internal. The
// ports never travel (a decoded request has none), and m_internal always reads
// back false: only this process marks its own requests. The content may only be
// one of the request classes.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroResponse.h"

class QtKroRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRequest, 96,
                        (m_id, Word32),
                        (m_type, Enum<KroRequestTypeWire>),
                        (m_content, kro::RequestContent),
                        (m_outResponse, Local<QtOutPort<QtKroResponse>>),
                        (m_outLog, Local<QtOutPort<QtKroLog>>),
                        (m_internal, kro::PeerFalse, false))
};
