// QtKroName: one directory entry: a name (or a resulting path) and its
// attributes.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroName : public QuantumS {
  KRO_QUANTUM(QtKroName, 64,
              (m_fileName, Member<QtStr>),
              (m_attrs, Member<QtKroAttrs>))

 public:
  QtKroName() = default;
  QtKroName(RefPtr<QtStr> fileName, RefPtr<QtKroAttrs> attrs)
      : m_fileName(static_cast<RefPtr<QtStr>&&>(fileName)), m_attrs(static_cast<RefPtr<QtKroAttrs>&&>(attrs)) {}
};
