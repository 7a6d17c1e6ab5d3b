// QtKroStat: asks for the attributes of a path; with m_followSymlink false
// (lstat) of a final symbolic link itself. Follows links by default.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroStat : public QuantumS {
  KRO_QUANTUM(QtKroStat, 72,
              (m_path, Member<QtStr>),
              (m_flags, Word32),
              (m_followSymlink, Bool, true))

 public:
  QtKroStat() = default;
  QtKroStat(RefPtr<QtStr> path, uint32_t flags, bool followSymlink)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)), m_flags(flags), m_followSymlink(followSymlink) {}
};
