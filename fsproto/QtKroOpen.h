// QtKroOpen: opens or creates a file: the path, the access wanted
// (KroAccessFlag bits), a disposition and open flags (KroOpenFlag), attributes
// for a new file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroOpen : public QuantumS {
  KRO_QUANTUM(QtKroOpen, 80,
              (m_fileName, Member<QtStr>),
              (m_desiredAccess, Word32),
              (m_flags, Word32),
              (m_attrs, Member<QtKroAttrs>))

 public:
  QtKroOpen() = default;
  QtKroOpen(RefPtr<QtStr> fileName, uint32_t desiredAccess, uint32_t flags, RefPtr<QtKroAttrs> attrs)
      : m_fileName(static_cast<RefPtr<QtStr>&&>(fileName)),
        m_desiredAccess(desiredAccess),
        m_flags(flags),
        m_attrs(static_cast<RefPtr<QtKroAttrs>&&>(attrs)) {}
};
