// QtKroEvRequest: a request as the event-handler provider forwards it to the
// external event handler: the mount's "Index" setting, then the fields of a
// request.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroEvRequest : public QuantumS {
  KRO_QUANTUM(QtKroEvRequest, 80,
              (m_index, Word32),
              (m_id, Word32),
              (m_type, Enum<KroRequestTypeWire>),
              (m_content, Content<KroRequestContents>))

 public:
  QtKroEvRequest() = default;
  QtKroEvRequest(uint32_t index, uint32_t id, KroRequestType type, RefPtr<QuantumS> content)
      : m_index(index), m_id(id), m_type(type), m_content(static_cast<RefPtr<QuantumS>&&>(content)) {}
};
