// QtKroResponse: the answer to one file-system request: the request's id, the
// kind of answer and the response content of the class that the type names.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroResponse : public QuantumS {
  KRO_QUANTUM(QtKroResponse, 72,
              (m_id, Word32),
              (m_type, Enum<KroResponseTypeWire>),
              (m_content, Content<KroResponseContents>))

 public:
  QtKroResponse() = default;
  QtKroResponse(uint32_t id, KroResponseType type, RefPtr<QuantumS> content)
      : m_id(id), m_type(type), m_content(static_cast<RefPtr<QuantumS>&&>(content)) {}
};
