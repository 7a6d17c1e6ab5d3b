// QtKroStatus: the outcome of a request: a KroStatusCode with a text and its
// language tag.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroStatus : public QuantumS {
  KRO_QUANTUM(QtKroStatus, 72,
              (m_statusCode, Enum<KroStatusCodeWire>),
              (m_errorMessage, Member<QtStr>),
              (m_languageTag, Member<QtStr>))

 public:
  QtKroStatus() = default;
  QtKroStatus(KroStatusCode statusCode, RefPtr<QtStr> errorMessage, RefPtr<QtStr> languageTag)
      : m_statusCode(statusCode),
        m_errorMessage(static_cast<RefPtr<QtStr>&&>(errorMessage)),
        m_languageTag(static_cast<RefPtr<QtStr>&&>(languageTag)) {}
};
