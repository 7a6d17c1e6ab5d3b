// QtKroStatus: the outcome of a request: a KroStatusCode with a text and its
// language tag.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroStatus : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroStatus, 72,
                        (m_statusCode, Enum<KroStatusCodeWire>),
                        (m_errorMessage, ConstMember<QtStr>),
                        (m_languageTag, ConstMember<QtStr>))
};
