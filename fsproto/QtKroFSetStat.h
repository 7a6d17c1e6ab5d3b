// QtKroFSetStat: sets the attributes whose valid flags are set on an open
// handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroFSetStat : public QuantumS {
  KRO_QUANTUM(QtKroFSetStat, 64,
              (m_handle, Member<QtBytes>),
              (m_attrs, Member<QtKroAttrs>))

 public:
  QtKroFSetStat() = default;
  QtKroFSetStat(RefPtr<QtBytes> handle, RefPtr<QtKroAttrs> attrs)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_attrs(static_cast<RefPtr<QtKroAttrs>&&>(attrs)) {}
};
