// QtKroFStat: asks for the attributes (KroAttrFlag bits) of an open handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFStat : public QuantumS {
  KRO_QUANTUM(QtKroFStat, 64,
              (m_handle, Member<QtBytes>),
              (m_flags, Word32))

 public:
  QtKroFStat() = default;
  QtKroFStat(RefPtr<QtBytes> handle, uint32_t flags)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_flags(flags) {}
};
