// QtKroPlainRequest: a file-system request as a file-system-mode peer sends it:
// the fields of QtKroRequest without the ports, the same bytes on the wire. The
// front end copies it into a QtKroRequest. m_internal always reads back false.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroPlainRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroPlainRequest, 80,
                        (m_id, Word32),
                        (m_type, Enum<KroRequestTypeWire>),
                        (m_content, kro::RequestContent),
                        (m_internal, kro::PeerFalse, false))
};
