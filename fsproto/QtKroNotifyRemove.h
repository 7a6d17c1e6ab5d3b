// QtKroNotifyRemove: a provider removed a file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroNotifyRemove : public QuantumS {
  KRO_QUANTUM(QtKroNotifyRemove, 64,
              (m_handlerIdx, Word32),
              (m_path, Member<QtStr>))

 public:
  QtKroNotifyRemove() = default;
  QtKroNotifyRemove(uint32_t handlerIdx, RefPtr<QtStr> path)
      : m_handlerIdx(handlerIdx), m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};
