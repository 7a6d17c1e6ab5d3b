// QtKroEvRequest: a request as the event-handler provider forwards it to the
// external event handler: the mount's "Index" setting, then the fields of a
// request.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroEvRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvRequest, 80,
                        (m_index, Word32),
                        (m_id, Word32),
                        (m_type, Enum<KroRequestTypeWire>),
                        (m_content, kro::RequestContent))
};
