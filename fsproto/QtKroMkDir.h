// QtKroMkDir: creates a directory, with attributes or none.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroMkDir : public QuantumS {
  KRO_QUANTUM(QtKroMkDir, 64,
              (m_path, Member<QtStr>),
              (m_attrs, Member<QtKroAttrs>))

 public:
  QtKroMkDir() = default;
  QtKroMkDir(RefPtr<QtStr> path, RefPtr<QtKroAttrs> attrs)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)), m_attrs(static_cast<RefPtr<QtKroAttrs>&&>(attrs)) {}
};
