// QtKroEvResponse: the external event handler's answer: the fields of a
// response, and the additional details it reports (null when there are none).
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroEvAuxInfo.h"

class QtKroEvResponse : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvResponse, 80,
                        (m_id, Word32),
                        (m_type, Enum<KroResponseTypeWire>),
                        (m_content, kro::ResponseContent),
                        (m_auxInfos, ConstMember<QtVectS<QtKroEvAuxInfo>>))
};
