// QtKroResponse: the answer to one file-system request: the request's id, the
// kind of answer and the response content of the class that the type names.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroResponse : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroResponse, 72,
                        (m_id, Word32),
                        (m_type, Enum<KroResponseTypeWire>),
                        (m_content, kro::ResponseContent))
};
