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
  KRO_QUANTUM(QtKroEvResponse, 80,
              (m_id, Word32),
              (m_type, Enum<KroResponseTypeWire>),
              (m_content, Content<KroResponseContents>),
              (m_auxInfos, Member<QtVectS<QtKroEvAuxInfo>>))

 public:
  QtKroEvResponse() = default;
  QtKroEvResponse(uint32_t id, KroResponseType type, RefPtr<QuantumS> content, RefPtr<QtVectS<QtKroEvAuxInfo>> auxInfos)
      : m_id(id),
        m_type(type),
        m_content(static_cast<RefPtr<QuantumS>&&>(content)),
        m_auxInfos(static_cast<RefPtr<QtVectS<QtKroEvAuxInfo>>&&>(auxInfos)) {}
};
